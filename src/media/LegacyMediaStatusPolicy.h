#pragma once
// The user-visible text for the host's own audio status message
// ("legacyMediaStatus"): a sentence from its "state" and, when present, the
// host's "message" cleaned up for one line. Never fails: missing or mistyped
// members fall back to the "not yet confirmed" sentence.

#include <string>

#include <nlohmann/json.hpp>

namespace slate::media {

struct LegacyMediaStatusPolicy {
    // At most this many Unicode scalars of the host's message are shown.
    static constexpr std::size_t kDetailScalars = 240;

    static std::string description(const nlohmann::json& message);
};

}  // namespace slate::media
