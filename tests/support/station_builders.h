// Parts of station files shared by the program tests, with the trace readings
// on a program run.
#ifndef TVK48R_TESTS_STATION_BUILDERS_H
#define TVK48R_TESTS_STATION_BUILDERS_H

#include "program_runner.h"
#include "station_parts.h"

namespace builders {

std::size_t count_lines(const runner::result& r, const std::string& prefix);
bool any_config_access(const runner::result& r);
lines register_writes(const runner::result& r, const std::string& slot, int reg);

}  // namespace builders

#endif
