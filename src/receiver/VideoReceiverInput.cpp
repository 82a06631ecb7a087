// Input senders: the screen's touches, pointer, scroll, text and keys become
// control messages on the host link. Touches, scroll, text and keys go
// through sendControl, so each is bound to the selection and secure-input
// epoch of its moment; pointer events go through the pointer pipeline (one
// packet in flight, moves coalesced).

#include "platform/Crypto.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverStreams.h"
#include "streams/InputMessages.h"

namespace slate {

void VideoReceiver::sendTouch(std::string_view phase, double x, double y) {
    sendControl(streams::touchMessage(phase, x, y));
}

void VideoReceiver::sendNativePointer(const NativePointerPolicy::Event& event) {
    streams_->pointerInput->send(event);
}

void VideoReceiver::configurePointer(bool enabled, bool overlay, std::int64_t generation) {
    streams_->pointerInput->configure(enabled, overlay, generation);
}

void VideoReceiver::sendPositionedScroll(double x, double y, double dx, double dy) {
    queue_->async([weak = weak_from_this(), x, y, dx, dy] {
        auto self = weak.lock();
        if (!self) return;
        self->sendControl(streams::positionedScrollMessage(x, y, dx, dy, self->supportsEnhancedInput_));
    });
}

streams::TextInputState VideoReceiver::textInputState(const std::string& ticket) const {
    streams::TextInputState state;
    state.supportsEnhancedInput = supportsEnhancedInput_;
    state.ticketCurrent = currentSecureInputEpoch() == ticket;
    state.isConnected = isConnected_;
    state.foreground = visibility_.isForeground();
    state.backgrounded = backgrounded_;
    state.secureLoginLocked = secureLoginLocked_;
    return state;
}

void VideoReceiver::sendText(std::string text, bool appendReturn, std::optional<std::string> expectedTicket) {
    if (text.empty()) return;
    const bool expected = expectedTicket.has_value();
    std::string ticket = expected ? std::move(*expectedTicket) : currentSecureInputEpoch();
    // The text may be a sign-in password: every copy made here is zeroed
    // once it has been handed on (or dropped).
    auto typed = std::make_shared<std::string>(std::move(text));
    queue_->async([weak = weak_from_this(), typed, appendReturn, expected, ticket = std::move(ticket)] {
        struct Wiper {
            std::string& text;
            ~Wiper() { crypto::wipe(text); }
        } wiper{*typed};
        auto self = weak.lock();
        if (!self) return;
        const streams::TextInputState state = self->textInputState(ticket);
        if (!streams::allowsTextInput(state, expected)) return;
        // The limit is read once: a lock arriving mid-text drops the rest
        // through the ticket instead.
        auto messages = streams::textInputMessages(*typed, appendReturn, state.secureLoginLocked);
        for (auto& message : messages) {
            self->sendControl(message, nullptr, std::nullopt, ticket);
            if (auto piece = message.find("text"); piece != message.end() && piece->is_string())
                crypto::wipe(piece->get_ref<std::string&>());
        }
    });
}

void VideoReceiver::sendKey(std::string key, std::optional<std::string> expectedTicket) {
    const bool expected = expectedTicket.has_value();
    std::string ticket = expected ? std::move(*expectedTicket) : currentSecureInputEpoch();
    queue_->async([weak = weak_from_this(), key = std::move(key), expected, ticket = std::move(ticket)] {
        auto self = weak.lock();
        if (!self) return;
        const streams::TextInputState state = self->textInputState(ticket);
        if (!streams::allowsKeyInput(state, expected, key)) return;
        self->sendControl(streams::keyMessage(key), nullptr, std::nullopt, ticket);
    });
}

}  // namespace slate
