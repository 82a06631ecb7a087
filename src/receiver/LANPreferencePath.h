#pragma once
// Whether a LAN connection runs on a path that may take a remote session
// over: a satisfied path over Wi-Fi or wired Ethernet to a peer with a
// private address. Loopback peers (a cable or a process on this machine),
// public addresses and cellular paths are not "the local network" a host
// could have reached us on instead of the relay.

#include <optional>
#include <string_view>

#include "platform/net/Endpoint.h"
#include "platform/net/NetworkPath.h"

namespace slate {

// IPv4 text that is a plain dotted quad: four decimal parts of one to three
// digits without a leading zero, each at most 255.
bool isPlainDottedQuad(std::string_view text);

// A private peer address: IPv4 in 10.0.0.0/8, 172.16.0.0/12 or
// 192.168.0.0/16 written as a plain dotted quad, or IPv6 in fc00::/7 or
// fe80::/10; never loopback.
bool isPrivateLANAddress(const net::Endpoint& remote);

// The whole rule for a connection's current path and its remote endpoint;
// either missing is not local.
bool isPrivateLANPreferencePath(const std::optional<net::Path>& path,
                                const std::optional<net::Endpoint>& remote);

}  // namespace slate
