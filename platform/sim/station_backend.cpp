// The station as a platform backend on top of the model: opening, loading
// and writing back the station file, configuration access, the BIOS's
// identity and area, the keyboard, the clock.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "open_file.h"
#include "regular_file.h"
#include "shown_text.h"
#include "sim.h"
#include "station.h"
#include "station_lock.h"
#include "station_impl.h"

namespace sim {

namespace fs = std::filesystem;

station::station(std::unique_ptr<station_impl> impl) : impl_(std::move(impl)) {}
station::~station()
{
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

void station::hold_lock(int fd) { lock_fd_ = fd; }

std::unique_ptr<station> station::parse(const std::string& text, const std::string& name,
                                        const std::string& base_dir, std::string& error)
{
    std::unique_ptr<station_impl> impl = parse_station(text, name, base_dir, error);
    return impl ? std::unique_ptr<station>(new station(std::move(impl))) : nullptr;
}

std::unique_ptr<station> station::load(const std::string& path, std::string& error)
{
    std::unique_ptr<station_impl> impl;
    try {
        file_text text;
        if (const std::string why = read_regular_file(path, text, "station file"); !why.empty()) {
            error = text::shown(path) + ": " + why;
            return nullptr;
        }
        const fs::path parent = fs::path(path).parent_path();
        impl = parse_station(text.view(), path, parent.empty() ? "." : parent.string(), error);
        if (impl)
            impl->loaded = write_station(*impl);
    } catch (const std::bad_alloc&) {
        impl.reset();
        error = text::shown(path) + ": out of memory while loading the station";
    }
    if (!impl)
        return nullptr;
    impl->path = path;
    return std::unique_ptr<station>(new station(std::move(impl)));
}

std::string station::text() const { return write_station(*impl_); }
bool station::save(const std::string& path, std::string& error) const { return save_station(*impl_, path, error); }
std::uint32_t station::clock_ms() const { return impl_->clock; }

namespace {
// Why the station file `target` (a regular file, links resolved) could not
// be written back, or 0: a file that no write bit allows is kept as it is
// even by root, and one the caller cannot open for writing can be neither
// replaced nor written in place.
int write_back_refused(const std::string& target, const struct stat& st)
{
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}
}  // namespace

std::unique_ptr<platform::backend> open_station(const std::string& path, std::string& error, int lock_wait_ms)
{
    // A link is followed only where the kernel's rule for protected links
    // would: the lock is taken beside the file the station really is.
    std::string target;
    if (const int e = fileio::resolve_links(path, target)) {
        error = path + ": cannot open station file: " + std::strerror(e);
        return nullptr;
    }
    // A station that is missing or not a regular file gets no lock file:
    // the load says why.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return station::load(path, error);
    if (const int e = write_back_refused(target, st)) {
        error = path + ": cannot write the station back: " + std::strerror(e) + "; the station is not used";
        return nullptr;
    }
    const int lock = lock_station(path, target, error, lock_wait_ms);
    if (lock < 0)
        return nullptr;
    std::unique_ptr<station> s = station::load(path, error);
    if (!s) {
        ::close(lock);
        return nullptr;
    }
    s->hold_lock(lock);
    return s;
}

std::unique_ptr<platform::backend> open_station(const std::string& path, std::string& error)
{
    return open_station(path, error, station_lock_wait_ms);
}

platform::cfg_value station::config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    return impl_->config_read(width, bus, devfn, where);
}

platform::access station::config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                       std::uint32_t value)
{
    return impl_->config_write(width, bus, devfn, where, value);
}

std::vector<platform::pci_address> station::functions()
{
    std::vector<platform::pci_address> all;
    for (const station_impl::answer& a : impl_->answering())
        all.push_back(platform::address_of(a.bus, a.devfn));
    return all;
}

platform::bios_identity station::identity()
{
    const pci_bios_config& b = impl_->bios;
    return {b.ah, b.edx, b.mechanisms, b.bh, b.bl, b.last_bus};
}

std::uint8_t station::bios_area_byte(std::uint32_t phys) { return impl_->bios_byte(phys); }

void station::wait_ms(std::uint32_t ms) { impl_->advance_to(std::uint64_t{impl_->clock} + ms); }

bool station::key_hit()
{
    const key_event* k = impl_->next_key();
    return k && k->at_ms <= impl_->clock;
}

int station::key_read()
{
    station_impl& s = *impl_;
    const key_event* next = s.next_key();
    if (!next) {
        s.advance_to(std::uint64_t{s.limit()} + 1);  // waits for ever: ends at the clock limit
        return 0;
    }
    if (next->at_ms > s.clock)
        s.advance_to(next->at_ms);
    auto& k = const_cast<key_event&>(*next);
    return k.codes[static_cast<std::size_t>(k.read++)];
}

bool station::finish(std::string& error) { return impl_->write_back(error); }

}  // namespace sim
