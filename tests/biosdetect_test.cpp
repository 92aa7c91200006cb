// BIOS32 Service Directory search over a scripted BIOS area, and the PCI
// BIOS installation check on simulated stations.
#include <map>

#include <pci>

#include "extender_fake.h"
#include "station_fixture.h"

namespace {

using builders::lines;
using builders::split_lines;

// A BIOS area holding the bytes put into it, 0 elsewhere.
class bios32 : public fake::test {
protected:
    // Keyed by physical address, so a header may also run past 0xFFFFF.
    std::map<std::uint32_t, std::uint8_t> area;

    void SetUp() override
    {
        test::SetUp();
        // The hook looks into area at each read, so a test can fill or clear it after SetUp. It
        // uses find because operator[] would add an entry for every address the search touches.
        machine.on_bios_area = [this](std::uint32_t phys) {
            const auto it = area.find(phys);
            return it == area.end() ? std::uint8_t{0} : it->second;
        };
    }
    void put(std::uint32_t at, std::initializer_list<std::uint8_t> bytes)
    {
        for (std::uint8_t b : bytes)
            area[at++] = b;
    }
    // A directory header at `at`: signature, entry 0x000FD010, revision,
    // length, and a checksum byte that makes the 16 bytes sum to `sum`.
    void header(std::uint32_t at, std::uint8_t revision, std::uint8_t length, unsigned sum = 0x100)
    {
        // The entry address is stored low byte first: 10 D0 0F 00 reads as 0x000FD010.
        put(at, {'_', '3', '2', '_', 0x10, 0xD0, 0x0F, 0x00, revision, length});
        // The fixed bytes add up to 0x212. With revision 0 and length 1 that is 0x213, so a sum of
        // 0x100 stores 0xED and the total becomes 0x300, whose low byte is 0. A sum of 0x101
        // stores 0xEE and leaves 1, a bad checksum. The bytes after the checksum are not written
        // and must read as 0.
        unsigned s = '_' + '3' + '2' + '_' + 0x10 + 0xD0 + 0x0F + revision + length;
        area[at + 10] = static_cast<std::uint8_t>(sum - s);
    }
};

// Expected output for a directory that was found. A checksum complaint comes before the other
// lines and replaces none of them.
lines report(const char* pointer, const char* revision, const char* length, bool bad_checksum = false)
{
    lines out;
    if (bad_checksum)
        out.push_back("BIOS32 Service Directory Checksum failed.");
    out.push_back("PCI/AGP 32-bit interface supported     : Yes");
    out.push_back(std::string("BIOS32 Structure Pointer               : ") + pointer);
    out.push_back("BIOS32 Service Directory Address       : 000FD010h");
    out.push_back(std::string("BIOS32 Revision level                  : ") + revision);
    out.push_back(std::string("BIOS32 Structure length                : ") + length);
    return out;
}

TEST_F(bios32, directory_search)
{
    struct search_case {
        const char* what;
        std::uint32_t at;  // 0: no header
        unsigned sum;
        std::uint8_t length;
        int result;
        lines printed;
    };
    const lines none = {"PCI/AGP 32-bit interface supported     : No"};
    // The pointer is printed as segment and offset, so 0xF1234 becomes F000:1234h, and the length
    // field counts units of 16 bytes. A bad checksum is reported but the result stays 1. The
    // checksum is judged even at length 0, so it does not depend on the length field. The header
    // at 0xFFFFC has its checksum byte at 0x100006.
    const search_case cases[] = {
        {"no directory", 0, 0x100, 1, 0, none},
        {"at the first address", 0xE0000, 0x100, 1, 1, report("E000:0000h", "0", "16 bytes")},
        {"at the last address, read past the area", 0xFFFFC, 0x100, 1, 1, report("F000:FFFCh", "0", "16 bytes")},
        {"on a 4-byte boundary only", 0xF1234, 0x100, 2, 1, report("F000:1234h", "0", "32 bytes")},
        {"sum 0x101", 0xFD000, 0x101, 1, 1, report("F000:D000h", "0", "16 bytes", true)},
        {"length 0", 0xFD000, 0x100, 0, 1, report("F000:D000h", "0", "0 bytes")},
        {"length 0, sum 0x101", 0xFD000, 0x101, 0, 1, report("F000:D000h", "0", "0 bytes", true)},
        {"not on a 4-byte boundary", 0xFD002, 0x100, 1, 0, none},
    };
    for (const search_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the header of an earlier case would still be found.
        area.clear();
        if (c.at)
            header(c.at, 0, c.length, c.sum);
        // The search returns 0 or 1 here, so -1 left in place shows that no result was stored.
        int result = -1;
        EXPECT_EQ(split_lines(fake::stdout_of([&] { result = pci_find_bios(); })), c.printed);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(bios32, fields_are_read_from_the_header)
{
    header(0xE0010, 7, 1);
    area[0xE0014] = 0x34;  // entry 0x000FD034
    // The entry's low byte went from 0x10 to 0x34, which adds 0x24. Taking the same amount off the
    // checksum byte, at offset 10 of the header, keeps the sum right and the complaint out of the
    // output.
    area[0xE001A] = static_cast<std::uint8_t>(area[0xE001A] - 0x24);
    lines expected = report("E000:0010h", "7", "16 bytes");
    // Index 2 is the directory address only because report() was called without the checksum
    // complaint, which would shift the lines by one.
    expected[2] = "BIOS32 Service Directory Address       : 000FD034h";
    EXPECT_EQ(split_lines(fake::stdout_of([] { pcibios_init(); })), expected);
}

// --- Installation check ------------------------------------------------------

// The carry flag alone, with AH 0 and the signature right, means absent.
TEST_F(bios32, installation_check_carry)
{
    for (const bool carry : {false, true}) {
        SCOPED_TRACE(carry);
        machine.on_present = [carry] {
            return platform::bios_present{carry, 0, platform::pci_signature, 0x01, 0x02, 0x10, 0};
        };
        int result = -1;
        const lines printed = split_lines(fake::stdout_of([&] { result = pcibios_present(); }));
        EXPECT_EQ(result, carry ? 0 : 1);
        // Stops the test before printed[0] is read from an empty list.
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed[0], carry ? "PCI bus not installed." : "Number of PCI/AGP buses                : 1");
    }
}

class presence : public builders::station_test {};

TEST_F(presence, installation_check)
{
    using builders::json;
    struct presence_case {
        const char* what;
        json pci_bios;
        json root;
        int result;
        lines printed;
    };
    // The six lines printed when the check succeeds. A failed check prints the single line in
    // absent.
    const auto present = [](const char* buses, const char* version, const char* m1, const char* m2, const char* s1,
                            const char* s2) {
        return lines{std::string("Number of PCI/AGP buses                : ") + buses,
                     std::string("PCI/AGP bus interface version          : ") + version,
                     std::string("Access Mechanism 1 supported           : ") + m1,
                     std::string("Access Mechanism 2 supported           : ") + m2,
                     std::string("Special Cycle Generation 1 supported   : ") + s1,
                     std::string("Special Cycle Generation 2 supported   : ") + s2};
    };
    // A function on bus 3 with no last_bus given: the last bus is then taken from the functions
    // present, and the count printed is one higher, 4.
    const json on_bus_3 = {builders::root_function(3, 0, 0, builders::cfg(0x8086, 0x1234, 0x020000))};
    const lines absent = {"PCI bus not installed."};
    // Mechanisms 0x22 has bits 1 and 5 set, which stand for access mechanism 2 and special cycle
    // 2, so both "1" lines turn to No. The signature 0x20494351 differs from the right one,
    // 0x20494350, in its lowest bit. Each of the last four cases spoils one thing and leaves the
    // other settings at their defaults.
    const presence_case cases[] = {
        {"defaults, last bus 0", json::object(), json::array(), 1, present("1", "2.10", "Yes", "No", "Yes", "No")},
        {"last bus from the functions", json::object(), on_bus_3, 1, present("4", "2.10", "Yes", "No", "Yes", "No")},
        {"version and mechanisms", {{"version", "3.00"}, {"mechanisms", "0x22"}, {"last_bus", 7}}, json::array(), 1,
         present("8", "3.00", "No", "Yes", "No", "Yes")},
        {"not present", {{"present", false}}, json::array(), 0, absent},
        {"non-zero AH", {{"ah", 1}}, json::array(), 0, absent},
        {"wrong signature", {{"edx", "0x20494351"}}, json::array(), 0, absent},
        {"calls refused", {{"refuse_calls", true}}, json::array(), 0, absent},
    };
    for (const presence_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case whose station is not taken into use is skipped, and the loop goes on with the
        // next.
        if (!use({{"pci_bios", c.pci_bios}, {"root", c.root}}))
            continue;
        int result = -1;
        EXPECT_EQ(split_lines(fake::stdout_of([&] { result = pcibios_present(); })), c.printed);
        EXPECT_EQ(result, c.result);
    }
}

}  // namespace
