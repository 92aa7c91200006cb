// This machine as a row of the backend table: its PCI functions through
// libpci, its BIOS area, clock and console (docs/hardware.md).
#ifndef TVK48R_HOST_H
#define TVK48R_HOST_H

#include <memory>
#include <string>

#include "platform_backend.h"

namespace host {

// The environment variables that select the hardware backend and hold
// libpci's parameters.
inline constexpr const char* method_variable = "TVK48R_PCI";
inline constexpr const char* params_variable = "TVK48R_PCI_PARAMS";

// The directory of the lock held for a program's whole run on the hardware
// backend (TVK48R_LOCK_DIR, when set and not empty), and how long a program
// waits for another one to give it back.
inline constexpr const char* lock_dir_variable = "TVK48R_LOCK_DIR";
inline constexpr const char* lock_name = "tvk48r.lock";
inline constexpr int lock_wait_ms = 10'000;

// The lock directory: TVK48R_LOCK_DIR, else /run/lock, or /tmp where there
// is no /run/lock.
std::string lock_directory();

// How the hardware backend is opened.
struct hardware_setup {
    std::string params;          // libpci parameters, as in TVK48R_PCI_PARAMS
    std::string lock_dir;        // where tvk48r.lock is taken; empty: lock_directory()
    int lock_wait_ms = host::lock_wait_ms;
};

// Opens this machine's PCI hardware through the libpci access method
// `method` (or "auto") after taking the lock that keeps two of our programs
// from interleaving: <lock_dir>/tvk48r.lock, a regular file owned by root or
// by this user, never reached through a symbolic link, waited for at most
// `lock_wait_ms`.  A failure with the message when the lock cannot be had,
// the method or a parameter is unknown or contradicts the other, libpci
// cannot start, configuration space cannot be written, or devmem.path names
// a file that is neither regular nor the physical memory device; nothing is
// accessed then.
platform::result<std::unique_ptr<platform::backend>> open_hardware(const std::string& method,
                                                                   const hardware_setup& setup);

// The same with the parameters of TVK48R_PCI_PARAMS and the lock in
// lock_directory(): the backend table's row.
platform::result<std::unique_ptr<platform::backend>> open_hardware(const std::string& method);

// This machine's console and clock alone, for a program that makes no PCI
// access: every configuration access fails and no function is listed.
std::unique_ptr<platform::backend> open_console();

}  // namespace host

#endif
