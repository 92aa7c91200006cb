// Loading tvk_host_pci.so and calling through its table.
#include "pci_link.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "pci_plugin.h"
#include "unique_fd.h"

namespace host {

namespace {

// use_pci_module's choice; set from static initializers of tests.
std::string& chosen_module()
{
    static std::string module;
    return module;
}

// Why a file or directory may not hold code that this process runs; none
// when it may: owned by root or this user, writable by neither group nor
// others.
std::optional<std::string> distrust_reason(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "owned by user " + std::to_string(st.st_uid) + ", neither root nor this user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by its group or others";
    return std::nullopt;
}

// Opens `path` for loading; no descriptor and no message when there is no
// such file.
fileio::opened_fd open_module(const std::string& path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return {};
    if (const std::optional<std::string> why = distrust_reason(st))
        return {{}, dir + ": not taken as the directory of " + tvk_pci_module + ": " + *why};
    fileio::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return {};
        return {{}, path + ": " + (errno == ELOOP ? "a symbolic link, which is not followed" : std::strerror(errno))};
    }
    const std::optional<std::string> why = ::fstat(fd.get(), &st) != 0 ? std::strerror(errno)
                                           : !S_ISREG(st.st_mode)       ? "not a regular file"
                                                                        : distrust_reason(st);
    if (!why)
        return {std::move(fd), {}};
    return {{}, path + ": not loaded: " + *why};
}

// The places of the module: beside the executable (the build tree), then
// where it is installed relative to the programs.
std::vector<std::string> module_paths()
{
    if (!chosen_module().empty())
        return {chosen_module()};
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
    return {dir + "/" + tvk_pci_module, dir + "/" TVK48R_PCI_MODULE_FROM_BIN "/" + tvk_pci_module};
}

platform::result<const tvk_pci_ops*> load()
{
    static const tvk_pci_ops* loaded = nullptr;
    if (loaded)
        return loaded;
    const std::vector<std::string> paths = module_paths();
    for (const std::string& path : paths) {
        fileio::opened_fd file = open_module(path);
        if (!file)
            return platform::failure{std::move(file.error)};
        if (!file.fd)
            continue;
        // Through the descriptor checked, so that the file cannot be
        // replaced between the check and the load.  The module stays
        // loaded for the rest of the run.
        const std::string by_fd = "/proc/self/fd/" + std::to_string(file.fd.get());
        void* const module = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
        file.fd.reset();
        if (!module) {
            const char* why = ::dlerror();
            return platform::failure{path + ": cannot be loaded: " + (why ? why : "unknown reason")};
        }
        const auto* ops = static_cast<const tvk_pci_ops*>(::dlsym(module, tvk_pci_symbol));
        if (!ops || ops->abi != tvk_pci_abi)
            return platform::failure{path +
                                     (ops ? ": made by another build of the programs" : ": not the hardware module")};
        loaded = ops;
        return loaded;
    }
    std::string error = std::string("cannot find the hardware module ") + tvk_pci_module + " (looked for";
    for (const std::string& path : paths)
        error += (&path == &paths.front() ? " " : ", ") + path;
    error += ")";
    return platform::failure{error};
}

}  // namespace

void use_pci_module(const std::string& module) { chosen_module() = module; }

opened_pci<pci_link> pci_link::open(const std::string& method, const std::string& params)
{
    const platform::result<const tvk_pci_ops*> module = load();
    if (!module)
        return platform::failure{module.error};
    const tvk_pci_ops* const ops = module.value;
    void* const host = ops->open(method.c_str(), params.c_str());
    if (!host)
        return platform::failure{ops->open_error()};
    opened_pci<pci_link> opened = std::unique_ptr<pci_link>(new pci_link(ops, host));
    opened.note = ops->note(host);
    return opened;
}

pci_link::~pci_link() { ops_->close(host_); }

read_result pci_link::read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    read_result r;
    r.what = static_cast<outcome>(ops_->read(host_, width, bus, devfn, where, &r.value));
    return r;
}

outcome pci_link::write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value)
{
    return static_cast<outcome>(ops_->write(host_, width, bus, devfn, where, value));
}

std::vector<location> pci_link::functions() const
{
    const std::uint16_t* at = nullptr;
    const std::size_t n = ops_->functions(host_, &at);
    std::vector<location> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({static_cast<std::uint8_t>(at[i] >> 8), static_cast<std::uint8_t>(at[i])});
    return out;
}

std::uint8_t pci_link::last_bus() { return ops_->last_bus(host_); }
std::string pci_link::unwritable() const { return ops_->unwritable(host_); }
std::string pci_link::param(const char* name) const { return ops_->param(host_, name); }

}  // namespace host
