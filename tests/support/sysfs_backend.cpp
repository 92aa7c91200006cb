#include "sysfs_backend.h"

#include "fake_sysfs.h"
#include "host.h"
#include "pci_link.h"

namespace fake {

sysfs_backend::sysfs_backend(const std::string& dump)
{
    // The backend loads the hardware module of this build, which is not
    // beside the benchmarks.
    static const bool module_chosen = (host::use_pci_module(TVK48R_PCI_MODULE), true);
    (void)module_chosen;
    host::hardware_setup setup;
    if (!dump.empty()) {
        fake_ = std::make_unique<sysfs>(dump);
        dir_ = fake_->path();
        setup.params = fake_->params();
    }
    backend_ = host::open_hardware("linux-sysfs", setup).value;
}

sysfs_backend::~sysfs_backend() = default;

}  // namespace fake
