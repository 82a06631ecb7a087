// Received payloads and control messages. Every payload of the host link
// goes through the payload router (sign-in records, host camera stills, host
// audio, control messages, video); each control message is decoded into one
// event and acted on here: receiver state changes on the receiver queue,
// screen notifications on the main queue, carrying the side generation of
// the moment so that a notification of a dropped link is never delivered.

#include <string>
#include <type_traits>
#include <variant>

#include "platform/Log.h"
#include "receiver/LANPairingWire.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverStreams.h"
#include "streams/IncomingControl.h"
#include "streams/LooseJSON.h"

namespace slate {
namespace {

// The strict reader's byte limit for the pairing and identity messages.
constexpr std::int64_t kStrictControlLimit = 4096;

// An overload set: it inherits from every lambda given to it and brings each call operator into
// scope, so std::visit chooses the lambda whose parameter matches the event's alternative.
template <class... F>
struct Handlers : F... {
    using F::operator()...;
};
// The deduction guide lets `Handlers{...}` take its base types from the lambdas themselves,
// because a lambda's type cannot be named.
template <class... F>
Handlers(F...) -> Handlers<F...>;

}  // namespace

// The payload is moved into the router, which picks its handler; nothing is inspected or filtered
// here.
void VideoReceiver::handlePayload(Bytes payload) {
    streams_->router.route(std::move(payload));
}

void VideoReceiver::handleControlJSON(ByteView payload) {
    // A hidden receiver parses nothing here; the router answers its pings.
    if (!visibility_.isForeground() || backgrounded_) return;
    streams::IncomingControlOptions options;
    // The strict reader parses a message with LANPairingWire::object under the kStrictControlLimit
    // byte cap. It yields nullopt when that call rejects the bytes, and otherwise moves the parsed
    // object out.
    options.strictReader = [](ByteView bytes) -> std::optional<nlohmann::json> {
        auto object = LANPairingWire::object(bytes, kStrictControlLimit);
        if (!object) return std::nullopt;
        return std::move(*object);
    };
    // Bytes the decoder cannot turn into a control end the call here, before any replay or visit.
    auto control = streams::decodeIncomingControl(payload, options);
    if (!control) return;
    // A quality offer goes only to the offer tracker and returns at once, so it is never stored
    // for replay. The visitor's QualityOfferControl branch below is there only so that every
    // alternative has a handler.
    if (const auto* offer = std::get_if<streams::QualityOfferControl>(&control->event)) {
        streams_->qualityOffers->receive(offer->id);
        return;
    }
    // A pong is parsed a second time as a plain object for handleForegroundPong. It then goes on
    // to replay and visit like the others, where its branch does nothing.
    if (std::holds_alternative<streams::PongControl>(control->event)) {
        if (auto message = streams::parseControlObject(payload)) handleForegroundPong(*message);
    }
    // A replayable control is kept only while an authenticated LAN host or a remote client is
    // present. It is keyed by type, so a later message of the same type replaces the earlier one.
    // The bytes are copied because the view does not outlive this call.
    if (control->replayable && (authenticatedLANHost_ || remoteClient_)) {
        streams_->coworkReplay[control->type] = Bytes(payload.begin(), payload.end());
    }

    // The generation is read once, before any handler runs. For example, if the message arrives at
    // generation 7 and sideGeneration_ is 8 by the time the main queue runs the work, the work is
    // skipped.
    const std::int64_t generation = sideGeneration_;
    // Runs `work` on the main queue while the side generation is still the
    // one of this message.
    const auto onScreen = [this, generation](auto work) {
        // Queued work holds only a weak reference, so a destroyed receiver is never touched and
        // the queue does not keep it alive.
        mainQueue_->async([weak = weak_from_this(), generation, work = std::move(work)]() mutable {
            auto self = weak.lock();
            if (!self || self->sideGeneration_ != generation) return;
            work(*self);
        });
    };

    // Only the branch for the event's type runs. The branches that capture by reference use
    // onScreen and generation at once while visit runs; anything queued captures its own copies.
    std::visit(
        Handlers{
            [](const streams::DroppedControl&) {},
            [](const streams::UnknownControl&) {},
            [](const streams::PongControl&) {},
            [this](const streams::PairingControl& pairing) {
                // Pairing types are matched by exact string. A type not listed here is ignored
                // without a message.
                if (pairing.type == "secureLoginHello") {
                    handleSecureLoginHello(pairing.message);
                } else if (pairing.type == "featureAccess") {
                    handleFeatureAccess(pairing.message);
                } else if (pairing.type == "remotePairStatus") {
                    handleRemotePairStatus(pairing.message);
                } else if (pairing.type == "remotePairGrant") {
                    handleRemotePairGrant(pairing.message);
                }
            },
            [](const streams::QualityOfferControl&) {},
            [this](const streams::WelcomeControl&) { noteLANApplicationActivity(true); },
            [this](const streams::PingControl& ping) {
                // The reply echoes the ping's `t` alongside this side's wall-clock milliseconds.
                sendControl(streams::pongReply(ping.t, pongWallMs()));
            },
            [&](const streams::KeyboardFocusControl& focus) {
                // Connection and enhanced input are checked on the receiver queue. Connection is
                // checked again on the main queue, because it can drop before the queued work
                // runs.
                if (!isConnected_ || !supportsEnhancedInput_) return;
                onScreen([focus](VideoReceiver& self) {
                    if (!self.isConnected_) return;
                    // The rect stays empty when the message carries no focus rectangle, and the
                    // screen receives nullopt.
                    std::optional<NormalizedRect> rect;
                    if (focus.focus)
                        rect = NormalizedRect{focus.focus->x, focus.focus->y, focus.focus->width,
                                              focus.focus->height};
                    auto screen = self.callbacks();
                    if (screen->onKeyboardFocus)
                        screen->onKeyboardFocus(focus.editable, focus.requestID, rect);
                });
            },
            [&](const streams::IPadCameraStatusControl& status) {
                // A status is acted on only when it names the uplink's current stream. It is
                // ignored when there is no stream or when the stream differs.
                const auto current = streams_->ipadCameraUplink->stream();
                if (!current || *current != status.stream) return;  // an older stream
                streams_->ipadCameraGate.stop();
                // Here the uplink is cleared with `false`; when camera preview is withdrawn
                // further down, it is cleared with `true`.
                streams_->ipadCameraUplink->clear(false);
                onScreen([status](VideoReceiver& self) {
                    auto screen = self.callbacks();
                    if (screen->onIPadCameraHostStop)
                        screen->onIPadCameraHostStop(status.stream, status.message);
                });
            },
            [&](const streams::HostWakeControl& wake) {
                // The screen hears of a wake only when handleHostWakeAccepted accepts the raw
                // message.
                if (!handleHostWakeAccepted(wake.raw)) return;
                onScreen([](VideoReceiver& self) {
                    if (!self.isConnected()) return;
                    auto screen = self.callbacks();
                    if (screen->onHostWake) screen->onHostWake();
                });
            },
            [&](const streams::WindowCapabilityControl& capability) {
                // A missing `allowed` counts as false and clears the stored context.
                if (capability.allowed.value_or(false)) {
                    transferAllowedContext_ = windowTransferContext();
                } else {
                    transferAllowedContext_.reset();
                }
                // The message is forwarded whether or not transfer is allowed.
                // forwardWindowTransfer captures the context as it stands after the change above.
                forwardWindowTransfer(capability.message);
            },
            [&](const streams::WindowTransferReplyControl& reply) { forwardWindowTransfer(reply.message); },
            [&](const streams::SideToolsControl& tools) {
                // The flags change on the receiver queue before the screen hears of them.
                // SideStateControl reads supportsSideTools_ and does nothing while it is false.
                supportsSideTools_ = tools.supported;
                streams_->supportsIPadCameraPreview = tools.cameraPreview;
                // When camera preview is withdrawn, the gate stops and the uplink is cleared, so
                // no camera stream remains.
                if (!tools.cameraPreview) {
                    streams_->ipadCameraGate.stop();
                    streams_->ipadCameraUplink->clear(true);
                }
                // Always delivered: the screen must learn that the tools went away.
                mainQueue_->async(
                    [weak = weak_from_this(), supported = tools.supported, message = tools.message] {
                        auto self = weak.lock();
                        if (!self) return;
                        auto screen = self->callbacks();
                        if (screen->onSideTools) screen->onSideTools(supported);
                        if (screen->onSideCapabilities) screen->onSideCapabilities(message);
                    });
            },
            [&](const streams::SideStateControl& state) {
                // Side state is dropped until a SideToolsControl has reported the tools as
                // supported.
                if (!supportsSideTools_) return;
                if (state.cameraActive) {
                    {
                        // cameraToken_ is incremented under cameraTokenLock_, while cameraEpoch_
                        // and cameraActive_ are set without it. All three change only when the
                        // message carries cameraActive.
                        std::lock_guard lock(cameraTokenLock_);
                        ++cameraToken_;
                    }
                    ++cameraEpoch_;  // stills already on their way are stale
                    cameraActive_ = *state.cameraActive;
                }
                if (state.display) {
                    // Display fields are applied only when the message includes a display section.
                    transferExtended_ = state.display->extended;
                    // A requested display-mode change is confirmed by the host's settled state.
                    if (auto host = activeManagedHostID())
                        hostRecovery_.displayState(*host, state.display->mode, state.display->transitioning);
                }
                onScreen([type = state.type, message = state.message](VideoReceiver& self) {
                    auto screen = self.callbacks();
                    if (screen->onSideState) screen->onSideState(type, message);
                });
            },
            [&](const streams::MediaSupportControl& media) {
                supportsMedia_ = media.supported;
                // The generation is also passed to the delegate along with the support flag.
                onScreen([supported = media.supported, generation](VideoReceiver& self) {
                    if (auto target = self.delegate())
                        target->mediaSupportDidChange(self, supported, generation);
                });
            },
            [&](const streams::MediaStatusControl& status) {
                onScreen([status, generation](VideoReceiver& self) {
                    auto screen = self.callbacks();
                    if (screen->onHostMediaState) screen->onHostMediaState(status.speakerActive, generation);
                    if (auto target = self.delegate()) target->mediaStatusDidChange(self, status.text);
                });
            },
            [&](const streams::PointerSupportControl& pointer) {
                // An unsupported pointer resets the sender before the flag is cleared; a supported
                // one leaves the sender untouched.
                if (!pointer.supported) streams_->pointerSender->reset();
                supportsNativePointer_ = pointer.supported;
                onScreen([pointer, generation](VideoReceiver& self) {
                    // Pointer setup runs on the main queue and is given the generation of this
                    // message.
                    self.configurePointer(pointer.supported, pointer.overlay, generation);
                });
            },
            [&](const streams::InputSupportControl& input) {
                supportsEnhancedInput_ = input.supported;
                // Always delivered, like the side tools.
                mainQueue_->async([weak = weak_from_this(), input] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (auto target = self->delegate())
                        target->inputSupportDidChange(*self, input.supported, input.nativeTouch);
                });
            },
            [&](const streams::CursorControl& cursor) {
                // The whole cursor message is copied into the closure; the point is built only on
                // the main queue.
                onScreen([cursor](VideoReceiver& self) {
                    if (auto target = self.delegate())
                        target->cursorPositionDidChange(self, NormalizedPoint{cursor.x, cursor.y},
                                                        cursor.visible);
                });
            },
            [&](const streams::CursorImageControl& cursor) {
                onScreen([cursor](VideoReceiver& self) {
                    if (auto target = self.delegate()) {
                        target->cursorImageDidChange(
                            self, ReceiverImage{cursor.image.width, cursor.image.height, cursor.image.rgba},
                            NormalizedPoint{cursor.anchorX, cursor.anchorY},
                            NormalizedSize{cursor.width, cursor.height});
                    }
                });
            },
        },
        control->event);
}

// A window-transfer message goes to the screen only while the receiver is
// connected and the window-transfer context is the one it arrived in.
void VideoReceiver::forwardWindowTransfer(const nlohmann::json& message) {
    // The context is captured when the work is queued and compared when it runs. A message from an
    // earlier context, or one that arrives while disconnected, is dropped.
    mainQueue_->async([weak = weak_from_this(), context = windowTransferContext(), message] {
        auto self = weak.lock();
        if (!self || !self->isConnected_ || self->windowTransferContext() != context) return;
        auto screen = self->callbacks();
        if (screen->onWindowTransfer) screen->onWindowTransfer(message);
    });
}

}  // namespace slate
