// Register tunnel by bus and device: word sequences of both library versions,
// the answer and its store rules.
#include <pci>

#include "fake_backend.h"
#include "trace_lines.h"

namespace {

using trace_lines::lines;

class tunnel_ex : public fake::test {
protected:
    // Answer reads at the tunnel offset with `dword` (status `ah`).
    void answer(std::uint32_t dword, std::uint8_t ah = 0)
    {
        machine.on_read = [=](int, std::uint8_t, std::uint8_t, std::uint8_t) {
            return platform::bios_read{ah, ah != 0, dword};
        };
    }
    // The opening idle words of this library version at `slot`.
    static lines opening(const std::string& slot)
    {
        return lines(libversion::opening_idle_words, trace_lines::cfg_write_line(4, slot, 0x38, 0x500));
    }
    static lines join(lines a, const lines& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(tunnel_ex, write_sequence)
{
    EXPECT_EQ(tvk48r_writereg_ex(0, 5, 0, 3), 0);
    EXPECT_EQ(trace(), join(opening("00:05.0"), {
                                                    "cfg wr 4 00:05.0 38 v=00000a00 st=00 cf=0",
                                                    "cfg wr 4 00:05.0 38 v=00000303 st=00 cf=0",
                                                    "cfg wr 4 00:05.0 38 v=00000500 st=00 cf=0",
                                                }));
}

TEST_F(tunnel_ex, read_sequence)
{
    answer(0xA5A5A0C3);
    u32 data = 0;
    EXPECT_EQ(tvk48r_readreg_ex(1, 10, 2, &data), 0);
    EXPECT_EQ(data, 0x0C3u);
    EXPECT_EQ(trace(), join(opening("01:0a.0"), {
                                                    "cfg wr 4 01:0a.0 38 v=00000a02 st=00 cf=0",
                                                    "cfg rd 4 01:0a.0 38 st=00 cf=0 v=a5a5a0c3",
                                                    "cfg wr 4 01:0a.0 38 v=00000500 st=00 cf=0",
                                                }));
}

TEST_F(tunnel_ex, register_number_data_and_device_are_masked)
{
    u32 data = 0;
    tvk48r_readreg_ex(0, 35, 0x101, &data);
    tvk48r_writereg_ex(0, 3, 0x102, 0x1F0);
    const lines t = trace();
    const std::size_t n = static_cast<std::size_t>(libversion::opening_idle_words);
    ASSERT_EQ(t.size(), 2 * n + 6);
    EXPECT_EQ(t[n], "cfg wr 4 00:03.0 38 v=00000a01 st=00 cf=0");  // device 35 wraps to devfn 0x18
    EXPECT_EQ(t[2 * n + 3], "cfg wr 4 00:03.0 38 v=00000a02 st=00 cf=0");
    EXPECT_EQ(t[2 * n + 4], "cfg wr 4 00:03.0 38 v=000003f0 st=00 cf=0");
}

struct answer_case {
    const char* what;
    std::uint32_t dword;
    std::uint8_t ah;
    std::uint32_t stored;
    int result;
};

TEST_F(tunnel_ex, answer_is_the_low_twelve_bits)
{
    const answer_case cases[] = {
        {"answer with filler", 0xFFFFFABC, 0, 0xABC, 0},
        {"zero", 0x00000000, 0, 0x000, 0},
        {"nothing answers", 0xFFFFFFFF, 0, 0xFFF, 1},
        {"low twelve bits set", 0x12345FFF, 0, 0xFFF, 1},
        {"failed read", 0xFFFFFABC, 0x87, 0x000, 0x87},
        {"refused call", 0xFFFFFABC, platform::refused_ah, 0x000, 177},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.dword, c.ah);
        u32 data = 0x5555;
        EXPECT_EQ(tvk48r_readreg_ex(0, 5, 1, &data), c.result);
        EXPECT_EQ(data, c.stored);
        // The closing idle word is sent whatever the read gave.
        EXPECT_EQ(trace().back(), "cfg wr 4 00:05.0 38 v=00000500 st=00 cf=0");
    }
}

TEST_F(tunnel_ex, write_result_is_the_data_word_status)
{
    for (const std::uint32_t failing : {0xA00u, 0x500u, 0x303u}) {
        machine.on_write = [=](int, std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t v) {
            return v == failing ? platform::bios_status{0x87, true} : platform::bios_status{};
        };
        EXPECT_EQ(tvk48r_writereg_ex(0, 5, 0, 3), failing == 0x303u ? 0x87 : 0) << std::hex << failing;
        // A failed word does not stop the sequence.
        EXPECT_EQ(trace().size(), static_cast<std::size_t>(libversion::opening_idle_words) + 3);
    }
}

}  // namespace
