// The hardware backend as the libraries see it, through the platform layer's
// PCI BIOS and mechanism #1, on fake sysfs trees built from real machines'
// dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_sysfs.h"
#include "host.h"
#include "platform.h"
#include "platform_backend.h"

namespace {

const std::string dumps = TVK48R_LSPCI_DIR;

constexpr std::uint8_t devfn(int dev, int fn = 0) { return static_cast<std::uint8_t>(dev << 3 | fn); }

// The hardware backend on a fake tree, installed as the active backend.
class on_tree : public testing::Test {
protected:
    void use(const std::string& dump)
    {
        tree_ = std::make_unique<fake::sysfs>(dumps + "/" + dump);
        ::setenv(host::params_variable, tree_->params().c_str(), 1);
        std::string error;
        backend_ = host::open_hardware("linux-sysfs", error);
        ::unsetenv(host::params_variable);
        ASSERT_TRUE(backend_) << error;
        platform::install(backend_.get());
    }
    void TearDown() override { platform::install(nullptr); }

    const fake::sysfs& tree() const { return *tree_; }

private:
    std::unique_ptr<fake::sysfs> tree_;
    std::unique_ptr<platform::backend> backend_;
};

TEST_F(on_tree, bios_reads_give_the_bytes_all_ones_where_absent_and_fail_past_a_short_file)
{
    use("lkml-2006-dell-optiplex-gx1-440bx.txt");
    const sim::function_node& host_bridge = tree().functions().front();
    tree().write_config(0, 0, 0, std::string(host_bridge.config.begin(), host_bridge.config.begin() + 64));

    platform::bios_read r = platform::cfg_read(4, 0, devfn(0), 0x00);
    EXPECT_EQ(r.ah, 0);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.value, std::uint32_t{host_bridge.config[0]} | host_bridge.config[1] << 8 |
                           host_bridge.config[2] << 16 | static_cast<std::uint32_t>(host_bridge.config[3]) << 24);

    r = platform::cfg_read(2, 0, devfn(9), 0x00);  // no function there
    EXPECT_EQ(r.ah, 0);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.value, 0xFFFFu);
    EXPECT_EQ(platform::cfg_write(4, 0, devfn(9), 0x38, 3).ah, 0);
    EXPECT_FALSE(std::filesystem::exists(tree().config(0, 9, 0).parent_path()));

    r = platform::cfg_read(1, 0, devfn(0), 0x40);  // past the 64 bytes
    EXPECT_EQ(r.ah, platform::bad_register_number);
    EXPECT_TRUE(r.carry);
    r = platform::cfg_read(4, 0, devfn(0), 0x3A);  // misaligned
    EXPECT_EQ(r.ah, platform::bad_register_number);
    EXPECT_TRUE(r.carry);
}

// Version 1.21's slot-power command: the address dword at 0xCF8, then the
// data at 0xCFC, land in the function's config file.
TEST_F(on_tree, mechanism1_ports_reach_the_config_files)
{
    use("pciutils-tree-fujitsu-p8010.txt");
    const std::string before = tree().read_config(0x1c, 3, 0);
    const std::uint32_t address = platform::config_enable_bit | 0x1c << 16 | devfn(3) << 8 | 0x38;

    platform::port_out32(platform::config_address_port, address | 3);  // bits 1:0 do not count
    platform::port_out32(platform::config_data_port, 0xC0);
    std::string expected = before;
    expected.replace(0x38, 4, std::string("\xC0\x00\x00\x00", 4));
    EXPECT_EQ(tree().read_config(0x1c, 3, 0), expected);
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xC0u);

    // Without the enable bit the data port reaches nothing.
    platform::port_out32(platform::config_address_port, address & ~platform::config_enable_bit);
    platform::port_out32(platform::config_data_port, 0x12345678);
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xFFFFFFFFu);
    EXPECT_EQ(tree().read_config(0x1c, 3, 0), expected);

    // Where no function answers, all ones.
    platform::port_out32(platform::config_address_port, platform::config_enable_bit | 0x1c << 16 | devfn(7) << 8);
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xFFFFFFFFu);
}

TEST_F(on_tree, finds_count_over_the_scan_in_bus_devfn_order)
{
    use("pciutils-tree-asus-p6t6.txt");
    struct find_case {
        std::uint16_t index;
        std::uint8_t ah, bus, devfn;
    };
    for (const find_case& c : {find_case{0, 0, 2, devfn(0)}, find_case{1, 0, 3, devfn(0)},
                               find_case{2, 0, 3, devfn(2)}, find_case{3, platform::device_not_found, 0, 0}}) {
        SCOPED_TRACE(c.index);
        const platform::bios_find f = platform::find_device(0x10de, 0x05b1, c.index);
        EXPECT_EQ(f.ah, c.ah);
        if (c.ah == 0) {
            EXPECT_EQ((std::pair{f.bus, f.devfn}), (std::pair{c.bus, c.devfn}));
        }
    }
    for (const find_case& c : {find_case{0, 0, 0, devfn(1)}, find_case{4, 0, 0, devfn(28, 1)},
                               find_case{8, 0, 3, devfn(2)}, find_case{9, platform::device_not_found, 0, 0}}) {
        SCOPED_TRACE(c.index);
        const platform::bios_find f = platform::find_class(0x060400, c.index);
        EXPECT_EQ(f.ah, c.ah);
        if (c.ah == 0) {
            EXPECT_EQ((std::pair{f.bus, f.devfn}), (std::pair{c.bus, c.devfn}));
        }
    }
}

// Present, mechanism #1, version 2.10 (the platform layer's defaults), and
// the last bus that the backend sees.
TEST_F(on_tree, installation_check_reports_the_last_bus_behind_the_bridges)
{
    use("pciutils-tree-fujitsu-p8010.txt");
    const platform::bios_present p = platform::present();
    EXPECT_FALSE(p.carry);
    EXPECT_EQ(p.ah, 0);
    EXPECT_EQ(p.cl, 0x20);  // the CardBus bridge's subordinate bus, past the last bus with a function
}

}  // namespace
