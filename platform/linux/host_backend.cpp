// The hardware backend (host.h): host_pci and host_console behind the
// platform layer's backend interface.
#include "host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_console.h"
#include "host_pci.h"
#include "shown_text.h"

namespace host {

namespace {

// Held for a program's whole run, so that two of our programs never
// interleave the words of their register tunnel sequences.
constexpr const char* lock_dir = "/run/lock";
constexpr const char* lock_name = "tvk48r.lock";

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
    bool alloc_allowed(const char*) override { return true; }
    bool finish(std::string&) override
    {
        keys_.restore();
        return true;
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
    hardware(std::unique_ptr<pci_host> pci, int lock) : pci_(std::move(pci)), lock_(lock) {}
    ~hardware() override { ::close(lock_); }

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
            // libpci's own name for the memory device, so that
            // TVK48R_PCI_PARAMS=devmem.path=... can point it elsewhere.
            const std::string mem = pci_->param("devmem.path");
            area_ = std::make_unique<bios_area>();
            load_bios_area(mem.empty() ? "/dev/mem" : mem.c_str(), *area_);
        }
        const std::uint32_t at = phys - bios_area_base;
        return at < area_->size() ? (*area_)[at] : 0;
    }

private:
    std::unique_ptr<pci_host> pci_;
    int lock_;
    std::unique_ptr<bios_area> area_;
};

// Opens and locks the lock file, waiting while another program holds it;
// -1 with `error` when it cannot be had.
int take_lock(std::string& error)
{
    const std::string path = lock_path();
    // Read-only is enough for flock, and lets any user open a lock file
    // that another one created.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": cannot open the lock file: " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno == EWOULDBLOCK) {
        std::fprintf(stderr, "%s: waiting for another TVK48R program to end (%s)\n", program_invocation_short_name,
                     path.c_str());
        int r;
        while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r == 0)
            return fd;
    }
    error = path + ": cannot lock: " + std::strerror(errno);
    ::close(fd);
    return -1;
}

}  // namespace

std::string lock_path()
{
    struct stat st{};
    const std::string dir = ::stat(lock_dir, &st) == 0 && S_ISDIR(st.st_mode) ? lock_dir : "/tmp";
    return dir + "/" + lock_name;
}

std::unique_ptr<platform::backend> open_hardware(const std::string& method, std::string& error)
{
    // The lock comes first: with a port method libpci's scan already reads
    // configuration space.
    const int lock = take_lock(error);
    if (lock < 0)
        return nullptr;
    const char* params = std::getenv(params_variable);
    std::string why, note;
    std::unique_ptr<pci_host> pci = pci_host::open(method, params ? params : "", why, note);
    if (!pci) {
        ::close(lock);
        error = std::string(method_variable) + "=" + text::shown(method);
        if (params && *params)
            error += std::string(" ") + params_variable + "=" + text::shown(params);
        error += ": " + why;
        return nullptr;
    }
    if (!note.empty())
        std::fprintf(stderr, "%s: %s=auto: %s\n", program_invocation_short_name, method_variable, note.c_str());
    return std::make_unique<hardware>(std::move(pci), lock);
}

std::unique_ptr<platform::backend> open_console() { return std::make_unique<console_backend>(); }

}  // namespace host
