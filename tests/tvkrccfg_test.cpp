// tvkrccfg run as a process: snapshot files written back into a card that
// lost its configuration at power-up, and into the devices behind a bridge.
#include "banner.h"
#include "program_pages.h"
#include "station_builders.h"

namespace {

using namespace builders;
using dword_map = std::map<int, std::uint32_t>;

const std::string& banner = pages::banner_121;
const std::string copy_back = "Copy PCICFG Back!\n";
const std::string card_ok = "TVK48R Copy CFG Back Successful!\n";

// The card sits at 02:0a.  Function 0 and 1: plain functions.
const dword_map nic_f0 = {{0x00, 0x10798086}, {0x04, 0x02300007}, {0x08, 0x02000003}, {0x0C, 0x00800010},
                          {0x10, 0xFEB00000}, {0x2C, 0x10798086}, {0x3C, 0x0000010B}};
const dword_map nic_f1 = {{0x00, 0x10798086}, {0x04, 0x02300003}, {0x08, 0x02000003}, {0x0C, 0x00800000},
                          {0x10, 0xFEA00000}, {0x3C, 0x0000020A}};
// A PCI-to-PCI bridge with secondary bus 3, and functions behind it.
const dword_map bridge_f0 = {{0x00, 0x24488086}, {0x04, 0x00100007}, {0x08, 0x06040001}, {0x0C, 0x00010000},
                             {0x18, 0x00030302}, {0x1C, 0x0000F1F0}, {0x3C, 0x00080100}};
const dword_map dev_a = {{0x00, 0x00011AF4}, {0x04, 0x00000003}, {0x10, 0x0000D001}, {0x3C, 0x0000010A}};
const dword_map dev_b = {{0x00, 0x00021AF4}, {0x04, 0x00000002}, {0x14, 0xFD000000}};

// What is left of a function after a power-up: the bytes that never
// change (identity, header type, subsystem IDs, interrupt pin).
cfg lost(const dword_map& full)
{
    dword_map kept;
    for (const int offset : {0x00, 0x08, 0x2C})
        if (full.count(offset))
            kept[offset] = full.at(offset);
    kept[0x0C] = full.count(0x0C) ? full.at(0x0C) & 0x00FF0000 : 0;
    kept[0x3C] = full.count(0x3C) ? full.at(0x3C) & 0x0000FF00 : 0;
    return config_of(kept);
}


// Behind the bridge: 03:00.0, 03:00.1, 03:05.0, 03:05.2 (no 03:05.1) and 03:1f.0.
json bridge_card(const cfg& bridge_config)
{
    return card_function(0, bridge_config,
                         {behind_function(0, 0, lost(dev_a)), behind_function(0, 1, lost(dev_b)),
                          behind_function(5, 0, lost(dev_a)), behind_function(5, 2, lost(dev_b)),
                          behind_function(31, 0, lost(dev_b))});
}

struct snapshot_file {
    int bus;
    int dev;
    int func;
    const dword_map* config;
};

std::string file_name(const snapshot_file& f)
{
    char name[32];
    std::snprintf(name, sizeof name, "B%XD%.2XF%d.pcg", f.bus, f.dev, f.func);
    return name;
}

const snapshot_file nic_files[] = {{2, 10, 0, &nic_f0}, {2, 10, 1, &nic_f1}};
const snapshot_file bridge_files[] = {
    {2, 10, 0, &bridge_f0}, {3, 0, 0, &dev_a}, {3, 0, 1, &dev_b}, {3, 5, 0, &dev_a}, {3, 31, 0, &dev_b}};

class tvkrccfg : public ::testing::Test {
protected:
    runner::scratch box;

    // Module 1 at 02:0a with power enable and slot power on.
    void use(std::vector<json> functions, const char* control = "0x50", std::vector<json> faults = {})
    {
        const json slot = card_of(std::move(functions));
        box.set_station({{"extenders", json::array({extender(2, 10, 1, slot, control)})}, {"faults", std::move(faults)}});
    }
    void write_files(const snapshot_file* begin, const snapshot_file* end, const std::string& skip = "")
    {
        for (const snapshot_file* f = begin; f != end; ++f)
            if (file_name(*f) != skip)
                box.write(file_name(*f), snapshot_text(f->bus, (f->dev * 8 + f->func) & 0xFF, dwords_of(*f->config)));
    }
    // A card function of the station as the last run left it.
    json function_now(int index) { return box.station()["extenders"][0]["card"]["functions"][index]; }
};

bool touches(const runner::result& r, const std::string& prefix) { return count_lines(r, prefix) != 0; }

// --- Early ends ---------------------------------------------------------------

struct early_case {
    const char* what;
    std::vector<std::string> args;
    std::vector<json> faults;
    std::string structure;  // MAdr1.ext; empty: none; "/": a directory; "|": a FIFO
    std::string out;        // after the banner
    int status;
};

TEST_F(tvkrccfg, early_ends_make_no_configuration_access)
{
    const std::vector<json> no_buffer = {{{"op", "alloc"}, {"tag", "name_buffer"}, {"nth", 1}, {"times", 1}}};
    const std::vector<json> no_second_buffer = {{{"op", "alloc"}, {"tag", "name_buffer"}, {"nth", 2}}};
    const std::string oom = "TVK-48R Initialization Error : TVK-48R: out of memory.\n";
    const early_case cases[] = {
        {"no argument", {}, {}, structure_line(1, 2, 10),
         "Error!  Please specify LPT Address!\nExample : tvkrccfg 0\n", 1},
        {"no first name buffer", {"1"}, no_buffer, structure_line(1, 2, 10), oom, 253},
        {"no second name buffer", {"1"}, no_second_buffer, structure_line(1, 2, 10), oom, 253},
        {"no memory comes before the argument", {}, no_buffer, "", oom, 253},
        {"no structure file", {"1"}, {}, "", "TVK48R Initialization Error : Can't Open File!\n", 2},
        {"a directory for the structure file", {"1"}, {}, "/",
         "TVK48R Initialization Error : Can't Open File!\n", 2},
        {"a FIFO for the structure file", {"1"}, {}, "|", "TVK48R Initialization Error : Can't Open File!\n", 2},
        {"structure file without the function count", {"1"}, {}, "1 0x01 0x02 0x0A 0x00\r\n",
         "TVK48R Initialization Error : Bad Structure File!\n", 2},
        {"empty structure file", {"1"}, {}, "\r\n", "TVK48R Initialization Error : Bad Structure File!\n", 2},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.what);
        use({card_function(0, lost(nic_f0))}, "0x50", c.faults);
        std::filesystem::remove_all(box.dir() / "MAdr1.ext");
        if (c.structure == "/" || c.structure == "|") {
            ASSERT_TRUE(put_not_a_file(box.dir() / "MAdr1.ext", c.structure == "/" ? not_a_file::directory : not_a_file::fifo));
        } else if (!c.structure.empty()) {
            box.write("MAdr1.ext", c.structure);
        }
        write_files(std::begin(nic_files), std::end(nic_files));
        // Past the argument test the name buffers are given back on every
        // end (a sanitized build checks).
        const bool buffers_freed = c.status == 2;
        const runner::result r =
            box.run("tvkrccfg", c.args, {{"ASAN_OPTIONS", buffers_freed ? "detect_leaks=1" : "detect_leaks=0"}});
        EXPECT_EQ(r.out, banner + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(any_config_access(r));
    }
}

TEST_F(tvkrccfg, module_address_names_the_structure_file)
{
    // The fields after the function count are not needed.
    const std::string lines_written[] = {structure_line(1, 2, 10), "1 1 2 a 0 1"};
    const std::pair<const char*, const char*> cases[] = {
        {"1", "MAdr1.ext"}, {"17", "MAdr11.ext"}, {"256", "MAdr0.ext"}, {"card", "MAdr0.ext"}};
    use({card_function(0, lost(nic_f0))});
    write_files(std::begin(nic_files), std::end(nic_files));
    for (const auto& [arg, name] : cases) {
        SCOPED_TRACE(arg);
        box.write(name, lines_written[arg[0] == 'c']);
        const runner::result r = box.run("tvkrccfg", {arg, "ignored"});
        EXPECT_EQ(r.out, banner + copy_back + card_ok);
        EXPECT_EQ(r.status, 0);
        std::filesystem::remove(box.dir() / name);
    }
}

// --- The card's functions ---------------------------------------------------------

TEST_F(tvkrccfg, single_function_card_gets_its_configuration_back)
{
    use({card_function(0, lost(nic_f0)), card_function(1, lost(nic_f1))});
    box.write("MAdr1.ext", structure_line(1, 2, 10, 1));
    write_files(std::begin(nic_files), std::end(nic_files));
    const std::string before = box.read("B2D0AF0.pcg");
    const runner::result r = box.run("tvkrccfg", {"1"});
    EXPECT_EQ(r.out, banner + copy_back + card_ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(touches(r, "02:0a.1")) << "function count 1: function 1 is not looked at";
    EXPECT_FALSE(touches(r, "port ")) << "no register tunnel access";
    EXPECT_EQ(count_lines(r, "cfg wr 4 02:0a.0"), 16u) << "the header: 15 dwords and the closing command write";
    const json f0 = function_now(0);
    EXPECT_EQ(config_dword(f0, 0x04), 0x0007u) << "command as saved, status half 0";
    EXPECT_EQ(config_dword(f0, 0x10), 0xFEB00000u);
    EXPECT_EQ(config_dword(f0, 0x0C), 0x00800010u);
    EXPECT_EQ(config_dword(f0, 0x3C), 0x0000010Bu);
    EXPECT_EQ(config_dword(function_now(1), 0x10), 0u);
    EXPECT_EQ(box.read("B2D0AF0.pcg"), before);
}

struct count_case {
    int func_count;
    std::vector<int> answering;
    std::vector<int> written;  // in order
    std::vector<int> not_read;
};

TEST_F(tvkrccfg, function_count_decides_which_functions_are_looked_at)
{
    const dword_map* configs[8] = {&nic_f0, &nic_f1, &nic_f1, &nic_f1, &nic_f1, &nic_f1, &nic_f1, &nic_f1};
    const count_case cases[] = {
        {2, {0, 1}, {0, 1}, {}},
        {0, {0, 3}, {0, 3}, {}},
        {8, {1, 7}, {1, 7}, {}},
        {1, {0, 1}, {0}, {1, 2, 3, 4, 5, 6, 7}},
        {1, {1}, {}, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE("function count " + std::to_string(c.func_count));
        json functions = json::array();
        for (const int f : c.answering) {
            functions.push_back(card_function(f, lost(*configs[f])));
            const snapshot_file file{2, 10, f, configs[f]};
            write_files(&file, &file + 1);
        }
        use(functions);
        box.write("MAdr1.ext", structure_line(1, 2, 10, c.func_count));
        const runner::result r = box.run("tvkrccfg", {"1"});
        std::string expected = banner;
        for (std::size_t k = 0; k < c.written.size(); ++k)
            expected += copy_back + card_ok;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, 0);
        for (const int f : c.not_read)
            EXPECT_FALSE(touches(r, "02:0a." + std::to_string(f))) << f;
        for (int f = 0; f < 8; ++f) {
            const bool written = std::find(c.written.begin(), c.written.end(), f) != c.written.end();
            EXPECT_EQ(touches(r, "cfg wr 4 02:0a." + std::to_string(f)), written) << f;
        }
    }
}

TEST_F(tvkrccfg, unpowered_slot_writes_nothing_back)
{
    use({card_function(0, lost(nic_f0)), card_function(1, lost(nic_f1))}, "0x10");
    box.write("MAdr1.ext", structure_line(1, 2, 10, 2));
    write_files(std::begin(nic_files), std::end(nic_files));
    const runner::result r = box.run("tvkrccfg", {"1"});
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_lines(r, "cfg wr"), 0u);
}

TEST_F(tvkrccfg, function_without_snapshot_file_ends_the_loop)
{
    use({card_function(0, lost(nic_f0)), card_function(1, lost(nic_f1))});
    box.write("MAdr1.ext", structure_line(1, 2, 10, 2));
    write_files(std::begin(nic_files), std::end(nic_files), "B2D0AF0.pcg");
    const runner::result r = box.run("tvkrccfg", {"1"});
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.status, 9);
    EXPECT_FALSE(touches(r, "02:0a.1"));
    EXPECT_EQ(count_lines(r, "cfg wr"), 0u);
}

TEST_F(tvkrccfg, snapshot_that_is_no_regular_file_ends_the_loop)
{
    use({card_function(0, lost(nic_f0)), card_function(1, lost(nic_f1))});
    box.write("MAdr1.ext", structure_line(1, 2, 10, 2));
    write_files(std::begin(nic_files), std::end(nic_files), "B2D0AF1.pcg");
    for (const not_a_file kind : not_files) {
        SCOPED_TRACE(describe(kind));
        std::filesystem::remove_all(box.dir() / "B2D0AF1.pcg");
        ASSERT_TRUE(put_not_a_file(box.dir() / "B2D0AF1.pcg", kind));
        const runner::result r = box.run("tvkrccfg", {"1"});
        EXPECT_EQ(r.out, banner + copy_back + card_ok);
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(touches(r, "cfg wr 4 02:0a.1"));
        EXPECT_EQ(config_dword(function_now(0), 0x10), 0xFEB00000u) << "the station is written back";
    }
}

// A presence or class read that fails tells nothing about the function: it
// is not written back and the run fails.
TEST_F(tvkrccfg, failed_presence_or_class_read_leaves_the_card_unrestored)
{
    auto read_fault = [](int fn, const char* offset) {
        return json{{"op", "read"}, {"bus", 2}, {"dev", 10}, {"fn", fn}, {"offset", offset}, {"status", "0x87"},
                    {"times", 1}};
    };
    const struct {
        const char* what;
        json fault;
        std::string out;  // after the banner
        bool f1_written;
    } cases[] = {
        {"presence of function 0", read_fault(0, "0x00"), "", false},
        {"class of function 0", read_fault(0, "0x08"), "", false},
        {"presence of function 1", read_fault(1, "0x00"), copy_back + card_ok, false},
        {"class of function 1", read_fault(1, "0x08"), copy_back + card_ok, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use({card_function(0, lost(nic_f0)), card_function(1, lost(nic_f1))}, "0x50", {c.fault});
        box.write("MAdr1.ext", structure_line(1, 2, 10, 2));
        write_files(std::begin(nic_files), std::end(nic_files));
        const runner::result r = box.run("tvkrccfg", {"1"});
        EXPECT_EQ(r.out, banner + c.out);
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(touches(r, "cfg wr 4 02:0a.0"), !c.out.empty());
        EXPECT_FALSE(touches(r, "cfg wr 4 02:0a.1"));
    }
}

TEST_F(tvkrccfg, mismatches_are_counted_and_the_loop_goes_on)
{
    // BAR0 and the interrupt line of function 0 ignore writes.
    json f0 = card_function(0, lost(nic_f0));
    f0["readonly"] = {"0x10-0x13", "0x3c"};
    use({f0, card_function(1, lost(nic_f1))});
    box.write("MAdr1.ext", structure_line(1, 2, 10, 2));
    write_files(std::begin(nic_files), std::end(nic_files));
    const runner::result r = box.run("tvkrccfg", {"1"});
    EXPECT_EQ(r.out, banner + copy_back +
                         "Error Pos[0x04] CFG[0xFEB00000] RB[0x00000000]\n"
                         "Error Pos[0x0F] CFG[0x0000010B] RB[0x00000100]\n"
                         "TVK48R Copy CFG Back Error!  status = 2\n" +
                         copy_back + card_ok);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(config_dword(function_now(1), 0x10), 0xFEA00000u);
}

// --- A bridge card --------------------------------------------------------------

TEST_F(tvkrccfg, bridge_first_then_the_devices_behind_it)
{
    use({bridge_card(lost(bridge_f0))});
    box.write("MAdr1.ext", structure_line(1, 2, 10, 1));
    write_files(std::begin(bridge_files), std::end(bridge_files));
    const runner::result r = box.run("tvkrccfg", {"1"});
    EXPECT_EQ(r.out, banner + copy_back +                                   //
                         copy_back + "B[03] D[00] F[0] Copy CFG Back Successful!\n" +  //
                         copy_back + "B[03] D[00] F[1] Copy CFG Back Successful!\n" +  //
                         copy_back + "B[03] D[05] F[0] Copy CFG Back Successful!\n" +  //
                         copy_back + "B[03] D[1F] F[0] Copy CFG Back Successful!\n" +  //
                         card_ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(touches(r, "03:05.2")) << "a device ends at its first function that does not answer";
    EXPECT_EQ(count_lines(r, "cfg wr 4 02:0a.0"), 64u) << "the bridge: 63 dwords and the closing command write";
    for (const char* behind : {"03:00.0", "03:00.1", "03:05.0", "03:1f.0"})
        EXPECT_EQ(count_lines(r, std::string("cfg wr 4 ") + behind), 16u) << behind;

    const json bridge = function_now(0);
    EXPECT_EQ(config_dword(bridge, 0x18), 0x00030302u);
    EXPECT_EQ(config_dword(bridge, 0x1C), 0x0000F1F0u);
    EXPECT_EQ(config_dword(bridge["behind"][0], 0x10), 0x0000D001u);
    EXPECT_EQ(config_dword(bridge["behind"][1], 0x14), 0xFD000000u);
    EXPECT_EQ(config_dword(bridge["behind"][4], 0x04), 0x00000002u);
    EXPECT_EQ(config_dword(bridge["behind"][3], 0x14), 0u);
}

struct bridge_failure {
    const char* what;
    std::string missing;     // snapshot file left out
    bool bridge_configured;  // the bridge kept its bus numbers
    const char* readonly_behind;
    std::string out;  // after the banner
    std::vector<json> faults = {};
};

TEST_F(tvkrccfg, failures_behind_and_at_the_bridge)
{
    // Function 1 of the card is a plain function: whether it is looked at
    // shows whether the function loop went on.
    const bridge_failure cases[] = {
        {"a device behind without its snapshot file", "B3D00F0.pcg", false, nullptr,
         copy_back + copy_back + "B[03] D[05] F[0] Copy CFG Back Successful!\n" + copy_back +
             "B[03] D[1F] F[0] Copy CFG Back Successful!\n" + card_ok + copy_back + card_ok},
        {"a mismatch behind", "", false, "0x14-0x17",
         copy_back + copy_back + "B[03] D[00] F[0] Copy CFG Back Successful!\n" + copy_back +
             "Error Pos[0x05] CFG[0xFD000000] RB[0x00000000]\n"
             "B[03] D[00] F[1] Copy CFG Back Error!  status = 1\n" +
             copy_back + "B[03] D[05] F[0] Copy CFG Back Successful!\n" + copy_back +
             "Error Pos[0x05] CFG[0xFD000000] RB[0x00000000]\n"
             "B[03] D[1F] F[0] Copy CFG Back Error!  status = 1\n" +
             card_ok + copy_back + card_ok},
        {"the bridge's own file missing, bus numbers kept", "B2D0AF0.pcg", true, nullptr,
         copy_back + "B[03] D[00] F[0] Copy CFG Back Successful!\n" + copy_back +
             "B[03] D[00] F[1] Copy CFG Back Successful!\n" + copy_back +
             "B[03] D[05] F[0] Copy CFG Back Successful!\n" + copy_back +
             "B[03] D[1F] F[0] Copy CFG Back Successful!\n"},
        {"the bridge's own file missing, bus numbers lost", "B2D0AF0.pcg", false, nullptr, ""},
        {"the secondary bus number cannot be read", "", false, nullptr, copy_back + card_ok + copy_back + card_ok,
         {{{"op", "read"}, {"bus", 2}, {"dev", 10}, {"fn", 0}, {"offset", "0x19"}, {"width", 1}, {"status", "0x87"}}}},
        {"a presence read behind fails", "", false, nullptr,
         copy_back + copy_back + "B[03] D[05] F[0] Copy CFG Back Successful!\n" + copy_back +
             "B[03] D[1F] F[0] Copy CFG Back Successful!\n" + card_ok + copy_back + card_ok,
         {{{"op", "read"}, {"bus", 3}, {"dev", 0}, {"fn", 0}, {"offset", "0x00"}, {"status", "0x87"}}}},
    };
    for (const bridge_failure& c : cases) {
        SCOPED_TRACE(c.what);
        json card = bridge_card(c.bridge_configured ? config_of(bridge_f0) : lost(bridge_f0));
        if (c.readonly_behind)
            for (json& b : card["behind"])
                b["readonly"] = json::array({c.readonly_behind});
        use({card, card_function(1, lost(nic_f1))}, "0x50", c.faults);
        box.write("MAdr1.ext", structure_line(1, 2, 10, 2));
        for (const snapshot_file& f : bridge_files)
            std::filesystem::remove(box.dir() / file_name(f));
        write_files(std::begin(bridge_files), std::end(bridge_files), c.missing);
        write_files(std::begin(nic_files) + 1, std::end(nic_files));
        const runner::result r = box.run("tvkrccfg", {"1"});
        EXPECT_EQ(r.out, banner + c.out);
        EXPECT_EQ(r.status, 9);
        EXPECT_FALSE(touches(r, " 00:")) << "nothing on bus 0 is looked at";
        if (c.out.find("B[03]") == std::string::npos) {
            EXPECT_FALSE(touches(r, " 03:")) << "no walk";
        }
    }
}

// The card's function is a PCI-to-PCI bridge by its base class and
// sub-class alone; its bus behind is walked only when it lies above the
// bridge's own bus.
TEST_F(tvkrccfg, bridge_test_and_walk_guard)
{
    const std::string walked = copy_back +                                                 //
                               copy_back + "B[03] D[00] F[0] Copy CFG Back Successful!\n" +  //
                               copy_back + "B[03] D[00] F[1] Copy CFG Back Successful!\n" +  //
                               copy_back + "B[03] D[05] F[0] Copy CFG Back Successful!\n" +  //
                               copy_back + "B[03] D[1F] F[0] Copy CFG Back Successful!\n" + card_ok;
    const struct {
        const char* what;
        std::uint32_t class_dword;
        std::uint32_t bus_numbers;  // dword 6 as saved
        std::string out;            // after the banner
        int status;
        std::size_t own_writes;     // to 02:0a.0
    } cases[] = {
        {"subtractive-decode bridge", 0x06040100, 0x00030302, walked, 0, 64},
        {"CardBus bridge", 0x06070000, 0x00030302, copy_back + card_ok, 0, 16},
        {"secondary bus equal to its own", 0x06040001, 0x00020202, copy_back + card_ok, 9, 64},
        {"secondary bus below its own", 0x06040001, 0x00010102, copy_back + card_ok, 9, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dword_map bridge = bridge_f0;
        bridge[0x08] = c.class_dword;
        bridge[0x18] = c.bus_numbers;
        const snapshot_file own{2, 10, 0, &bridge};
        for (const snapshot_file& f : bridge_files)
            std::filesystem::remove(box.dir() / file_name(f));
        write_files(std::begin(bridge_files) + 1, std::end(bridge_files));
        write_files(&own, &own + 1);
        use({c.bus_numbers == 0x00030302 ? bridge_card(lost(bridge)) : card_function(0, lost(bridge))});
        box.write("MAdr1.ext", structure_line(1, 2, 10, 1));
        const runner::result r = box.run("tvkrccfg", {"1"});
        EXPECT_EQ(r.out, banner + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(count_lines(r, "cfg wr 4 02:0a.0"), c.own_writes);
        if (c.out.find("B[03]") == std::string::npos) {
            for (const trace_lines::access& a : trace_lines::config_accesses(r.trace))
                EXPECT_EQ(a.slot(), "02:0a.0") << "no walk";
        }
    }
}

}  // namespace
