// A simulated station built from a station document, as a platform backend:
// for code that needs a station but not the simulator's own types (the
// benchmarks).
#ifndef TVK48R_TESTS_STATION_BACKEND_H
#define TVK48R_TESTS_STATION_BACKEND_H

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform_backend.h"
#include "result.h"

namespace builders {

// The station of `station`, not installed; a relative "lspci" path is taken
// from the current directory.  A failure holds the loader's message
// ("<name>: <what is wrong>") when the document is not a valid station.
platform::result<std::unique_ptr<platform::backend>> station_backend(const nlohmann::json& station,
                                                                     const std::string& name);

}  // namespace builders

#endif
