// A scripted platform backend for in-process tests, installed as its own
// fault layer: every PCI BIOS call and allocation is answered by a hook the
// test sets (default: an empty machine that answers all ones), in place of
// the platform layer's own answer; the ports reach configuration space
// through the platform layer's latch, answered by `on_port_read` and
// recorded in `port_writes`.  The platform trace is captured while it is
// installed.
#ifndef TVK48R_TESTS_FAKE_BACKEND_H
#define TVK48R_TESTS_FAKE_BACKEND_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_layer.h"
#include "platform.h"
#include "platform_backend.h"

namespace fake {

class backend final : public platform::backend, public platform::faults {
public:
    std::function<platform::bios_read(int, std::uint8_t, std::uint8_t, std::uint8_t)> on_read =
        [](int width, std::uint8_t, std::uint8_t, std::uint8_t) {
            return platform::bios_read{0, false, platform::width_mask(width)};
        };
    std::function<platform::bios_status(int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t)> on_write =
        [](int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) { return platform::bios_status{}; };
    std::function<platform::bios_find(std::uint16_t, std::uint16_t, std::uint16_t)> on_find_device =
        [](std::uint16_t, std::uint16_t, std::uint16_t) {
            return platform::bios_find{platform::device_not_found, true, 0, 0};
        };
    std::function<platform::bios_find(std::uint32_t, std::uint16_t)> on_find_class = [](std::uint32_t, std::uint16_t) {
        return platform::bios_find{platform::device_not_found, true, 0, 0};
    };
    std::function<std::uint32_t(std::uint32_t address)> on_port_read = [](std::uint32_t) { return 0xFFFFFFFFu; };
    std::function<bool(const char*)> on_alloc = [](const char*) { return true; };
    std::function<std::uint8_t(std::uint32_t phys)> on_bios_area = [](std::uint32_t) { return std::uint8_t{0}; };
    std::function<platform::bios_present()> on_present = [] { return platform::bios_present{}; };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> port_writes;  // (address, value)
    std::uint32_t waited_ms = 0;

    std::optional<platform::bios_read> intercept_read(int w, std::uint8_t b, std::uint8_t d, std::uint8_t o) override
    {
        return on_read(w, b, d, o);
    }
    std::optional<platform::bios_status> intercept_write(int w, std::uint8_t b, std::uint8_t d, std::uint8_t o,
                                                         std::uint32_t v) override
    {
        return on_write(w, b, d, o, v);
    }
    std::optional<platform::bios_find> intercept_find_device(std::uint16_t v, std::uint16_t d,
                                                             std::uint16_t i) override
    {
        return on_find_device(v, d, i);
    }
    std::optional<platform::bios_find> intercept_find_class(std::uint32_t c, std::uint16_t i) override
    {
        return on_find_class(c, i);
    }
    std::optional<platform::bios_present> intercept_present() override { return on_present(); }
    bool alloc_allowed(const char* tag) override { return on_alloc(tag); }

    // Only the ports get here: the dword of the mechanism #1 address.
    platform::cfg_value config_read(int, std::uint8_t b, std::uint8_t d, std::uint8_t o) override
    {
        return {platform::access::done, on_port_read(port_address(b, d, o))};
    }
    platform::access config_write(int, std::uint8_t b, std::uint8_t d, std::uint8_t o, std::uint32_t v) override
    {
        port_writes.emplace_back(port_address(b, d, o), v);
        return platform::access::done;
    }
    std::uint8_t bios_area_byte(std::uint32_t phys) override { return on_bios_area(phys); }
    void wait_ms(std::uint32_t ms) override { waited_ms += ms; }
    bool key_hit() override { return false; }
    int key_read() override { return 0; }
    platform::result<> finish() override { return {}; }

private:
    static std::uint32_t port_address(std::uint8_t b, std::uint8_t d, std::uint8_t o)
    {
        return platform::config_enable_bit | static_cast<std::uint32_t>(b << 16 | d << 8 | o);
    }
};

// Installs a fresh fake backend with trace capture for each test.
class test : public ::testing::Test {
protected:
    backend machine;

    void SetUp() override
    {
        platform::install(&machine, &machine);
        platform::trace_capture(true);
    }
    void TearDown() override
    {
        platform::trace_capture(false);
        platform::install(nullptr);
    }
    std::vector<std::string> trace() { return platform::trace_take(); }
};

}  // namespace fake

#endif
