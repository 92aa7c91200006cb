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
#include "unique_fd.h"

namespace sim {

namespace fs = std::filesystem;

station::station(std::unique_ptr<station_impl> impl) : impl_(std::move(impl)) {}
station::~station() = default;

void station::hold_lock(fileio::unique_fd lock) { lock_ = std::move(lock); }

platform::result<std::unique_ptr<station>> station::parse(const std::string& text, const std::string& name,
                                                          const std::string& base_dir)
{
    platform::result<std::unique_ptr<station_impl>> parsed = parse_station(text, name, base_dir);
    if (!parsed)
        return platform::failure{std::move(parsed.error)};
    return std::unique_ptr<station>(new station(std::move(parsed.value)));
}

platform::result<std::unique_ptr<station>> station::load(const std::string& path)
{
    platform::result<std::unique_ptr<station_impl>> parsed;
    try {
        const platform::result<file_text> text = read_regular_file(path, "station file");
        if (!text)
            return platform::failure{text::shown(path) + ": " + text.error};
        const fs::path parent = fs::path(path).parent_path();
        parsed = parse_station(text.value.view(), path, parent.empty() ? "." : parent.string());
        if (parsed)
            parsed.value->loaded = write_station(*parsed.value);
    } catch (const std::bad_alloc&) {
        return platform::failure{text::shown(path) + ": out of memory while loading the station"};
    }
    if (!parsed)
        return platform::failure{std::move(parsed.error)};
    parsed.value->path = path;
    return std::unique_ptr<station>(new station(std::move(parsed.value)));
}

std::string station::text() const { return write_station(*impl_); }
platform::result<> station::save(const std::string& path) const { return save_station(*impl_, path); }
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
    const fileio::unique_fd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd ? 0 : errno;
}
}  // namespace

platform::result<std::unique_ptr<platform::backend>> open_station(const std::string& path, int lock_wait_ms)
{
    // A link is followed only where the kernel's rule for protected links
    // would: the lock is taken beside the file the station really is.
    std::string target;
    if (const int e = fileio::resolve_links(path, target))
        return platform::failure{text::shown(path) + ": cannot open station file: " + std::strerror(e)};
    // A station that is missing or not a regular file gets no lock file:
    // the load says why.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return station::load(path);
    if (const int e = write_back_refused(target, st))
        return platform::failure{text::shown(path) + ": cannot write the station back: " + std::strerror(e) +
                                 "; the station is not used"};
    fileio::opened_fd lock = lock_station(path, target, lock_wait_ms);
    if (!lock)
        return platform::failure{std::move(lock.error)};
    platform::result<std::unique_ptr<station>> s = station::load(path);
    if (s)
        s.value->hold_lock(std::move(lock.fd));
    return s;
}

platform::result<std::unique_ptr<platform::backend>> open_station(const std::string& path)
{
    return open_station(path, station_lock_wait_ms);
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

platform::result<> station::finish() { return impl_->write_back(); }

}  // namespace sim
