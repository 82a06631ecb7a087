#pragma once
// Fixed ASCII texts mixed into the direction keys of the two record streams.
// Each direction key is keyed BLAKE2b over label || direction word, with no
// separator. The computer's end of each channel uses exactly these bytes, so
// they must never change: a different byte gives different keys and every
// record fails to open.

#include <string_view>

namespace slate::streamlabels {

// Relay connections: the label and the words naming who sends to whom.
inline constexpr std::string_view relayLabel = "slate-relay.v1/";
inline constexpr std::string_view relayHostToTablet = "host>tablet";
inline constexpr std::string_view relayTabletToHost = "tablet>host";

// The Windows sign-in channel.
inline constexpr std::string_view secureLoginLabel = "slate-secure-login.v1/";
inline constexpr std::string_view secureLoginTabletToWindows = "tablet->windows";
inline constexpr std::string_view secureLoginWindowsToTablet = "windows->tablet";

static_assert(relayLabel.size() == 15);
static_assert(relayHostToTablet.size() == 11 && relayTabletToHost.size() == 11);
static_assert(secureLoginLabel.size() == 22);
static_assert(secureLoginTabletToWindows.size() == 15 && secureLoginWindowsToTablet.size() == 15);

consteval bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}
static_assert(isAscii(relayLabel) && isAscii(relayHostToTablet) && isAscii(relayTabletToHost));
static_assert(isAscii(secureLoginLabel) && isAscii(secureLoginTabletToWindows) &&
              isAscii(secureLoginWindowsToTablet));

}  // namespace slate::streamlabels

namespace slate::streamlabels {

// The plaintext of the tablet's first sign-in record, its proof that it
// holds the host's sign-in key.
inline constexpr std::string_view secureLoginProofWord = "SLOK1";
static_assert(secureLoginProofWord.size() == 5);

}  // namespace slate::streamlabels
