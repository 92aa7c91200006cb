#include "sim_bios.h"

bios_on::bios_on(platform::backend& b)
{
    if (platform::active() != &b)
        platform::install(&b);
}

platform::bios_read raw_bios_read(platform::backend& b, int width, std::uint8_t bus, std::uint8_t devfn,
                                  std::uint8_t where)
{
    const platform::cfg_value v = b.config_read(width, bus, devfn, where);
    switch (v.result) {
    case platform::access::done: return {0, false, v.value};
    case platform::access::no_function: return {0, false, platform::width_mask(width)};
    case platform::access::failed: break;
    }
    return {platform::bad_register_number, true, 0};
}
