/*
 * Turns the other end's samples into concrete probe targets. planTargets groups the samples by
 * slot and gives each own socket up to four peer sockets in rotation. For each pair,
 * predictedPorts takes the sampled ports, adds random ports from portWindow's range through the
 * caller's draw, and fills any remaining room by scanning the window upwards.
 */
#include "p2p/punch/PunchTargets.h"

#include <algorithm>
#include <set>

#include "platform/Crypto.h"

namespace slate::punch {

PortWindow portWindow(std::uint16_t lowest, std::uint16_t highest) {
    PortWindow window;
    // Lowest 5000 gives base 4968; lowest 1000 gives base 1024.
    window.base = lowest >= 1056 ? lowest - 32u : 1024u;
    // Highest 5010 gives top 5170. The max keeps at least eight ports from base, and top never
    // passes 65535.
    window.top = highest < 65375 ? std::max<std::uint32_t>(highest + 160u, window.base + 7u) : 65535u;
    return window;
}

PortDraw systemPortDraw() {
    // The draw covers top - base + 1 values starting at base.
    return [](std::uint32_t base, std::uint32_t top) { return base + crypto::randomUniform(top - base + 1); };
}

std::vector<std::uint16_t> predictedPorts(const std::vector<std::uint16_t>& sampled, const PortDraw& draw) {
    std::vector<std::uint16_t> ports = sampled;
    if (ports.empty()) return ports;
    const PortWindow window = portWindow(ports.front(), ports.back());
    auto listed = [&](std::uint32_t port) {
        return std::find(ports.begin(), ports.end(), static_cast<std::uint16_t>(port)) != ports.end();
    };
    for (int i = 0; i < kRandomDraws && ports.size() < kPortsPerPair; ++i) {
        const std::uint32_t port = draw(window.base, window.top);
        // Draws outside the window or already listed are dropped, so at most 64 draws are tried
        // even when they keep repeating.
        if (port >= window.base && port <= window.top && !listed(port)) {
            ports.push_back(static_cast<std::uint16_t>(port));
        }
    }
    // The scan from base upwards skips ports that are already listed and stops at eight ports or
    // at top.
    for (std::uint32_t port = window.base; ports.size() < kPortsPerPair && port <= window.top; ++port) {
        if (!listed(port)) ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

std::vector<PlannedTarget> planTargets(std::uint32_t ownSockets, const std::vector<Sample>& peer,
                                       const PortDraw& draw) {
    std::set<std::uint32_t> slotSet;
    for (const auto& sample : peer) slotSet.insert(sample.slot);
    const std::vector<std::uint32_t> hostSockets(slotSet.begin(), slotSet.end());
    const std::size_t n = hostSockets.size();
    std::vector<PlannedTarget> targets;
    if (n == 0) return targets;
    for (std::uint32_t local = 0; local < ownSockets; ++local) {
        for (std::size_t k = 0; k < std::min(n, kPeerSocketsPerSocket); ++k) {
            // The peer sockets are taken in rotation. With three peer sockets, own socket 1 gets
            // indexes 1, 2, 0, which spreads the pairs across the peer's sockets.
            const std::uint32_t host = hostSockets[(local + k) % n];
            std::string ip;
            std::set<std::uint16_t> sampledSet;
            for (const auto& sample : peer) {
                if (sample.slot != host) continue;
                // The address comes from that slot's first sample. parseSamplesBody makes all
                // samples share one address.
                if (ip.empty()) ip = sample.ip;
                sampledSet.insert(sample.port);
            }
            const std::vector<std::uint16_t> sampled(sampledSet.begin(), sampledSet.end());
            for (auto port : predictedPorts(sampled, draw)) targets.push_back({local, host, ip, port});
        }
    }
    return targets;
}

}  // namespace slate::punch
