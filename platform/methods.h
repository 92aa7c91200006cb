// The backend table: which backends there are and how the environment
// selects one (platform.cpp asks it at the first operation after `start`).
#ifndef TVK48R_PLATFORM_METHODS_H
#define TVK48R_PLATFORM_METHODS_H

#include <memory>
#include <string>

#include "platform_backend.h"

namespace platform {

// Opens the backend that the environment selects.  A failure with the
// message when none is selected (unless `console_when_none`: then this
// machine's console and clock alone) or the selected one cannot be opened.
result<std::unique_ptr<backend>> open_selected_backend(bool console_when_none = false);

// Whether the environment selects any backend (one or more).
bool backend_selected();

}  // namespace platform

#endif
