// The simulated test station: a PC with a PCI BIOS, buses, functions and
// TVK48R extenders, loaded from a JSON station file and written back when
// the program ends.  The file format is described in docs/station.md.
// Private to platform/sim and its tests; the backend table sees sim.h.
#ifndef TVK48R_SIM_STATION_H
#define TVK48R_SIM_STATION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_layer.h"
#include "platform_backend.h"
#include "unique_fd.h"

namespace sim {

class station_impl;

// The station's PCI BIOS settings and faults as the fault layer above it:
// `refuse_calls`, a BIOS that is not present, and the faults of the station
// file, which count the calls they see.
class station_faults final : public platform::faults {
public:
    explicit station_faults(station_impl& s) : s_(s) {}

    std::optional<platform::bios_read> intercept_read(int width, std::uint8_t bus, std::uint8_t devfn,
                                                      std::uint8_t where) override;
    std::optional<platform::bios_status> intercept_write(int width, std::uint8_t bus, std::uint8_t devfn,
                                                         std::uint8_t where, std::uint32_t value) override;
    std::optional<platform::bios_find> intercept_find_device(std::uint16_t vendor, std::uint16_t device,
                                                             std::uint16_t index) override;
    std::optional<platform::bios_find> intercept_find_class(std::uint32_t class_code, std::uint16_t index) override;
    std::optional<platform::bios_present> intercept_present() override;
    bool alloc_allowed(const char* tag) override;

private:
    station_impl& s_;
};

class station final : public platform::backend {
public:
    // Build a station from JSON text.  `name` names the source in error
    // messages; a relative "lspci" path is taken relative to `base_dir`.
    // A failure says "<name>: <what is wrong>".
    static platform::result<std::unique_ptr<station>> parse(const std::string& text, const std::string& name,
                                                            const std::string& base_dir);
    // Load a station file; `finish` writes it back (atomically) to `path`.
    static platform::result<std::unique_ptr<station>> load(const std::string& path);

    ~station() override;

    // The station's state in the file format, as `save` writes it.
    std::string text() const;
    // Write the state to `path`: a temporary file renamed over the old one.
    platform::result<> save(const std::string& path) const;

    std::uint32_t clock_ms() const;

    // Configuration space as the station's hardware answers it.
    platform::cfg_value config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where) override;
    platform::access config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                  std::uint32_t value) override;
    std::vector<platform::pci_address> functions() override;
    platform::bios_identity identity() override;
    std::uint8_t bios_area_byte(std::uint32_t phys) override;
    void wait_ms(std::uint32_t ms) override;
    bool key_hit() override;
    int key_read() override;
    platform::result<> finish() override;

    // The station's fault layer (station_faults).
    platform::faults* fault_source() override { return &faults_; }

    // Keeps the station's lock (the descriptor from lock_station) until the
    // station is destroyed, after its write-back.
    void hold_lock(fileio::unique_fd lock);

private:
    explicit station(std::unique_ptr<station_impl> impl);
    std::unique_ptr<station_impl> impl_;
    station_faults faults_{*impl_};
    fileio::unique_fd lock_;
};

}  // namespace sim

#endif
