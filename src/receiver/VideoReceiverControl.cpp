// Received payloads: each whole payload of the host link goes by its first
// bytes to the control handler or the video path (audio, host camera stills
// and sign-in records have their own checks). Of the control messages the
// receiver acts on "welcome", which confirms the session, and answers
// "ping"; other types are ignored.

#include <string>

#include "platform/Log.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"
#include "streams/HostPayloadKind.h"

namespace slate {

void VideoReceiver::handlePayload(Bytes payload) {
    // Only the authenticated connection may carry host link payloads.
    if (connection_ && connection_ != authenticatedLocal_) return;
    const auto kind = streams::classifyHostPayload(payload);

    if (backgrounded_ || !visibility_.isForeground()) {
        // While hidden only a "ping" is answered, so the host keeps the link.
        if (kind != streams::HostPayloadKind::control) return;
        auto message = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        if (message.is_object()) {
            const auto type = message.find("type");
            if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "ping") {
                answerPing(message);
            }
        }
        return;
    }

    switch (kind) {
        case streams::HostPayloadKind::secureLogin:
        case streams::HostPayloadKind::cameraImage:
            // A sign-in record needs the sign-in stream and a camera still
            // an active camera preview; this receiver opens neither.
            return;
        case streams::HostPayloadKind::audio: {
            ++receivedMediaPackets_;
            receivedMediaBytes_ += payload.size();
            if (!supportsMedia_) {
                ++rejectedMediaSupport_;
                return;
            }
            if (payload.size() < streams::kAudioPayloadMin || payload.size() > streams::kAudioPayloadMax) {
                ++rejectedMediaSize_;
                return;
            }
            auto screen = callbacks();
            if (screen->onMediaPacket) screen->onMediaPacket(payload);
            return;
        }
        case streams::HostPayloadKind::control:
            handleControlJSON(payload);
            return;
        case streams::HostPayloadKind::video:
            videoPath_->handleAnnexB(payload);
            return;
    }
}

void VideoReceiver::handleControlJSON(ByteView payload) {
    if (!visibility_.isForeground() || backgrounded_) return;
    auto message = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!message.is_object()) return;  // also a parse failure
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();

    if (kind == "welcome") {
        noteLANApplicationActivity(true);
    } else if (kind == "ping") {
        answerPing(message);
    } else if (kind == "pong") {
        handleForegroundPong(message);
    }
}

// "pong" echoes "t" exactly as it came (0 when absent) and adds our wall
// clock in milliseconds as a floating-point number.
void VideoReceiver::answerPing(const nlohmann::json& message) {
    const auto t = message.find("t");
    nlohmann::json pong = {
        {"type", "pong"},
        {"t", t != message.end() ? *t : nlohmann::json(0)},
        {"mt", static_cast<double>(clock_->wallMs())},
    };
    sendControl(pong);
}

}  // namespace slate
