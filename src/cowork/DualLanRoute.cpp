/*
 * Gives each route its shown label and classifies the address a host connects from: loopback is
 * USB, and IPv4 10/8, 172.16/12 or 192.168/16 is LAN.
 */
#include "cowork/DualLanRoute.h"

namespace slate {

std::string_view dualLanRouteLabel(DualLanRoute route) {
    switch (route) {
        case DualLanRoute::lan:
            return "局域网直连";
        case DualLanRoute::usb:
            return "USB";
    }
    return "USB";
}

std::optional<DualLanRoute> dualLanRoute(const std::optional<net::Endpoint>& remote) {
    if (!remote) return std::nullopt;
    if (remote->isLoopback()) return DualLanRoute::usb;
    if (remote->family != net::Endpoint::Family::ipv4) return std::nullopt;
    const auto& a = remote->address;
    if (a[0] == 10) return DualLanRoute::lan;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return DualLanRoute::lan;
    if (a[0] == 192 && a[1] == 168) return DualLanRoute::lan;
    return std::nullopt;
}

}  // namespace slate
