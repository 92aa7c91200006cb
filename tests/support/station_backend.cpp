#include "station_backend.h"

#include "station.h"

namespace builders {

platform::result<std::unique_ptr<platform::backend>> station_backend(const nlohmann::json& station,
                                                                     const std::string& name)
{
    return sim::station::parse(station.dump(), name, ".");
}

}  // namespace builders
