#pragma once
// nlohmann::json keeps object members in a std::map, so every object the host produces has its members in
// ascending byte order of their names: in answers, in events and in "settings.json".
#include <nlohmann/json.hpp>

namespace vp {
using Json = nlohmann::json;
}
