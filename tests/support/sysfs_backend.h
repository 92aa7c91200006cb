// The hardware backend on a sysfs PCI tree, for the benchmarks: libpci's
// linux-sysfs method through this build's hardware module, on a fake tree
// made from an lspci dump (fake_sysfs.h) or on this machine's /sys/bus/pci.
// Only in a build with the hardware backend.
#ifndef TVK48R_TESTS_SYSFS_BACKEND_H
#define TVK48R_TESTS_SYSFS_BACKEND_H

#include <memory>
#include <string>

#include "platform_backend.h"

namespace fake {

class sysfs;

class sysfs_backend {
public:
    // On a fake tree of the dump `dump`, removed with this; with an empty
    // `dump` on this machine's /sys/bus/pci (read it only).
    explicit sysfs_backend(const std::string& dump);
    ~sysfs_backend();
    sysfs_backend(const sysfs_backend&) = delete;
    sysfs_backend& operator=(const sysfs_backend&) = delete;

    // Null when the backend could not be opened.
    platform::backend* backend() const { return backend_.get(); }
    // The tree's directory: devices/<domain>:<bus>:<dev>.<fn>/config in it.
    const std::string& dir() const { return dir_; }

private:
    std::unique_ptr<sysfs> fake_;
    std::string dir_ = "/sys/bus/pci";
    std::unique_ptr<platform::backend> backend_;
};

}  // namespace fake

#endif
