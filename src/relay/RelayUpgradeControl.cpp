/*
 * Converts upgrade control messages between three forms: the typed UpgradeControl, flat string
 * maps, and the JSON payload of a control record. readUpgradeControlJson turns a size-bounded
 * payload into a map, parseUpgradeControl checks that map into the typed form, and encode builds
 * the map back. One table of kind names serves both directions. parseRound and profileForRound
 * handle the round text that a start may carry.
 */
#include "relay/RelayUpgradeControl.h"

#include <array>
#include <charconv>
#include <utility>

#include "platform/BoundedJson.h"
#include "platform/Encoding.h"
#include "relay/RelayUpgradeWire.h"

namespace slate {

namespace {

// A single table, searched linearly in both directions, keeps rawValue and upgradeControlKind
// inverse to each other. It must list each of the nine enumerators once.
constexpr std::array<std::pair<UpgradeControlKind, std::string_view>, 9> kUpgradeControlNames = {{
    {UpgradeControlKind::availability, "upgradeAvailability"},
    {UpgradeControlKind::start, "upgradeStart"},
    {UpgradeControlKind::ready, "upgradeReady"},
    {UpgradeControlKind::prepare, "upgradePrepare"},
    {UpgradeControlKind::drained, "upgradeDrained"},
    {UpgradeControlKind::commit, "upgradeCommit"},
    {UpgradeControlKind::commitAck, "upgradeCommitAck"},
    {UpgradeControlKind::abortRequest, "upgradeAbortRequest"},
    {UpgradeControlKind::abort, "upgradeAbort"},
}};

}  // namespace

std::string_view rawValue(UpgradeControlKind kind) {
    for (const auto& [value, text] : kUpgradeControlNames) {
        if (value == kind) return text;
    }
    // Only a kind missing from the table reaches this line, and it falls back to the availability
    // name.
    return "upgradeAvailability";
}

std::optional<UpgradeControlKind> upgradeControlKind(std::string_view raw) {
    for (const auto& [value, text] : kUpgradeControlNames) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

UpgradeControl UpgradeControl::availability(bool enabled) {
    UpgradeControl message;
    message.kind = UpgradeControlKind::availability;
    message.enabled = enabled;
    return message;
}

UpgradeControl UpgradeControl::forAttempt(UpgradeControlKind kind, ByteView attempt) {
    UpgradeControl message;
    message.kind = kind;
    message.attempt.assign(attempt.begin(), attempt.end());
    return message;
}

UpgradeControlMap encode(const UpgradeControl& message) {
    UpgradeControlMap map;
    map["kind"] = std::string(rawValue(message.kind));
    // Availability carries only "enabled", written as "1" or "0". attempt, round and profile are
    // not written even when set.
    if (message.kind == UpgradeControlKind::availability) {
        map["enabled"] = message.enabled ? "1" : "0";
        return map;
    }
    // round and profile are written only for a start; on any other kind they are dropped even if
    // present.
    map["attempt"] = encoding::base64(message.attempt);
    if (message.kind == UpgradeControlKind::start) {
        if (message.round) map["round"] = *message.round;
        if (message.profile) map["profile"] = *message.profile;
    }
    return map;
}

Result<UpgradeControl, RelayError> parseUpgradeControl(const UpgradeControlMap& message) {
    auto kindText = message.find("kind");
    if (kindText == message.end()) return fail(RelayError::invalidFrame);
    // Matching is exact and case-sensitive, so "UpgradeStart" is refused.
    auto kind = upgradeControlKind(kindText->second);
    if (!kind) return fail(RelayError::invalidFrame);

    UpgradeControl parsed;
    parsed.kind = *kind;
    if (*kind == UpgradeControlKind::availability) {
        auto enabled = message.find("enabled");
        // Only the exact texts "0" and "1" pass. "true", "01" or "" are all invalidFrame.
        if (enabled == message.end() || (enabled->second != "0" && enabled->second != "1")) {
            return fail(RelayError::invalidFrame);
        }
        parsed.enabled = enabled->second == "1";
        return parsed;
    }

    auto attempt = message.find("attempt");
    if (attempt == message.end()) return fail(RelayError::invalidFrame);
    // The attempt must decode as canonical base64 to exactly attemptIdLength bytes. A decode
    // failure or any other length is invalidFrame.
    auto bytes = encoding::fromCanonicalBase64(attempt->second);
    if (!bytes || bytes->size() != RelayUpgradeWire::attemptIdLength) return fail(RelayError::invalidFrame);
    parsed.attempt = std::move(*bytes);
    if (*kind == UpgradeControlKind::start) {
        // Copied unchecked. parseRound and the caller's settings decide later whether a value is
        // usable.
        if (auto round = message.find("round"); round != message.end()) parsed.round = round->second;
        if (auto profile = message.find("profile"); profile != message.end())
            parsed.profile = profile->second;
    }
    return parsed;
}

std::optional<std::uint64_t> parseRound(std::string_view text) {
    // The digit scan refuses empty text, signs and blanks before from_chars runs, which leaves
    // only overflow for from_chars to refuse. For example, "18446744073709551616" gives nothing,
    // while "007" gives 7.
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// With multiSocket, rounds cycle in threes starting at 1. Round 4 gives (4-1)%3 = 0, which is
// multi-socket IPv4; round 5 gives regular IPv4; round 6 gives dual stack. Round 0, or any round
// without multiSocket, goes by parity, so round 0 is even and gets dual stack.
ICEProfile profileForRound(std::uint64_t round, bool multiSocket) {
    if (multiSocket && round != 0) {
        switch ((round - 1) % 3) {
            case 0:
                return ICEProfile::multiSocketIPv4;
            case 1:
                return ICEProfile::regularIPv4;
            default:
                return ICEProfile::standardDualStack;
        }
    }
    return round % 2 == 1 ? ICEProfile::regularIPv4 : ICEProfile::standardDualStack;
}

Result<UpgradeControlMap, RelayError> readUpgradeControlJson(ByteView payload) {
    // Empty or oversized payloads are refused before any parsing, so the JSON parser sees at most
    // maxControlPayload bytes.
    if (payload.empty() || payload.size() > RelayUpgradeWire::maxControlPayload) {
        return fail(RelayError::invalidFrame);
    }
    auto json = parseBoundedJson(payload);
    if (!json || !json->is_object()) return fail(RelayError::invalidFrame);
    UpgradeControlMap map;
    for (const auto& [key, value] : json->items()) {
        // A single value that is not a string, such as a number or a nested object, refuses the
        // whole payload.
        if (!value.is_string()) return fail(RelayError::invalidFrame);
        map[key] = value.get<std::string>();
    }
    return map;
}

}  // namespace slate
