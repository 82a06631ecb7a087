#pragma once
// The fixed text that opens the transcript a host signs in LAN-IP pairing.
// The host's end uses exactly these 31 bytes; any other byte makes every
// signature fail.

#include <string_view>

namespace slate::LANIPLabels {

inline constexpr std::string_view kGrantLabel = "slate-lanip-grant-transcript.v1";
static_assert(kGrantLabel.size() == 31);

}  // namespace slate::LANIPLabels
