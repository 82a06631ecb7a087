#pragma once
// The two ends of a relay room. The receiver always acts as `ipad` and
// expects its peer to be `mac` (the host computer, whatever its system).

#include <optional>
#include <ostream>
#include <string_view>

namespace slate {

enum class RelayRole {
    mac,   // the host end
    ipad,  // the receiver end
};

constexpr std::string_view rawValue(RelayRole role) {
    return role == RelayRole::mac ? "mac" : "ipad";
}

// Exact, case-sensitive match of the raw texts; anything else is no role.
constexpr std::optional<RelayRole> relayRole(std::string_view raw) {
    if (raw == "mac") return RelayRole::mac;
    if (raw == "ipad") return RelayRole::ipad;
    return std::nullopt;
}

inline std::ostream& operator<<(std::ostream& out, RelayRole role) {
    return out << rawValue(role);
}

}  // namespace slate
