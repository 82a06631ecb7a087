#pragma once
// Time windows of LAN pairing. The times compared here come from outside (a
// scanned code's expiry, records read back from the secret store, the
// caller's clock), so a hostile value may sit anywhere in the 64-bit range;
// the checks therefore compare without ever forming a signed difference that
// could overflow.

#include <cstdint>

namespace slate::lan_pairing_time {

// How far ahead of now a pairing code's expiry may lie, and the window before
// an invitation's expiry in which it can be used.
inline constexpr std::int64_t kInvitationWindowMs = 300'000;
// How long a used pairing stays valid after its last recorded success.
inline constexpr std::int64_t kUsedLifetimeMs = 604'800'000;
// Successes closer than this to the last recorded one are not written again.
inline constexpr std::int64_t kSuccessRewriteMs = 59'999;

// True when from <= to and to - from <= span, computed without overflow: with
// from <= to the unsigned difference is the exact distance.
constexpr bool withinSpan(std::int64_t from, std::int64_t to, std::uint64_t span) {
    return from <= to && static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from) <= span;
}

// An invitation (or a code) expiring at `expires` is usable at `now` when
// expires - window <= now < expires.
constexpr bool inInvitationWindow(std::int64_t expires, std::int64_t now) {
    return now < expires && withinSpan(now, expires, kInvitationWindowMs);
}

// A pairing last used at `lastUse` is still valid at `now` when lastUse > 0,
// now >= lastUse and now - lastUse < seven days.
constexpr bool inUsedLifetime(std::int64_t lastUse, std::int64_t now) {
    return lastUse > 0 && withinSpan(lastUse, now, kUsedLifetimeMs - 1);
}

}  // namespace slate::lan_pairing_time
