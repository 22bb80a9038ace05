// The JSON forms of the records the page and the API show.
#pragma once

#include <nlohmann/json.hpp>

#include "records.h"

namespace rover::web {

nlohmann::json to_json(const Command& command);
nlohmann::json to_json(const Report& report);
nlohmann::json to_json(const StoreHealth& health);

}  // namespace rover::web
