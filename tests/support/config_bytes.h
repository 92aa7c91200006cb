// 256 configuration bytes of one function, built up field by field and
// written as a station file's "config" text, or read back from one.
#ifndef TVK48R_TESTS_CONFIG_BYTES_H
#define TVK48R_TESTS_CONFIG_BYTES_H

#include <array>
#include <cstdint>
#include <string>

namespace builders {

struct cfg {
    std::array<std::uint8_t, 256> b{};

    explicit cfg(std::uint16_t vendor = 0, std::uint16_t device = 0, std::uint32_t class_code = 0,
                 std::uint8_t header = 0)
    {
        set(0x00, vendor, 2).set(0x02, device, 2).set(0x09, class_code, 3).set(0x0E, header);
    }
    cfg& set(int offset, std::uint32_t value, int width = 1)
    {
        for (int k = 0; k < width; ++k)
            b[static_cast<std::size_t>(offset + k)] = static_cast<std::uint8_t>(value >> 8 * k);
        return *this;
    }
    std::uint32_t get(int offset, int width = 1) const
    {
        std::uint32_t v = 0;
        for (int k = width - 1; k >= 0; --k)
            v = v << 8 | b[static_cast<std::size_t>(offset + k)];
        return v;
    }
    cfg& buses(int primary, int secondary, int subordinate)
    {
        return set(0x18, static_cast<std::uint32_t>(primary | secondary << 8 | subordinate << 16), 3);
    }
    // The "config" text: 16 rows "NN: xx xx ...".
    std::string text() const;
    // The bytes of a "config" text as the station writes it back: rows
    // "NN: xx xx ...", each going on from its offset.
    static cfg from_text(const std::string& text);
};

}  // namespace builders

#endif
