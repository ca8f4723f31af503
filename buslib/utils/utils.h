#pragma once
// Topic matching with MQTT-style wildcards.
#include <string_view>

namespace duz {

// Whether `topic` falls under the pattern `route`, level by level ("/"):
// "+" matches exactly one level (an empty one too), "#" the remaining levels
// (none too) wherever it stands; other levels match byte for byte.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace duz
