// Discovery: the device list of the bus scan walked slot by slot, each slot
// probed once through the register tunnel, and an extender record for every
// extender that answers.
#include <cstdio>

#include <pci>

#include "korvel_private.h"
#include "pci_cfg.h"
#include "platform.h"
#include "tunnel_regs.h"

namespace {

struct slot {
    u8 bus = 0;
    u8 dev = 0;
    bool operator==(const slot&) const = default;
};

slot slot_of(const pci_dev* d) { return {d->bus->number, static_cast<u8>((d->devfn >> 3) & 0x1F)}; }

// Version 1.20 passes over the bridge devices (base class 06h) that a move
// along the list steps to.
pci_dev* past_bridges(pci_dev* d)
{
    if constexpr (libversion::discovery_skips_bridges)
        while (d && cfg::base_class_of(d->class_code) == cfg::base_class_bridge)
            d = d->next;
    return d;
}

// The first read must give 0; then write 3 and read back: bit 0 set means
// an extender.  A failed read-back gives 0, the absent value keeps bit 0 set.
enum class probe { nothing, no_extender, extender };

probe probe_slot(u8 bus, u8 dev)
{
    u32 rval = 0;
    if (tvk48r_readreg_ex(bus, dev, tunnel::control_reg, &rval) != 0)
        return probe::nothing;
    tvk48r_writereg_ex(bus, dev, tunnel::control_reg, tunnel::go_led_on);
    tvk48r_readreg_ex(bus, dev, tunnel::control_reg, &rval);
    return (rval & tunnel::go_led_bit) ? probe::extender : probe::no_extender;
}

// Register reads whose results are not checked: a failed read gives 0.
u32 register_answer(u8 bus, u8 dev, int reg)
{
    u32 rval = 0;
    tvk48r_readreg_ex(bus, dev, reg, &rval);
    return rval;
}

// A record for the extender at `bus`/`dev`, holding the device records of
// the card's functions; none when memory is exhausted.
korvel_unit* make_record(u8 bus, u8 dev)
{
    auto* rec = static_cast<korvel_unit*>(platform::alloc(sizeof(korvel_unit), platform::tag::korvel_unit));
    if (!rec) {
        std::fputs("korvel: out of memory.\n", stdout);
        return nullptr;
    }
    *rec = {};
    rec->bus = bus;
    rec->dev = dev;
    for (unsigned fn = 0; fn < 8; ++fn) {
        rec->dev_func[fn] = pci_find_slot(bus, dev * 8u + fn);
        if (rec->dev_func[fn])
            ++rec->func_count;
    }
    if (rec->func_count > 1)
        rec->is_multi = 1;
    const u8 module_address =
        static_cast<u8>((register_answer(bus, dev, tunnel::module_reg) >> tunnel::module_address_shift) & 3);
    std::printf("\nTVK48R[%.2X] Found at Bus[0x%.2X] Dev[0x%.2X] \n", module_address, bus, dev);
    rec->lpt_addr = module_address;
    rec->card_status = (register_answer(bus, dev, tunnel::status_reg) & tunnel::empty_slot_bit) ? 0 : 1;
    rec->pwr_enable = (register_answer(bus, dev, tunnel::control_reg) & tunnel::power_enable_bit) ? 1 : 0;
    return rec;
}

}  // namespace

int tvk48r_scan()
{
    slot previous{};
    korvel_root.next = nullptr;
    korvel_unit* last = &korvel_root;

    pci_init();
    pci_dev* entry = past_bridges(pci_devices);
    while (entry) {
        while (entry && slot_of(entry) == previous)
            entry = entry->next;
        if (!entry)
            return 0;

        const slot here = slot_of(entry);
        const auto [bus, dev] = here;
        const probe found = probe_slot(bus, dev);
        if (found == probe::extender) {
            korvel_unit* rec = make_record(bus, dev);
            if (!rec)
                return -1;
            last->next = rec;
            last = rec;
            ++korvel_count;
        }
        if (found != probe::nothing)
            tvk48r_writereg_ex(bus, dev, tunnel::control_reg, tunnel::go_led_off);

        previous = here;
        entry = past_bridges(entry->next);
    }
    return 0;
}

int tvk48r_init()
{
    if (korvel_initlized) {
        std::fputs("Korvel Had Been Initialized!\n", stdout);
        return -2;
    }
    korvel_root = {};
    const int scanned = tvk48r_scan();
    korvel_initlized = 1;
    return korvel_count == 0 ? -3 : scanned;
}
