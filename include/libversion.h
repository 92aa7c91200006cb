// Library version of the build variant.  The PCI bus layer and the extender
// library are built twice from one source tree, as version 1.21 and as
// version 1.20; TVK48R_LIB_VERSION (121 or 120) selects the variant and
// every difference between the two is derived here.
#ifndef TVK48R_LIBVERSION_H
#define TVK48R_LIBVERSION_H

#if defined(TVK48R_LIB_VERSION)
#if TVK48R_LIB_VERSION != 121 && TVK48R_LIB_VERSION != 120
#error "TVK48R_LIB_VERSION must be 121 or 120"
#endif

// Version 1.21 alone has the direct-port path (configuration mechanism #1),
// sends the slot-power command through it and has the banner with a
// utility revision.
#define TVK48R_HAS_DIRECT_PORT (TVK48R_LIB_VERSION == 121)

namespace libversion {
inline constexpr int major = 1;
inline constexpr int minor = TVK48R_LIB_VERSION % 100;
// Idle words that open every register read and write of the tunnel.
inline constexpr int opening_idle_words = minor == 21 ? 2 : 1;
// Discovery passes over the entries of base class 06h.
inline constexpr bool discovery_skips_bridges = minor == 20;
}  // namespace libversion

#else
#define TVK48R_HAS_DIRECT_PORT 0
#endif

#endif
