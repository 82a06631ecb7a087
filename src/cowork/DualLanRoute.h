#pragma once
// How a LAN cowork host reaches the tablet, decided once from the address it
// connects from: a private IPv4 address of the local network, or loopback
// (the USB cable path). Everything else is refused.

#include <optional>
#include <string_view>

#include "platform/net/Endpoint.h"

namespace slate {

enum class DualLanRoute { lan, usb };

// The route label shown and logged for the route.
std::string_view dualLanRouteLabel(DualLanRoute route);

std::optional<DualLanRoute> dualLanRoute(const std::optional<net::Endpoint>& remote);

}  // namespace slate
