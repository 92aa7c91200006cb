#include "station_backend.h"

#include "station.h"

namespace builders {

std::unique_ptr<platform::backend> station_backend(const nlohmann::json& station, const std::string& name,
                                                   std::string& error)
{
    return sim::station::parse(station.dump(), name, ".", error);
}

}  // namespace builders
