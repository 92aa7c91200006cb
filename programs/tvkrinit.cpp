// tvkrinit: find every extender, save the configuration space of its card
// under test (and, behind a PCI-to-PCI bridge card, of the functions on the
// bridge's secondary bus) into snapshot files, switch power enable on and the
// slot power off, and write the extender's structure file.
#include <cstdio>

#include <pci>

#include "pci_cfg.h"
#include "platform.h"
#include "replace_file.h"
#include "structfile.h"

namespace {

constexpr int name_size = 64;

// Saves one function into "B<bus>D<dev>F<fn>.pcg" and reports the outcome.
void save_function(pci_dev* d, int bus, int dev, int fn, char* cfgfile)
{
    std::snprintf(cfgfile, name_size, "B%.1XD%.2XF%.1X.pcg", unsigned(bus), unsigned(dev), unsigned(fn));
    const int status = StorePCICFGtoFileEx(d, cfgfile);
    if (status == 0)
        std::printf("Storing PCI Configuration B[%.2X] D[%.2X] F[%.1X] Register Successful!\n", unsigned(bus),
                    unsigned(dev), unsigned(fn));
    else
        std::printf("Storing PCI Configuration B[%.2X] D[%.2X] F[%.1X] Register Error! status = [%d]\n",
                    unsigned(bus), unsigned(dev), unsigned(fn), status);
}

// Saves the functions that the scan listed on the bus directly behind the
// bridge card, by ascending device and function; a device ends at its first
// function not listed.  A secondary bus that is not above the card's own bus
// is one the bridge does not forward (its bus numbers were never set): it
// is not walked.
void save_behind(const pci_dev& bridge, int card_bus, char* cfgfile)
{
    std::fputs("The Device on TVKK48R is PCI-to-PCI Bridge!\n", stdout);
    if (!bridge.cfg)
        return;
    const int secondary = bridge.cfg->type.bridge.secondary_bus;
    if (secondary <= card_bus)
        return;
    for (int devno = 0; devno < 32; ++devno) {
        for (int funcno = 0; funcno < 8; ++funcno) {
            pci_dev* pdev = pci_find_slot(static_cast<unsigned>(secondary), static_cast<unsigned>(devno * 8 + funcno));
            if (!pdev)
                break;
            save_function(pdev, secondary, devno, funcno, cfgfile);
        }
    }
}

}  // namespace

int main()
{
    platform::start();
    // The snapshot and structure files (and the station's write-back) are
    // synced together and put in place when the run ends.
    fileio::defer_commits();
    const int result = tvk48r_init();
    if (result != 0) {
        tvk48r_exit();
        std::printf("TVK48R Init ERROR! [%d]\n", result);
        return 1;
    }
    companypagerev(11);
    std::printf("TVK48R Found [%d] \n", korvel_count);

    char cfgfile[name_size];
    char filename[name_size];
    for (int position = 1; position <= korvel_count; ++position) {
        korvel_unit* curr = tvk48r_gethandle(static_cast<u8>(position));
        if (!curr)
            continue;
        for (int funcno = 0; funcno < 8; ++funcno)
            if (curr->dev_func[funcno])
                save_function(curr->dev_func[funcno], curr->bus, curr->dev, funcno, cfgfile);
        if (curr->dev_func[0] && cfg::is_pci_bridge(curr->dev_func[0]->class_code))
            save_behind(*curr->dev_func[0], curr->bus, cfgfile);

        tvk48r_spwrmode(curr, 1);
        tvk48r_spwr(curr, 0);

        structfile_name(filename, name_size, curr->lpt_addr);
        const int status = tvk48r_savestructure(filename, curr);
        if (status == 0)
            std::fputs("Storing Ext Structure Successful!\n", stdout);
        else
            std::printf("Storing Ext Structure Error! status = [%d]\n", status);
    }
    tvk48r_exit();
    return 0;
}
