// libpci behind host_pci.h.
//
// libpci's default handlers print and end the process on an error; ours keep
// the message and jump back to the call that led to it, which then answers
// "failed".  Every libpci call that may report an error runs under `guarded`,
// so no libpci error ends a program.
#include "host_pci.h"

#include "pci_cfg.h"
#include "platform_backend.h"
#include "shown_text.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// libpci's header pulls these in; include them at file scope first so that
// their declarations stay in the global namespace.
#include <inttypes.h>
#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TVK48R_HAVE_IOPL 1
#endif

namespace libpci {
extern "C" {
#include <pci/pci.h>
}
}  // namespace libpci

namespace host {

namespace {

constexpr const char* port_method = "intel-conf1";
constexpr const char* sysfs_method = "linux-sysfs";
constexpr const char* proc_method = "linux-proc";

// The parameters that name the files of one method, and that method.
struct method_files {
    const char* param;
    const char* method;
};
constexpr method_files file_params[] = {
    {"sysfs.path", sysfs_method},
    {"proc.path", proc_method},
    {"dump.name", "dump"},
};

using param_pairs = std::vector<std::pair<std::string, std::string>>;

// libpci's handlers carry no context: one message and one way back serve
// the whole process (the programs run one thread).
std::string message;
sigjmp_buf* recovery = nullptr;

void keep_message(const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    message = text;
}

__attribute__((noreturn)) void on_error(char* format, ...)
{
    va_list args;
    va_start(args, format);
    keep_message(format, args);
    va_end(args);
    if (recovery)
        siglongjmp(*recovery, 1);
    // Every libpci call runs under `guarded`; an error outside one is a
    // fault of ours.
    std::fprintf(stderr, "libpci: %s (outside a guarded call)\n", text::shown(message).c_str());
    std::abort();
}

void on_warning(char* format, ...)
{
    va_list args;
    va_start(args, format);
    keep_message(format, args);
    va_end(args);
}

void on_debug(char*, ...) {}

// Runs `call` (which calls libpci) and returns false when libpci reported
// an error in it.  `call` and what it calls up to libpci must hold no
// objects that need destruction: the way back skips their frames.
template <class F>
bool guarded(F&& call)
{
    sigjmp_buf here;
    sigjmp_buf* const outer = recovery;
    recovery = &here;
    if (sigsetjmp(here, 0) != 0) {
        recovery = outer;
        return false;
    }
    call();
    recovery = outer;
    return true;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

std::vector<std::string> param_names(libpci::pci_access* a)
{
    std::vector<std::string> names;
    for (libpci::pci_param* p = libpci::pci_walk_params(a, nullptr); p; p = libpci::pci_walk_params(a, p))
        names.emplace_back(p->param);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());  // several methods share some
    return names;
}

// "name=value" pairs separated by blanks; a failure on a malformed pair.
platform::result<param_pairs> split_params(const std::string& params)
{
    param_pairs out;
    std::size_t i = 0;
    while (i < params.size()) {
        if (params[i] == ' ' || params[i] == '\t') {
            ++i;
            continue;
        }
        const std::size_t end = params.find_first_of(" \t", i);
        const std::string pair = params.substr(i, end == std::string::npos ? std::string::npos : end - i);
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
            return platform::failure{"libpci parameter \"" + text::shown(pair) + "\" is not of the form name=value"};
        out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        i += pair.size();
    }
    return out;
}

}  // namespace

std::vector<std::string> method_names()
{
    std::vector<std::string> names;
    for (int i = 0;; ++i) {
        const char* name = libpci::pci_get_method_name(i);
        if (!name)
            break;
        if (*name)
            names.emplace_back(name);
    }
    return names;
}

int port_access()
{
#ifdef TVK48R_HAVE_IOPL
    return ::iopl(3) == 0 ? 0 : errno;
#else
    return ENOSYS;
#endif
}

namespace {

bool known_method(const std::string& name) { return libpci::pci_lookup_method(const_cast<char*>(name.c_str())) >= 0; }

// `method` is auto or known.
method_choice choose(const std::string& method, const param_pairs& pairs, int (*probe)())
{
    method_choice c;
    const method_files* named = nullptr;
    for (const auto& [name, value] : pairs)
        for (const method_files& f : file_params) {
            if (name != f.param)
                continue;
            if (named && std::strcmp(named->method, f.method) != 0) {
                c.error = std::string("libpci parameters ") + named->param + " and " + f.param +
                          " name the files of two methods (" + named->method + ", " + f.method + "); set one";
                return c;
            }
            named = &f;
        }
    if (method != "auto") {
        if (named && method != named->method) {
            c.error = std::string("libpci parameter ") + named->param + " names the files of " + named->method +
                      ", not of " + method;
            return c;
        }
        c.method = method;
        return c;
    }
    if (named) {
        c.method = named->method;
        c.note = std::string(named->param) + " is set: using " + c.method;
        return c;
    }
    std::string why;
    if (!known_method(port_method)) {
        why = std::string("this libpci has no ") + port_method;
    } else if (const int e = probe(); e != 0) {
        why = std::string("iopl: ") + std::strerror(e);
    } else {
        c.method = port_method;
        c.note = std::string("port access granted: using ") + port_method;
        return c;
    }
    c.method = sysfs_method;
    c.note = "no port access (" + why + "): using " + sysfs_method +
             ", which reaches only the functions the kernel enumerated at boot: not an extender with an empty "
             "slot, nor a card powered on since";
    return c;
}

}  // namespace

method_choice choose_method(const std::string& method, const std::string& params, int (*probe)())
{
    method_choice c;
    if (method != "auto" && !known_method(method))
        c.error = "unknown libpci access method \"" + text::shown(method) + "\"; libpci knows: " + joined(method_names()) +
                  " (or auto)";
    else if (const platform::result<param_pairs> pairs = split_params(params); !pairs)
        c.error = pairs.error;
    else
        c = choose(method, pairs.value, probe);
    return c;
}

struct pci_host::impl {
    struct known {
        libpci::pci_dev* dev = nullptr;
        bool listed = false;  // by the scan; else made by pci_get_dev
    };

    libpci::pci_access* access = nullptr;
    std::string method;
    // The scan lists every function the method can reach (the kernel's
    // list): an address it did not list is answered absent without asking
    // libpci, which would only fail to open its file.
    bool list_is_whole = false;
    std::vector<location> listed;
    std::unordered_map<platform::pci_address, known> devices;
    // The function accessed last: accesses come in runs on one function.
    platform::pci_address last_slot = 0;
    libpci::pci_dev* last_dev = nullptr;

    ~impl()
    {
        if (!access)
            return;
        for (const auto& [slot, k] : devices)
            if (!k.listed) {
                libpci::pci_dev* const d = k.dev;
                guarded([d] { libpci::pci_free_dev(d); });
            }
        libpci::pci_access* const a = access;
        guarded([a] { libpci::pci_cleanup(a); });
    }

    // libpci's device record for an address, made on first use when the
    // scan did not list it; null when libpci could not make one or the
    // scan's list is whole and did not list it.
    libpci::pci_dev* device(std::uint8_t bus, std::uint8_t devfn)
    {
        const platform::pci_address slot = platform::address_of(bus, devfn);
        if (last_dev && last_slot == slot)
            return last_dev;
        if (list_is_whole && !devices.contains(slot))
            return nullptr;
        known& k = devices[slot];
        if (!k.dev) {
            libpci::pci_access* const a = access;
            libpci::pci_dev* made = nullptr;
            if (!guarded([&] { made = libpci::pci_get_dev(a, 0, bus, devfn >> 3, devfn & 7); }) || !made)
                return nullptr;
            k.dev = made;
        }
        last_slot = slot;
        last_dev = k.dev;
        return k.dev;
    }

    outcome failure(std::uint8_t bus, std::uint8_t devfn) const
    {
        const auto k = devices.find(platform::address_of(bus, devfn));
        return k != devices.end() && k->second.listed ? outcome::failed : outcome::absent;
    }
};

opened_pci<pci_host> pci_host::open(const std::string& method, const std::string& params)
{
    message.clear();
    const method_choice choice = choose_method(method, params, port_access);
    if (!choice.error.empty())
        return platform::failure{choice.error};
    const std::string& chosen = choice.method;
    const int id = libpci::pci_lookup_method(const_cast<char*>(chosen.c_str()));
    const param_pairs pairs = split_params(params).value;  // choose_method took them
    auto i = std::make_unique<impl>();
    i->method = chosen;
    i->list_is_whole = chosen == sysfs_method || chosen == proc_method;
    libpci::pci_access* a = nullptr;
    if (!guarded([&a] { a = libpci::pci_alloc(); }))
        return platform::failure{"libpci: " + text::shown(message)};
    i->access = a;
    a->error = on_error;
    a->warning = on_warning;
    a->debug = on_debug;
    for (const auto& [name, value] : pairs) {
        int set = -1;
        const char* const n = name.c_str();
        const char* const v = value.c_str();
        if (!guarded([&] { set = libpci::pci_set_param(a, const_cast<char*>(n), const_cast<char*>(v)); }) ||
            set != 0)
            return platform::failure{"unknown libpci parameter \"" + text::shown(name) +
                                     "\"; libpci knows: " + joined(param_names(a))};
    }
    a->method = static_cast<unsigned>(id);
    if (!guarded([a] {
            libpci::pci_init(a);
            libpci::pci_scan_bus(a);
        }))
        return platform::failure{"libpci (" + text::shown(chosen) + "): " + text::shown(message)};
    for (libpci::pci_dev* d = a->devices; d; d = d->next) {
        if (d->domain != 0 || d->dev > 31 || d->func > 7)
            continue;
        const location at{static_cast<std::uint8_t>(d->bus), static_cast<std::uint8_t>(d->dev << 3 | d->func)};
        impl::known& k = i->devices[platform::address_of(at.bus, at.devfn)];
        if (k.listed)
            continue;
        k = {d, true};
        i->listed.push_back(at);
    }
    std::sort(i->listed.begin(), i->listed.end(), [](const location& x, const location& y) {
        return platform::address_of(x.bus, x.devfn) < platform::address_of(y.bus, y.devfn);
    });
    opened_pci<pci_host> opened = std::unique_ptr<pci_host>(new pci_host(std::move(i)));
    opened.note = choice.note;
    return opened;
}

pci_host::pci_host(std::unique_ptr<impl> impl) : impl_(std::move(impl)) {}
pci_host::~pci_host() = default;

const std::string& pci_host::method() const { return impl_->method; }
const std::vector<location>& pci_host::functions() const { return impl_->listed; }

std::string pci_host::param(const char* name) const
{
    const char* v = libpci::pci_get_param(impl_->access, const_cast<char*>(name));
    return v ? v : "";
}

std::string pci_host::unwritable() const
{
    const bool sysfs = impl_->method == sysfs_method;
    if (!sysfs && impl_->method != proc_method)
        return {};
    const std::string root = param(sysfs ? "sysfs.path" : "proc.path");
    for (const location& at : impl_->listed) {
        // Domain 0 as each method names its files.
        char name[32];
        if (sysfs)
            std::snprintf(name, sizeof name, "/devices/0000:%02x:%02x.%d/config", at.bus, at.devfn >> 3,
                          at.devfn & 7);
        else
            std::snprintf(name, sizeof name, "/%02x/%02x.%d", at.bus, at.devfn >> 3, at.devfn & 7);
        const std::string file = root + name;
        if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
            return file + ": " + std::strerror(errno);
    }
    return {};
}

read_result pci_host::read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    if (!platform::aligned_access(width, where))
        return {outcome::failed, 0};
    libpci::pci_dev* const d = impl_->device(bus, devfn);
    if (!d)
        return {impl_->failure(bus, devfn), 0};
    std::uint8_t buf[4] = {};
    int ok = 0;
    if (!guarded([&] { ok = libpci::pci_read_block(d, where, buf, width); }) || !ok)
        return {impl_->failure(bus, devfn), 0};
    std::uint32_t value = 0;
    for (int k = width - 1; k >= 0; --k)
        value = value << 8 | buf[k];
    return {outcome::done, value};
}

outcome pci_host::write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value)
{
    if (!platform::aligned_access(width, where))
        return outcome::failed;
    libpci::pci_dev* const d = impl_->device(bus, devfn);
    if (!d)
        return impl_->failure(bus, devfn);
    std::uint8_t buf[4];
    for (int k = 0; k < width; ++k)
        buf[k] = static_cast<std::uint8_t>(value >> 8 * k);
    int ok = 0;
    if (!guarded([&] { ok = libpci::pci_write_block(d, where, buf, width); }) || !ok)
        return impl_->failure(bus, devfn);
    return outcome::done;
}

std::uint8_t pci_host::last_bus()
{
    std::uint8_t last = 0;
    for (const location& at : impl_->listed) {
        last = std::max(last, at.bus);
        const read_result type = read(1, at.bus, at.devfn, cfg::header_type);
        const std::uint32_t layout = type.value & cfg::header_layout_mask;
        if (type.what != outcome::done || (layout != cfg::header_bridge && layout != cfg::header_cardbus))
            continue;
        // PCI-to-PCI and CardBus bridges both hold the subordinate bus there.
        const read_result subordinate = read(1, at.bus, at.devfn, cfg::subordinate_bus);
        if (subordinate.what == outcome::done)
            last = std::max(last, static_cast<std::uint8_t>(subordinate.value));
    }
    return last;
}

}  // namespace host
