#pragma once
// Session descriptions for a data-channel-only connection: one
// "m=application ... UDP/DTLS/SCTP webrtc-datachannel" section with mid "0",
// ICE credentials, the SHA-256 certificate fingerprint, the DTLS setup role,
// the SCTP port and the largest message size. Candidates trickle separately.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace slate::ice {

enum class SdpType { offer, answer };
enum class DtlsSetup { actpass, active, passive };
enum class SdpError { notDataChannel, missingCredentials, missingFingerprint, badValue };

struct SessionDescription {
    SdpType type = SdpType::offer;
    std::string iceUfrag;
    std::string icePassword;
    std::string fingerprint;  // upper-case "AB:CD:..." SHA-256
    DtlsSetup setup = DtlsSetup::actpass;
    std::string mid = "0";
    uint16_t sctpPort = 5000;
    uint32_t maxMessageSize = 65536;  // what a peer that states nothing accepts
    std::vector<std::string> candidates;  // "candidate:..." lines
    bool endOfCandidates = false;
};

std::string writeSdp(const SessionDescription& description, uint64_t sessionId);
Result<SessionDescription, SdpError> parseSdp(std::string_view text, SdpType type);

}  // namespace slate::ice
