// Extender records: register access by record, handles by position, release.
#include <pci>

#include "extender_fake.h"

namespace {

using fake::lines;

class records : public fake::library_test {
protected:
    korvel_unit rec{};
    void SetUp() override
    {
        library_test::SetUp();
        rec.bus = 2;
        rec.dev = 7;
    }
};

TEST_F(records, register_access_sends_the_tunnel_words_at_the_records_slot)
{
    u32 value = 0;
    tvk48r_readreg(&rec, 0x101, &value);
    tvk48r_writereg(&rec, 0x102, 0x1F0);
    const lines expected = libversion::minor == 21 ? lines{
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000a01 st=00 cf=0",
                                                         "cfg rd 4 02:07.0 38 st=00 cf=0 v=ffffffff",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000a02 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=000003f0 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                     }
                                                   : lines{
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000a01 st=00 cf=0",
                                                         "cfg rd 4 02:07.0 38 st=00 cf=0 v=ffffffff",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000a02 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=000003f0 st=00 cf=0",
                                                         "cfg wr 4 02:07.0 38 v=00000500 st=00 cf=0",
                                                     };
    EXPECT_EQ(trace(), expected);
}

#if TVK48R_HAS_DIRECT_PORT
TEST_F(records, direct_port_write_sends_four_words_and_no_closing_idle_word)
{
    EXPECT_EQ(tvk48r_writereg_io(&rec, 0, 0x1C0), 0);
    EXPECT_EQ(trace(), (lines{
                           "port out cf8 80023838",
                           "port out cfc 00000500",
                           "port out cf8 80023838",
                           "port out cfc 00000500",
                           "port out cf8 80023838",
                           "port out cfc 00000a00",
                           "port out cf8 80023838",
                           "port out cfc 000003c0",
                       }));
}

TEST_F(records, direct_port_read)
{
    machine.on_port_read = [](std::uint32_t) { return 0u; };
    u32 value = 0xDEAD;
    EXPECT_EQ(tvk48r_readreg_io(&rec, 1, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(trace(), (lines{
                           "port out cf8 80023838",
                           "port out cfc 00000500",
                           "port out cf8 80023838",
                           "port out cfc 00000500",
                           "port out cf8 80023838",
                           "port out cfc 00000a01",
                           "port out cf8 80023838",
                           "port in cfc 00000000",
                           "port out cf8 80023838",
                           "port out cfc 00000500",
                       }));

    const std::pair<std::uint32_t, std::pair<u32, int>> cases[] = {
        {0x12345ABC, {0xABC, 0}},
        {0xFFFFFFFF, {0xFFF, 1}},
        {0x0000BFFF, {0xFFF, 1}},
    };
    for (const auto& [port_answer, expected] : cases) {
        SCOPED_TRACE(port_answer);
        machine.on_port_read = [a = port_answer](std::uint32_t) { return a; };
        EXPECT_EQ(tvk48r_readreg_io(&rec, 1, &value), expected.second);
        EXPECT_EQ(value, expected.first);
    }
}
#endif

TEST_F(records, handles_by_position)
{
    append(3);
    const std::pair<unsigned, int> cases[] = {
        {1, 1}, {2, 2}, {3, 3}, {4, 0}, {0, 0}, {257, 1},  // 257 in 8 bits is 1
    };
    for (const auto& [position, bus] : cases) {
        SCOPED_TRACE(position);
        korvel_unit* curr = tvk48r_gethandle(static_cast<u8>(position));
        EXPECT_EQ(curr ? curr->bus : 0, bus);
    }
}

TEST_F(records, positions_past_the_last_record_give_none)
{
    EXPECT_EQ(tvk48r_gethandle(1), nullptr);  // empty list, count 0
    korvel_count = 2;
    EXPECT_EQ(tvk48r_gethandle(1), nullptr);  // empty list, count above it
    append(3);                                // count 5, three records
    EXPECT_NE(tvk48r_gethandle(3), nullptr);
    EXPECT_EQ(tvk48r_gethandle(4), nullptr);
    EXPECT_EQ(tvk48r_gethandle(5), nullptr);
}

TEST_F(records, exit_frees_the_list_and_keeps_the_count)
{
    append(3);
    int result = -99;
    EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_exit(); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(korvel_root.next, nullptr);
    EXPECT_EQ(korvel_initlized, 0);
    EXPECT_EQ(korvel_count, 3);
    EXPECT_EQ(tvk48r_gethandle(1), nullptr);

    // Nothing initialised: nothing to free, nothing printed.
    EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_exit(); }), "");
    EXPECT_EQ(result, 0);
}

// More records than 8-bit positions reach: every record is freed exactly
// once (AddressSanitizer reports a leak or a double free).
TEST_F(records, release_of_more_than_255_records)
{
    struct release_case {
        const char* what;
        int (*release)();
    };
    const release_case cases[] = {
        {"tvk48r_exit", [] { return tvk48r_exit(); }},
        {"tvk48r_exit_ex", [] { return tvk48r_exit_ex(nullptr); }},
    };
    for (const release_case& c : cases) {
        SCOPED_TRACE(c.what);
        korvel_count = 0;
        append(300);
        EXPECT_EQ(tvk48r_gethandle(44)->bus, 44);
        EXPECT_EQ(tvk48r_gethandle(static_cast<u8>(300)), tvk48r_gethandle(44));
        EXPECT_EQ(c.release(), 0);
        EXPECT_EQ(korvel_root.next, nullptr);
        EXPECT_EQ(korvel_initlized, 0);
        EXPECT_EQ(korvel_count, 300);
    }
}

}  // namespace
