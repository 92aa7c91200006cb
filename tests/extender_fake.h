// Test helpers for the extender library: a scripted extender on the fake
// backend, the register-level reading of the trace (trace_lines.h), library
// state reset, stdout capture and a temporary directory.
#ifndef TVK48R_TESTS_EXTENDER_FAKE_H
#define TVK48R_TESTS_EXTENDER_FAKE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <pci>

#include "fake_backend.h"
#include "temp_dir.h"
#include "trace_lines.h"
#include "korvel_private.h"

namespace fake {

using lines = std::vector<std::string>;

inline platform::bios_read answer(std::uint32_t dword) { return {0, false, dword}; }
inline platform::bios_read failed_read(std::uint8_t status) { return {status, true, 0}; }
inline const platform::bios_read absent = answer(0xFFFFFFFF);

// The configuration read at the tunnel offset gives the answer set for the
// register that the last select word chose.
struct extender {
    platform::bios_read regs[3] = {answer(0), answer(0), answer(0)};
    int selected = 0;

    void install(backend& m)
    {
        m.on_write = [this](int, std::uint8_t, std::uint8_t, std::uint8_t where, std::uint32_t v) {
            if (where == 0x38 && (v & 0xF00) == 0xA00)
                selected = static_cast<int>(v & 0xFF);
            return platform::bios_status{};
        };
        m.on_read = [this](int, std::uint8_t, std::uint8_t, std::uint8_t) {
            return selected < 3 ? regs[selected] : absent;
        };
    }
};

// The trace as register accesses ("rd R", "wr R BB", "io ...", "wait MS").
using trace_lines::register_view;

template <typename F>
std::string stdout_of(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The library not initialised, the list empty, korvel_count 0; the same
// again after each test.
class library_test : public test {
protected:
    void SetUp() override
    {
        test::SetUp();
        reset();
    }
    void TearDown() override
    {
        reset();
        test::TearDown();
    }
    static void reset()
    {
        tvk48r_exit();
        korvel_count = 0;
    }
    // Appends `n` records through the platform heap, as the library does,
    // numbered by `bus` 1 to n; the library counts and is initialised.
    static void append(int n)
    {
        korvel_unit** link = &korvel_root.next;
        while (*link)
            link = &(*link)->next;
        for (int i = 1; i <= n; ++i) {
            auto* rec = static_cast<korvel_unit*>(platform::alloc(sizeof(korvel_unit), "korvel_unit"));
            rec->bus = static_cast<u8>(i);
            *link = rec;
            link = &rec->next;
        }
        korvel_count += n;
        korvel_initlized = 1;
    }
};

using ::temp_dir;

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace fake

#endif
