// The programs' side of tvk_host_pci.so (pci_plugin.h): host_pci's
// interface, through the module loaded on first use.
#ifndef TVK48R_PCI_LINK_H
#define TVK48R_PCI_LINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_pci.h"

struct tvk_pci_ops;

namespace host {

class pci_link {
public:
    // As pci_host::open; a failure also when the module cannot be found or
    // loaded.  The module is looked for beside the executable and in
    // the directory it is installed in, relative to the executable's
    // (never in the current directory or a directory from the
    // environment), and taken only as a regular file that neither its group
    // nor others may write, owned by root or this user, in a directory of
    // the same kind.
    static opened_pci<pci_link> open(const std::string& method, const std::string& params);
    ~pci_link();
    pci_link(const pci_link&) = delete;
    pci_link& operator=(const pci_link&) = delete;

    read_result read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where);
    outcome write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value);
    std::vector<location> functions() const;
    std::uint8_t last_bus();
    std::string unwritable() const;
    std::string param(const char* name) const;

private:
    pci_link(const tvk_pci_ops* ops, void* host) : ops_(ops), host_(host) {}
    const tvk_pci_ops* ops_;
    void* host_;
};

// Makes pci_link load `module` instead: for tests and benchmarks, whose
// executables have no module beside them.  Call before the first open.
void use_pci_module(const std::string& module);

}  // namespace host

#endif
