#include "fake_sysfs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fake {

sysfs::sysfs(const std::string& dump_path) : functions_(sim::read_lspci_dump(dump_path))
{
    for (const sim::function_node& f : functions_)
        write_config(f.bus, f.dev, f.fn, std::string(f.config.begin(), f.config.end()));
}

std::filesystem::path sysfs::config(int bus, int dev, int fn, int domain) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%04x:%02x:%02x.%d", domain, bus, dev, fn);
    return dir_.path / "devices" / name / "config";
}

void sysfs::write_config(int bus, int dev, int fn, const std::string& bytes, int domain) const
{
    const std::filesystem::path p = config(bus, dev, fn, domain);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string sysfs::read_config(int bus, int dev, int fn, int domain) const
{
    std::ifstream in(config(bus, dev, fn, domain), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void sysfs::give_to(uid_t uid, gid_t gid) const
{
    const auto give = [&](const std::filesystem::path& p) {
        if (::lchown(p.c_str(), uid, gid) != 0)
            std::abort();
    };
    give(dir_.path);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path))
        give(e.path());
}

}  // namespace fake
