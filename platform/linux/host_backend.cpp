// The hardware backend (host.h): host_pci (through its module, pci_link.h)
// and host_console behind the platform layer's backend interface.
#include "host.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_lock.h"
#include "host_console.h"
#include "host_pci.h"
#include "pci_link.h"
#include "shown_text.h"

namespace host {

namespace {

// Held for a program's whole run, so that two of our programs never
// interleave the words of their register tunnel sequences.
constexpr const char* machine_lock_dir = "/run/lock";

// The console and clock; no PCI function answers and the BIOS area is empty.
class console_backend : public platform::backend {
public:
    platform::cfg_value config_read(int, std::uint8_t, std::uint8_t, std::uint8_t) override
    {
        return {platform::access::failed, 0};
    }
    platform::access config_write(int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override
    {
        return platform::access::failed;
    }
    std::vector<platform::pci_address> functions() override { return {}; }
    std::uint8_t bios_area_byte(std::uint32_t) override { return 0; }
    void wait_ms(std::uint32_t ms) override { sleep_ms(ms); }
    bool key_hit() override { return keys_.key_hit(); }
    int key_read() override { return keys_.key_read(); }
    platform::result<> finish() override
    {
        keys_.restore();
        return {};
    }

private:
    console keys_;
};

platform::access answer(outcome o)
{
    switch (o) {
    case outcome::done: return platform::access::done;
    case outcome::absent: return platform::access::no_function;
    case outcome::failed: break;
    }
    return platform::access::failed;
}

class hardware final : public console_backend {
public:
    hardware(std::unique_ptr<pci_link> pci, fileio::unique_fd lock, fileio::unique_fd memory)
        : pci_(std::move(pci)), lock_(std::move(lock)), memory_(std::move(memory))
    {
    }

    platform::cfg_value config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where) override
    {
        const read_result r = pci_->read(width, bus, devfn, where);
        return {answer(r.what), r.value};
    }
    platform::access config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                  std::uint32_t value) override
    {
        return answer(pci_->write(width, bus, devfn, where, value));
    }
    std::vector<platform::pci_address> functions() override
    {
        std::vector<platform::pci_address> out;
        for (const location& at : pci_->functions())
            out.push_back(platform::address_of(at.bus, at.devfn));
        return out;
    }
    platform::bios_identity identity() override
    {
        platform::bios_identity id;  // present, mechanism #1, version 2.10
        id.last_bus = pci_->last_bus();
        return id;
    }
    std::uint8_t bios_area_byte(std::uint32_t phys) override
    {
        if (!area_) {
            area_ = std::make_unique<bios_area>();
            load_bios_area(std::move(memory_), *area_);
        }
        const std::uint32_t at = phys - bios_area_base;
        return at < area_->size() ? (*area_)[at] : 0;
    }

private:
    std::unique_ptr<pci_link> pci_;
    fileio::unique_fd lock_;
    fileio::unique_fd memory_;  // the memory device until the BIOS area is read from it
    std::unique_ptr<bios_area> area_;
};

void say_waiting(const std::string& path)
{
    std::fprintf(stderr, "%s: waiting for another TVK48R program to end (%s)\n", program_invocation_short_name,
                 text::shown(path).c_str());
}

// Opens and locks <dir>/tvk48r.lock, waiting at most `wait_ms` while another
// program holds it; no descriptor, with the message, when it cannot be had.
// The directory may be one that other users write: the name is never
// followed as a link, never waited on as a FIFO, and only a file of root's
// or this user's is taken (another user's could be held for ever, or
// replaced at will).  Read-only is enough for flock, and lets any user open
// a lock file that another one created.
fileio::opened_fd take_lock(const std::string& dir, int wait_ms)
{
    const std::string path = dir + "/" + lock_name;
    const std::string shown = text::shown(path);  // TVK48R_LOCK_DIR is a setting
    fileio::lock_options options;  // mode 0644, for reading
    options.root_or_caller = true;
    options.waiting = say_waiting;
    fileio::lock_result r = fileio::lock_exclusive(path, wait_ms, options);
    switch (r.failure) {
    case fileio::lock_failure::none: return {std::move(r.fd), {}};
    case fileio::lock_failure::open:
        if (r.error == EINVAL)
            return {{}, shown + ": the lock file is not a regular file"};
        return {{}, shown + ": cannot open the lock file: " +
                        (r.error == ELOOP ? "a symbolic link, which is never followed" : std::strerror(r.error))};
    case fileio::lock_failure::owner:
        return {{}, shown + ": the lock file belongs to user " + std::to_string(r.owner) +
                        ", neither root nor this user"};
    case fileio::lock_failure::lock: return {{}, shown + ": cannot lock: " + std::strerror(r.error)};
    case fileio::lock_failure::busy: break;
    }
    return {{}, shown + ": another program holds the hardware lock (not given back within " + fileio::wait_text(wait_ms) +
                    ")"};
}

}  // namespace

std::string lock_directory()
{
    if (const char* dir = std::getenv(lock_dir_variable); dir && *dir)
        return dir;
    struct stat st {};
    return ::stat(machine_lock_dir, &st) == 0 && S_ISDIR(st.st_mode) ? machine_lock_dir : "/tmp";
}

platform::result<std::unique_ptr<platform::backend>> open_hardware(const std::string& method,
                                                                   const hardware_setup& setup)
{
    // The lock comes first: with a port method libpci's scan already reads
    // configuration space.
    fileio::opened_fd lock = take_lock(setup.lock_dir.empty() ? lock_directory() : setup.lock_dir, setup.lock_wait_ms);
    if (!lock)
        return platform::failure{std::move(lock.error)};
    opened_pci<pci_link> opened = pci_link::open(method, setup.params);
    std::string why = std::move(opened.error);
    std::unique_ptr<pci_link>& pci = opened.value;
    fileio::unique_fd memory;
    if (pci) {
        if (const std::string file = pci->unwritable(); !file.empty())
            why = "writes to configuration space need root (cannot write " + file + ")";
        // libpci's own name for the memory device, so that devmem.path can
        // point it elsewhere.
        const std::string mem = pci->param("devmem.path");
        fileio::opened_fd device = open_memory(mem.empty() ? "/dev/mem" : mem.c_str());
        if (why.empty() && !device)
            why = "devmem.path=" + text::shown(mem) + ": " + device.error;
        memory = std::move(device.fd);
    }
    if (!why.empty()) {
        std::string error = std::string(method_variable) + "=" + text::shown(method);
        if (!setup.params.empty())
            error += std::string(" ") + params_variable + "=" + text::shown(setup.params);
        return platform::failure{error + ": " + why};
    }
    if (!opened.note.empty())
        std::fprintf(stderr, "%s: %s=auto: %s\n", program_invocation_short_name, method_variable,
                     opened.note.c_str());
    return std::make_unique<hardware>(std::move(pci), std::move(lock.fd), std::move(memory));
}

platform::result<std::unique_ptr<platform::backend>> open_hardware(const std::string& method)
{
    const char* params = std::getenv(params_variable);
    return open_hardware(method, {params ? params : "", "", lock_wait_ms});
}

std::unique_ptr<platform::backend> open_console() { return std::make_unique<console_backend>(); }

}  // namespace host
