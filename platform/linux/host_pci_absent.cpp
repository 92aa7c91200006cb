// host_pci.h in a build without libpci (TVK48R_HARDWARE off).  The backend
// table has no hardware row then, so nothing opens a pci_host; open says so
// all the same, and no pci_host ever exists to be used.
#include "host_pci.h"

#include <unistd.h>

#include <cerrno>

namespace host {

struct pci_host::impl {};

std::vector<std::string> method_names() { return {}; }

int port_access() { return ENOSYS; }

std::unique_ptr<pci_host> pci_host::open(const std::string&, const std::string&, std::string& error, std::string&)
{
    error = "this build has no hardware backend (configured with -DTVK48R_HARDWARE=OFF)";
    return nullptr;
}

pci_host::pci_host(std::unique_ptr<impl> impl) : impl_(std::move(impl)) {}
pci_host::~pci_host() = default;

const std::string& pci_host::method() const
{
    static const std::string none;
    return none;
}
const std::vector<location>& pci_host::functions() const
{
    static const std::vector<location> none;
    return none;
}
const std::string& pci_host::last_message() const { return method(); }
std::string pci_host::param(const char*) const { return {}; }
read_result pci_host::read(int, std::uint8_t, std::uint8_t, std::uint8_t) { return {}; }
outcome pci_host::write(int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) { return outcome::failed; }
std::uint8_t pci_host::last_bus() { return 0; }

std::string pci_host::unwritable() const { return {}; }

int open_memory(const char*, std::string&) { return -1; }

void load_bios_area(int fd, bios_area& area)
{
    if (fd >= 0)
        ::close(fd);
    area.fill(0);
}

}  // namespace host
