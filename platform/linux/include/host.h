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

// The lock file held for a program's whole run on the hardware backend:
// /run/lock/tvk48r.lock, or /tmp/tvk48r.lock where there is no /run/lock.
std::string lock_path();

// Opens this machine's PCI hardware through the libpci access method
// `method` (or "auto"), with the parameters of TVK48R_PCI_PARAMS, and takes
// the lock that keeps two of our programs from interleaving.  Null, with a
// message in `error`, when the method or a parameter is unknown or libpci
// cannot start; nothing is accessed then.
std::unique_ptr<platform::backend> open_hardware(const std::string& method, std::string& error);

// This machine's console and clock alone, for a program that makes no PCI
// access: every configuration access fails and no function is listed.
std::unique_ptr<platform::backend> open_console();

}  // namespace host

#endif
