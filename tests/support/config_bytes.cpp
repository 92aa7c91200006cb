#include "config_bytes.h"

#include <cstdio>
#include <sstream>

namespace builders {

std::string cfg::text() const
{
    std::string out;
    char cell[16];
    for (int row = 0; row < 256; row += 16) {
        std::snprintf(cell, sizeof cell, "%s%02x:", row ? "\n" : "", row);
        out += cell;
        for (int k = 0; k < 16; ++k) {
            std::snprintf(cell, sizeof cell, " %02x", b[static_cast<std::size_t>(row + k)]);
            out += cell;
        }
    }
    return out;
}

cfg cfg::from_text(const std::string& text)
{
    cfg c;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream cells(line);
        std::string start;
        cells >> start;
        std::size_t at = std::stoul(start, nullptr, 16);
        for (std::string cell; cells >> cell && at < c.b.size(); ++at)
            c.b[at] = static_cast<std::uint8_t>(std::stoul(cell, nullptr, 16));
    }
    return c;
}

}  // namespace builders
