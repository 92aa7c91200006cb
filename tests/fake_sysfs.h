// A fake Linux sysfs PCI tree in a temporary directory, built from an lspci
// dump: <dir>/devices/0000:BB:DD.F/config holds each function's 256 bytes.
// libpci's linux-sysfs method reads and writes it with the parameter
// sysfs.path=<dir>, so no test needs the machine's own PCI functions.
#ifndef TVK48R_TESTS_FAKE_SYSFS_H
#define TVK48R_TESTS_FAKE_SYSFS_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station_impl.h"
#include "temp_dir.h"

namespace fake {

class sysfs {
public:
    // A tree with the functions of the dump `dump_path`.
    explicit sysfs(const std::string& dump_path) : functions_(sim::read_lspci_dump(dump_path))
    {
        for (const sim::function_node& f : functions_)
            write_config(f.bus, f.dev, f.fn, std::string(f.config.begin(), f.config.end()));
    }

    const std::string& path() const { return dir_.path.native(); }
    // The libpci parameters that point linux-sysfs at the tree.
    std::string params() const { return "sysfs.path=" + path(); }
    // The dump's functions, in the order of the dump.
    const std::vector<sim::function_node>& functions() const { return functions_; }

    std::filesystem::path config(int bus, int dev, int fn, int domain = 0) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "%04x:%02x:%02x.%d", domain, bus, dev, fn);
        return dir_.path / "devices" / name / "config";
    }
    // Replaces (or adds) a function's config file with `bytes`.
    void write_config(int bus, int dev, int fn, const std::string& bytes, int domain = 0) const
    {
        const std::filesystem::path p = config(bus, dev, fn, domain);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string read_config(int bus, int dev, int fn, int domain = 0) const
    {
        std::ifstream in(config(bus, dev, fn, domain), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Gives the tree, directories and files, to `uid` and `gid`.
    void give_to(uid_t uid, gid_t gid) const
    {
        const auto give = [&](const std::filesystem::path& p) {
            if (::lchown(p.c_str(), uid, gid) != 0)
                std::abort();
        };
        give(dir_.path);
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path))
            give(e.path());
    }

private:
    temp_dir dir_;
    std::vector<sim::function_node> functions_;
};

}  // namespace fake

#endif
