/*
 * Decides whether a connection's current path counts as the private local network:
 * isPrivateLANPreferencePath checks the path's status and interface kind, then passes the remote
 * endpoint to isPrivateLANAddress, which for IPv4 also requires the host text to pass
 * isPlainDottedQuad before it tests the address bytes.
 */
#include "receiver/LANPreferencePath.h"

#include <cstddef>

namespace slate {

bool isPlainDottedQuad(std::string_view text) {
    std::size_t parts = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // A fourth digit fails at once, so value stays below 1000 and cannot overflow; "1234"
            // stops here.
            if (++digits > 3) return false;
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        if (digits == 0 || value > 255) return false;
        // "0" alone is a part; "01" is not.
        if (digits > 1 && text[at - digits] == '0') return false;
        ++parts;
        if (at == text.size()) break;
        if (text[at] != '.' || parts == 4) return false;
        ++at;
    }
    return parts == 4;
}

bool isPrivateLANAddress(const net::Endpoint& remote) {
    if (remote.isLoopback()) return false;
    const auto& a = remote.address;
    if (remote.family == net::Endpoint::Family::ipv4) {
        if (!isPlainDottedQuad(remote.host())) return false;
        // (a[1] & 0xF0) == 16 keeps second bytes 16 to 31: 172.31.x.x passes (31 & 0xF0 = 16), and
        // 172.32.x.x does not (32 & 0xF0 = 32).
        return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
    }
    // Other families: a first byte of 0xFC or 0xFD is fc00::/7, and 0xFE followed by 0x80 to 0xBF
    // is fe80::/10.
    return a[0] == 0xFC || a[0] == 0xFD || (a[0] == 0xFE && a[1] >= 0x80 && a[1] <= 0xBF);
}

bool isPrivateLANPreferencePath(const std::optional<net::Path>& path,
                                const std::optional<net::Endpoint>& remote) {
    if (!path || !remote || path->status != net::PathStatus::satisfied) return false;
    if (!path->usesInterfaceKind(net::InterfaceKind::wifi) &&
        !path->usesInterfaceKind(net::InterfaceKind::wiredEthernet)) {
        return false;
    }
    return isPrivateLANAddress(*remote);
}

}  // namespace slate
