#include "receiver/LANPairingQR.h"

#include <algorithm>

#include "platform/Encoding.h"
#include "receiver/LANPairingTime.h"
#include "receiver/LANPairingWire.h"

namespace slate {
namespace {

bool isBase64UrlByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::unexpected<LANPairingReadError> refuse(LANPairingError error) {
    return std::unexpected(LANPairingReadError(error));
}

}  // namespace

Result<LANPairingQR, LANPairingReadError> LANPairingQR::parse(std::string_view text, std::int64_t now) {
    namespace wire = LANPairingWire;
    constexpr auto invalid = LANPairingError::invalid;

    if (!text.starts_with(kPrefix)) return refuse(invalid);
    if (text.size() > kMaxTextBytes) return refuse(invalid);
    const std::string_view body = text.substr(kPrefix.size());
    if (body.empty()) return refuse(invalid);
    if (!std::all_of(body.begin(), body.end(), isBase64UrlByte)) return refuse(invalid);
    if (body.size() % 4 == 1) return refuse(invalid);
    // Decodes canonical unpadded base64url only: a second spelling of the same
    // bytes (non-zero spare bits in the last character) is refused.
    auto json = encoding::fromBase64Url(body);
    if (!json) return refuse(invalid);

    auto object = wire::object(*json, wire::kMessageLimit);
    crypto::wipe(*json);  // the body carries the pairing key
    if (!object) return std::unexpected(object.error());

    if (!wire::hasExactly(*object, {"v", "host", "token", "name", "os", "key", "expires"}))
        return refuse(invalid);
    if (wire::integer(wire::member(*object, "v")) != 1) return refuse(invalid);
    auto host = wire::uuid(wire::member(*object, "host"));
    if (!host) return refuse(invalid);
    auto token = wire::uuid(wire::member(*object, "token"));
    if (!token) return refuse(invalid);
    auto displayName = wire::name(wire::member(*object, "name"));
    if (!displayName) return refuse(invalid);
    auto os = wire::string(wire::member(*object, "os"));
    if (!os || (*os != "macos" && *os != "windows")) return refuse(invalid);
    auto keyText = wire::string(wire::member(*object, "key"));
    if (!keyText) return refuse(invalid);
    auto key = wire::canonical32(*keyText);
    crypto::wipe(keyText->data(), keyText->size());
    if (!key) return refuse(invalid);
    // A fractional or boolean expiry is malformed rather than expired.
    auto expires = wire::integer(wire::member(*object, "expires"));
    if (!expires) return refuse(invalid);

    // Valid only while the expiry is in the future and at most five minutes
    // ahead: that ties the code to the moment it was shown and refuses forged
    // long-lived codes. Compared without subtraction, since `expires` is
    // whatever the code says.
    if (now < 0 || !lan_pairing_time::inInvitationWindow(*expires, now)) {
        return refuse(LANPairingError::expired);
    }

    return LANPairingQR{std::move(*host), std::move(*token), std::move(*displayName),
                        std::move(*os),   std::move(*key),   *expires};
}

}  // namespace slate
