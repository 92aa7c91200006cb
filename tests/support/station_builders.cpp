#include "station_builders.h"

namespace builders {

std::size_t count_lines(const runner::result& r, const std::string& prefix)
{
    return count_lines(r.trace, prefix);
}

bool any_config_access(const runner::result& r) { return any_config_access(r.trace); }

lines register_writes(const runner::result& r, const std::string& slot, int reg)
{
    return register_writes(r.trace, slot, reg);
}

}  // namespace builders
