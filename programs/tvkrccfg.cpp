// tvkrccfg: write the saved snapshot files back into the card of one
// extender once its slot is powered again (and, behind a PCI-to-PCI bridge
// function, into the functions on its secondary bus), each checked by
// reading it back.
#include <cstdio>

#include <pci>

#include "frame.h"
#include "pci_cfg.h"
#include "platform.h"
#include "structfile.h"

namespace {

constexpr int name_size = frame::name_buffer_size;
constexpr u32 absent = 0xFFFFFFFF;
constexpr int exit_failed = 9;
// No slot to work on: the structure file is missing or lacks its fields.
constexpr int exit_no_structure = 2;

// Reads the dword at `where` of a function; false when the read fails.  A
// read that fails tells nothing about the function (neither "not answering"
// nor "no bridge"), so the function is not written back and the run fails.
bool read_dword(int bus, int devfn, u8 where, u32& rval)
{
    return pcibios_read_config_dword(bus, devfn, where, &rval) == 0;
}

void snapshot_name(char* buf, int bus, int dev, int fn) { std::snprintf(buf, name_size, "B%.1XD%.2XF%.1d.pcg", bus, dev, fn); }

int devfn_of(int dev, int fn) { return (dev * 8 + fn) & 0xFF; }

// Writes back every function that answers on the secondary bus of the bridge
// at bus/devfn, by ascending device and function; a device ends at its first
// function that does not answer, whose presence read fails or whose
// write-back wrote nothing (the last two fail the run).  A
// secondary bus that cannot be read, or is not above the bridge's own bus
// (the bridge has lost its bus numbers), forwards nothing: there is no walk,
// and the functions behind it count as not written back.
void walk_behind(int bus, int devfn, char* cfgfile, int& rvalue)
{
    u8 bdge_bus = 0;
    if (pcibios_read_config_byte(bus, devfn, cfg::secondary_bus, &bdge_bus) != 0 || bdge_bus <= bus) {
        rvalue = exit_failed;
        return;
    }
    for (int bdge_dev = 0; bdge_dev < 32; ++bdge_dev) {
        for (int bdge_func = 0; bdge_func < 8; ++bdge_func) {
            u32 rval = 0;
            if (!read_dword(bdge_bus, devfn_of(bdge_dev, bdge_func), cfg::vendor_id, rval)) {
                rvalue = exit_failed;
                break;
            }
            if (rval == absent)
                break;
            snapshot_name(cfgfile, bdge_bus, bdge_dev, bdge_func);
            const int result = CopyPCICFGfromFile(cfgfile, 0);
            if (result == -1) {
                rvalue = exit_failed;
                break;
            }
            if (result == 0) {
                std::printf("B[%.2X] D[%.2X] F[%.1X] Copy CFG Back Successful!\n", unsigned{bdge_bus},
                            unsigned(bdge_dev), unsigned(bdge_func));
            } else {
                std::printf("B[%.2X] D[%.2X] F[%.1X] Copy CFG Back Error!  status = %d\n", unsigned{bdge_bus},
                            unsigned(bdge_dev), unsigned(bdge_func), result);
                rvalue = exit_failed;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    platform::start();
    int rvalue = 0;
    frame::banner();

    char* cfgfile = static_cast<char*>(platform::alloc(name_size, platform::tag::name_buffer));
    char* fname = cfgfile ? static_cast<char*>(platform::alloc(name_size, platform::tag::name_buffer)) : nullptr;
    if (!cfgfile || !fname) {
        std::fputs("TVK-48R Initialization Error : TVK-48R: out of memory.\n", stdout);
        return frame::no_memory_status;
    }
    if (argc <= 1) {
        std::fputs("Error!  Please specify LPT Address!\n", stdout);
        std::fputs("Example : tvkrccfg 0\n", stdout);
        return 1;
    }
    const u8 devaddr = static_cast<u8>(frame::decimal_argument(argv[1]));
    structfile_name(fname, name_size, devaddr);

    structfile_fields fields{};
    const structfile_status read = structfile_read(fname, fields, structfile_count_fields);
    if (read != structfile_status::ok) {
        std::fputs(read == structfile_status::not_opened ? "TVK48R Initialization Error : Can't Open File!\n"
                                                         : "TVK48R Initialization Error : Bad Structure File!\n",
                   stdout);
        platform::release(cfgfile);
        platform::release(fname);
        return exit_no_structure;
    }
    const int bus = fields.bus;
    const int devno = fields.dev;
    const int func_count = fields.func_count;

    // Function count 1: function 0 alone; any other count: all eight.
    const int functions = func_count == 1 ? 1 : 8;
    for (int j = 0; j < functions; ++j) {
        const int devfn = devfn_of(devno, j);
        u32 rval = 0;
        if (!read_dword(bus, devfn, cfg::vendor_id, rval)) {
            rvalue = exit_failed;
            break;
        }
        if (rval == absent)
            continue;
        snapshot_name(cfgfile, bus, devno, j);
        if (!read_dword(bus, devfn, cfg::class_rev, rval)) {
            rvalue = exit_failed;
            break;
        }
        int status = 0;
        if (cfg::is_pci_bridge(cfg::class_of(rval))) {
            // The bridge's own write-back restores its bus numbers.
            status = CopyPCICFGfromFile(cfgfile, 1);
            walk_behind(bus, devfn, cfgfile, rvalue);
        } else {
            status = CopyPCICFGfromFile(cfgfile, 0);
        }
        if (status == -1) {
            rvalue = exit_failed;
            break;
        }
        if (status == 0) {
            std::fputs("TVK48R Copy CFG Back Successful!\n", stdout);
        } else {
            rvalue = exit_failed;
            std::printf("TVK48R Copy CFG Back Error!  status = %d\n", status);
        }
    }

    platform::release(cfgfile);
    platform::release(fname);
    return rvalue;
}
