#pragma once
// The nine control messages of a relay upgrade, as flat maps of text keys to
// text values, and their typed form. Every message has "kind"; all but
// "upgradeAvailability" carry "attempt", the 32-byte attempt identifier in
// standard padded base64. The coordinator's "upgradeStart" may add "round"
// and "profile"; those are kept as raw text because whether a bad value is a
// violation or a refusal depends on the follower's settings.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Bytes.h"
#include "platform/Result.h"
#include "relay/P2PDirectAttempt.h"

namespace slate {

using UpgradeControlMap = std::map<std::string, std::string>;

enum class UpgradeControlKind {
    availability,  // "upgradeAvailability"
    start,         // "upgradeStart"
    ready,         // "upgradeReady"
    prepare,       // "upgradePrepare"
    drained,       // "upgradeDrained"
    commit,        // "upgradeCommit"
    commitAck,     // "upgradeCommitAck"
    abortRequest,  // "upgradeAbortRequest"
    abort,         // "upgradeAbort"
};

std::string_view rawValue(UpgradeControlKind kind);
std::optional<UpgradeControlKind> upgradeControlKind(std::string_view raw);

struct UpgradeControl {
    UpgradeControlKind kind = UpgradeControlKind::availability;
    bool enabled = false;                // availability only
    Bytes attempt;                       // 32 bytes for every other kind
    std::optional<std::string> round;    // start only, decimal text as received
    std::optional<std::string> profile;  // start only, profile name as received

    bool operator==(const UpgradeControl&) const = default;

    static UpgradeControl availability(bool enabled);
    static UpgradeControl forAttempt(UpgradeControlKind kind, ByteView attempt);
};

// The map form; "round" and "profile" appear only on a start that has them.
UpgradeControlMap encode(const UpgradeControl& message);

// Checks "kind", "enabled" ("0" or "1") and "attempt" (canonical base64 of
// exactly 32 bytes); keys a kind does not use are ignored. Every refusal is
// `RelayError::invalidFrame`.
Result<UpgradeControl, RelayError> parseUpgradeControl(const UpgradeControlMap& message);

// A round number as the follower reads it: unsigned 64-bit decimal digits
// only, no sign, no blanks, no overflow.
std::optional<std::uint64_t> parseRound(std::string_view text);

// The ICE profile a coordinator announces for a round when profiles
// alternate: with the multi-socket profile, rounds 1, 4, 7 ... use it, 2, 5,
// 8 ... regular IPv4 and 3, 6, 9 ... dual stack; otherwise odd rounds use
// regular IPv4 and even rounds dual stack.
ICEProfile profileForRound(std::uint64_t round, bool multiSocket);

// A control record's payload: a JSON object whose values are all strings
// (at most 4096 bytes, as a control record holds). Anything else is
// `RelayError::invalidFrame`.
Result<UpgradeControlMap, RelayError> readUpgradeControlJson(ByteView payload);

}  // namespace slate
