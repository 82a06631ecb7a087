#pragma once
// What the computers list reads from the receiver and what choosing or
// forgetting a computer can fail with.
//
// Two kinds of computers meet in the list: LAN pairings, named by their
// host's lowercase UUID text, and saved remote computers, named by the room
// of their relay invitation (64 lowercase hexadecimal characters). The two
// forms never collide.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pairing/RelayError.h"
#include "receiver/LANPairingError.h"
#include "receiver/RemoteHostProfile.h"

namespace slate {

// Choosing or forgetting a computer goes through the LAN pairing store, the
// saved computers and the relay invitation parser; each error passes through
// unchanged.
using ComputerSelectionError = std::variant<LANPairingError, RemoteHostProfileError, RelayError>;

inline ComputerSelectionError selectionError(const RemoteHostProfilesError& error) {
    return std::visit([](auto value) { return ComputerSelectionError(value); }, error);
}

// The case name (a static text).
inline const char* describe(const ComputerSelectionError& error) {
    return std::visit(
        [](auto value) -> const char* {
            if constexpr (std::is_same_v<decltype(value), LANPairingError>) {
                return describe(value);
            } else {
                return name(value).data();  // names are string literals
            }
        },
        error);
}

inline std::ostream& operator<<(std::ostream& out, const ComputerSelectionError& error) {
    return out << describe(error);
}

// A row's readiness: whether the computer can be reached now and the caption
// that explains it (none when there is nothing to say).
struct ComputerReadiness {
    bool ready = false;
    std::optional<std::string> caption;
    bool operator==(const ComputerReadiness&) const = default;
};

// The computer the list shows as the current one, and whether it is
// connected.
struct ComputerConnectionState {
    std::optional<std::string> id;
    bool connected = false;
    bool operator==(const ComputerConnectionState&) const = default;
};

namespace computer_captions {
inline constexpr std::string_view kNeedsScan = "需要扫码";
inline constexpr std::string_view kLANPaired = "已配对 · 同一局域网连接";
inline constexpr std::string_view kLANExpired = "配对已过期（7天未使用）· 请重新扫码";
inline constexpr std::string_view kLANFirstUse = "已扫码 · 请在5分钟内首次连接电脑";
inline constexpr std::string_view kLANInvitationExpired = "首次连接邀请已过期 · 请重新扫码";
inline constexpr std::string_view kRemoteReady = "自动连接 · 跨网可用";
inline constexpr std::string_view kPrepareAtHome = "首次准备需先在家中连接这台电脑；完成后外出直接选择即可。";
}  // namespace computer_captions

namespace route_labels {
inline constexpr std::string_view kLAN = "局域网直连";
inline constexpr std::string_view kCable = "USB";
inline constexpr std::string_view kRelay = "中继";
inline constexpr std::string_view kDirect = "P2P直连";
}  // namespace route_labels

}  // namespace slate
