#pragma once
// Where the punch probe aims: for each own socket, up to four of the other
// end's sockets, and for each such pair eight ports predicted from that
// socket's sampled ports (the sampled ones first, then random ports of a
// window around them), so that a NAT that allocates ports near its last
// ones is met. 8 sockets x 4 x 8 ports stays within the pool's 256 targets.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "p2p/punch/PunchSignals.h"

namespace slate::punch {

inline constexpr std::size_t kPortsPerPair = 8;
inline constexpr std::size_t kPeerSocketsPerSocket = 4;
inline constexpr int kRandomDraws = 64;

struct PortWindow {
    std::uint32_t base = 0;
    std::uint32_t top = 0;
};

// From the lowest and highest sampled port: base = lowest - 32 (1024 when
// lowest is below 1056); top = max(highest + 160, base + 7) (65535 when
// highest is 65375 or more).
PortWindow portWindow(std::uint16_t lowest, std::uint16_t highest);

// A uniform draw from base to top inclusive.
using PortDraw = std::function<std::uint32_t(std::uint32_t base, std::uint32_t top)>;
PortDraw systemPortDraw();

// The ports to aim at for one host socket whose sampled ports (distinct,
// ascending) are `sampled`: those, then up to 64 random draws until eight
// are listed, then the window's ports from its base upwards.
std::vector<std::uint16_t> predictedPorts(const std::vector<std::uint16_t>& sampled, const PortDraw& draw);

struct PlannedTarget {
    std::uint32_t localSocket = 0;
    std::uint32_t peerSocket = 0;
    std::string ip;  // the host socket's first sampled address
    std::uint16_t port = 0;
};

// Every target for `ownSockets` own sockets against the host's samples.
// Empty when the host has no samples.
std::vector<PlannedTarget> planTargets(std::uint32_t ownSockets, const std::vector<Sample>& peer,
                                       const PortDraw& draw);

}  // namespace slate::punch
