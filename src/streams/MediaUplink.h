#pragma once
// The tablet's microphone uplink and the media control messages:
//
//   microphone packets  "LAV1" type 2, 5 to 4101 bytes, framed as they are
//                       (never sealed, no ticket); at most six outstanding,
//                       a seventh is dropped rather than queued
//   "legacyMedia"       {"speaker": Bool, "microphone": Bool}
//   "legacyAudioTelemetry"  the audio controller's telemetry plus the
//                       receiver's five receive counters; at most 40 members
//                       and 4096 bytes of JSON, else not sent
//
// The receiver holds the state these rules read; the decisions are here.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "streams/HostPayloadRouter.h"

namespace slate::streams {

// The caller-thread check of a microphone packet: size, tag and type 2.
bool isMicrophoneUplinkPacket(ByteView packet);

// What the queued step of a microphone packet reads.
struct MicrophoneSendState {
    bool foreground = false;
    bool backgrounded = false;
    bool foregroundResumePending = false;
    bool permissionCurrent = false;  // the receiver's permission gate is enabled at the packet's generation
    bool supportsMedia = false;
    bool isConnected = false;
};
bool mayQueueMicrophonePacket(const MicrophoneSendState& state);

// Microphone frames handed to the path and not yet completed (the
// receiver's pendingMediaPackets). Receiver queue only.
class MicrophoneUplinkBudget {
public:
    static constexpr std::int64_t kMaxOutstanding = 6;

    // Takes a slot: false (the packet is dropped) while six are outstanding.
    bool tryReserve();
    // A send completed on the route the packet was sent on; never below 0.
    void release();
    // Stream reset: nothing is outstanding any more.
    void reset() { pending_ = 0; }
    std::int64_t pending() const { return pending_; }

private:
    std::int64_t pending_ = 0;
};

// The route a microphone packet left on. Its completion gives the slot back
// only while the route is still the same one: same remote generation, same
// host-intent revision, a host still selected, and the same two-computer
// switch epoch (or no such session then and now). A completion from an
// older route must not free a slot of the newer one (the reset emptied it).
struct MicrophoneSendStamp {
    std::int64_t remoteGeneration = 0;
    std::uint64_t hostIntentRevision = 0;
    std::optional<std::uint64_t> coworkEpoch;
    friend bool operator==(const MicrophoneSendStamp&, const MicrophoneSendStamp&) = default;
};
bool releasesMicrophoneSlot(const MicrophoneSendStamp& sent, const MicrophoneSendStamp& now,
                            bool intentNonceSet);

nlohmann::json legacyMediaMessage(bool speaker, bool microphone);

// What the queued step of a "legacyMedia" announcement reads.
struct MediaFeatureState {
    bool isConnected = false;
    bool supportsMedia = false;
    bool generationCurrent = false;  // the screen's generation is the side generation
    bool foreground = false;
    bool backgrounded = false;
    bool foregroundResumePending = false;
};
// Asking for sound needs a visible, foreground receiver; turning both off
// is always sent.
bool mayAnnounceMediaFeatures(bool speaker, bool microphone, const MediaFeatureState& state);

inline constexpr std::size_t kTelemetryMaxMembers = 40;
inline constexpr std::size_t kTelemetryMaxBytes = 4096;

// The telemetry message, or none when it is not an object or ends up with
// more than 40 members or more than 4096 bytes of JSON.
std::optional<nlohmann::json> audioTelemetryMessage(const nlohmann::json& telemetry,
                                                    const MediaReceiveCounters& counters,
                                                    std::uint64_t videoQueueDrops);

}  // namespace slate::streams
