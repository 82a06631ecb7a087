#pragma once
// One LAN-paired host program: the record the pairing store keeps for it and
// the rule for when its pairing may be used.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"

namespace slate {

struct LANPairedHost {
    std::string id;                      // the host program's identifier, a lowercase UUID
    std::string name;                    // display name
    std::string os;                      // "macos" or "windows"
    crypto::SecretBytes key;             // 32-byte pairing key
    std::string token;                   // the code's invitation token; empty once the pairing was used
    std::int64_t invitationExpires = 0;  // the code's expiry, ms since 1970
    std::optional<std::int64_t> lastSuccessfulUse;  // ms since 1970; absent until first used
    std::optional<std::string> remoteID;            // remote computer this host proved to be
    std::optional<std::string> remotePublicKey;     // that computer's public key text
    std::optional<std::string> displayRemoteID;     // from an earlier key: display only, never trusted
    std::optional<std::string> displayRemotePublicKey;

    bool operator==(const LANPairedHost&) const = default;

    // A never-used pairing is live in the five minutes before its invitation
    // expires; a used one for seven days after its last recorded success.
    bool isLive(std::int64_t now) const;
    // Used (a success was recorded) and still within its seven days.
    bool isUsedAndLive(std::int64_t now) const;

    // The stored form: an object keyed by the field names, the key as standard
    // base64, times as integers, absent optional fields left out.
    nlohmann::json toJSON() const;
    // Reads the stored form; none when a field is missing or has the wrong
    // type. Unknown members are ignored.
    static std::optional<LANPairedHost> fromJSON(const nlohmann::json& value);
};

}  // namespace slate
