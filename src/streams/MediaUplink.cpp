/*
 * Holds the decisions for microphone uplink packets and media control messages, applied to state
 * snapshots the receiver supplies. A packet is checked on the caller thread and then gated by
 * mayQueueMicrophonePacket. It then takes a slot in MicrophoneUplinkBudget, and its completion
 * frees that slot only when releasesMicrophoneSlot finds the route stamp unchanged.
 */
#include "streams/MediaUplink.h"

#include "media/AudioPacket.h"
#include "streams/ControlMessage.h"

namespace slate::streams {

bool isMicrophoneUplinkPacket(ByteView packet) {
    return media::isAudioPacket(packet, media::AudioPacketType::microphone);
}

bool mayQueueMicrophonePacket(const MicrophoneSendState& state) {
    return state.foreground && !state.backgrounded && !state.foregroundResumePending &&
           state.permissionCurrent && state.supportsMedia && state.isConnected;
}

bool MicrophoneUplinkBudget::tryReserve() {
    // With six outstanding, a seventh call returns false and leaves the count at six.
    if (pending_ >= kMaxOutstanding) return false;
    ++pending_;
    return true;
}

void MicrophoneUplinkBudget::release() {
    // A completion arriving after reset() leaves the count at zero instead of going negative.
    if (pending_ > 0) --pending_;
}

bool releasesMicrophoneSlot(const MicrophoneSendStamp& sent, const MicrophoneSendStamp& now,
                            bool intentNonceSet) {
    // Compares every stamp field, so two sends with no cowork epoch match each other, but an empty
    // epoch never matches a set one.
    return intentNonceSet && sent == now;
}

nlohmann::json legacyMediaMessage(bool speaker, bool microphone) {
    return {{"type", "legacyMedia"}, {"speaker", speaker}, {"microphone", microphone}};
}

bool mayAnnounceMediaFeatures(bool speaker, bool microphone, const MediaFeatureState& state) {
    if (!state.isConnected || !state.supportsMedia || !state.generationCurrent) return false;
    // Turning both off needs only a connection, media support and a current generation.
    if (speaker || microphone) {
        return state.foreground && !state.backgrounded && !state.foregroundResumePending;
    }
    return true;
}

std::optional<nlohmann::json> audioTelemetryMessage(const nlohmann::json& telemetry,
                                                    const MediaReceiveCounters& counters,
                                                    std::uint64_t videoQueueDrops) {
    if (!telemetry.is_object()) return std::nullopt;
    // The copy keeps the telemetry members, and the assignments below overwrite any telemetry
    // member with the same name.
    nlohmann::json message = telemetry;
    message["type"] = "legacyAudioTelemetry";
    message["rxVideoQueueDrops"] = videoQueueDrops;
    message["rxMediaPackets"] = counters.receivedMediaPackets;
    message["rxMediaBytes"] = counters.receivedMediaBytes;
    message["rxRejectedSupport"] = counters.rejectedMediaSupport;
    message["rxRejectedSize"] = counters.rejectedMediaSize;
    // The count includes the six added members, so 35 telemetry members with unrelated names end
    // at 41 and are refused.
    if (message.size() > kTelemetryMaxMembers) return std::nullopt;
    const auto json = encodeCompactJSON(message);
    // An encoding failure also gives none.
    if (!json || json->size() > kTelemetryMaxBytes) return std::nullopt;
    return message;
}

}  // namespace slate::streams
