// A fake Linux sysfs PCI tree in a temporary directory, built from an lspci
// dump: <dir>/devices/0000:BB:DD.F/config holds each function's 256 bytes.
// libpci's linux-sysfs method reads and writes it with the parameter
// sysfs.path=<dir>, so no test needs the machine's own PCI functions.  The
// functions are the simulator's own records (station_impl.h): a test that
// uses the tree sees platform/sim.
#ifndef TVK48R_TESTS_FAKE_SYSFS_H
#define TVK48R_TESTS_FAKE_SYSFS_H

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "station_impl.h"
#include "temp_dir.h"

namespace fake {

class sysfs {
public:
    // A tree with the functions of the dump `dump_path`.
    explicit sysfs(const std::string& dump_path);

    const std::string& path() const { return dir_.path.native(); }
    // The libpci parameters that point linux-sysfs at the tree.
    std::string params() const { return "sysfs.path=" + path(); }
    // The dump's functions, in the order of the dump.
    const std::vector<sim::function_node>& functions() const { return functions_; }

    std::filesystem::path config(int bus, int dev, int fn, int domain = 0) const;
    // Replaces (or adds) a function's config file with `bytes`.
    void write_config(int bus, int dev, int fn, const std::string& bytes, int domain = 0) const;
    std::string read_config(int bus, int dev, int fn, int domain = 0) const;

    // Gives the tree, directories and files, to `uid` and `gid`.
    void give_to(uid_t uid, gid_t gid) const;

private:
    temp_dir dir_;
    std::vector<sim::function_node> functions_;
};

}  // namespace fake

#endif
