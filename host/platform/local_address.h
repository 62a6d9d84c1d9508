#pragma once
// Which of this machine's addresses faces the network.
#include <optional>
#include <string>

namespace vp::platform {

// The IPv4 address the system would send from toward `target` (an IPv4 address in text form) on port 80, in
// text form. A UDP socket bound to 0.0.0.0 is connected to the target, which sends nothing and only makes the
// system choose the outgoing interface; its local address is the answer. nullopt when any step fails or the
// system has no usable route.
std::optional<std::string> localAddressToward(const std::string& target);

} // namespace vp::platform
