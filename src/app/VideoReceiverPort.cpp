/*
 * Sits between a video receiver and its screen: it registers itself as the receiver's delegate and
 * passes each event to the screen, while that is still alive, and to an optional echo delegate.
 * Options can add steps after the screen's own first-sample, listener-failure and
 * connection-caption callbacks. They can also override the listen port and extend the callbacks
 * before they reach the receiver. The port also hands out wake and remote-hosts ports over the
 * same receiver.
 */
#include "app/VideoReceiverPort.h"

#include "app/VideoReceiverRemoteHostsPort.h"
#include "app/VideoReceiverWakePort.h"

namespace slate::app {

std::shared_ptr<VideoReceiverPort> VideoReceiverPort::create(std::shared_ptr<VideoReceiver> receiver,
                                                             std::shared_ptr<DispatchQueue> mainQueue,
                                                             Options options) {
    auto port =
        std::make_shared<VideoReceiverPort>(std::move(receiver), std::move(mainQueue), std::move(options));
    // The delegate is set only after make_shared, since the receiver is given a shared pointer to
    // the finished port; a port constructed directly gets no events.
    port->receiver_->setDelegate(std::static_pointer_cast<VideoReceiverDelegate>(port));
    return port;
}

VideoReceiverPort::VideoReceiverPort(std::shared_ptr<VideoReceiver> receiver,
                                     std::shared_ptr<DispatchQueue> mainQueue, Options options)
    : receiver_(std::move(receiver)), mainQueue_(std::move(mainQueue)), options_(std::move(options)) {}

void VideoReceiverPort::setCallbacks(VideoReceiverCallbacks callbacks) {
    if (options_.afterFirstVideoSample) {
        // The screen's callback runs first and the option's step second; a missing screen callback
        // is skipped but the step still runs.
        callbacks.onFirstVideoSample = [screen = std::move(callbacks.onFirstVideoSample),
                                        after = options_.afterFirstVideoSample] {
            if (screen) screen();
            after();
        };
    }
    if (options_.afterListenerFailure) {
        callbacks.onListenerFailure = [screen = std::move(callbacks.onListenerFailure),
                                       after = options_.afterListenerFailure](const std::string& text) {
            if (screen) screen(text);
            after(text);
        };
    }
    // Extensions see the already wrapped callbacks and may change them before the receiver gets
    // them.
    if (options_.extendCallbacks) options_.extendCallbacks(*receiver_, callbacks);
    receiver_->setCallbacks(std::move(callbacks));
}

void VideoReceiverPort::start(std::uint16_t port) {
    // A configured listen port wins over the one the caller asks for.
    receiver_->start(options_.listenPort.value_or(port));
}

void VideoReceiverPort::readConnectionHUD(std::function<void(std::optional<std::string>)> completion) {
    // Without an extra step the completion goes straight to the receiver unchanged.
    if (!options_.afterConnectionHUD) return receiver_->readConnectionHUD(std::move(completion));
    receiver_->readConnectionHUD([completion = std::move(completion),
                                  after = options_.afterConnectionHUD](std::optional<std::string> caption) {
        if (completion) completion(caption);
        after(caption);
    });
}

template <class Screen, class Echo>
void VideoReceiverPort::forward(Screen&& notify, Echo&& echo) {
    // The screen is held weakly and skipped once gone; the echo delegate, when set, gets every
    // event regardless.
    if (auto screen = screen_.lock()) notify(*screen);
    if (options_.echo) echo(*options_.echo);
}

void VideoReceiverPort::connectedDidChange(VideoReceiver& receiver, bool connected) {
    // Each delegate event below is forwarded the same way: the screen gets it without the receiver
    // argument, the echo with it.
    forward([&](ReceiverEvents& s) { s.connectedDidChange(connected); },
            [&](VideoReceiverDelegate& e) { e.connectedDidChange(receiver, connected); });
}

void VideoReceiverPort::videoSizeDidChange(VideoReceiver& receiver, VideoDimensions size) {
    forward([&](ReceiverEvents& s) { s.videoSizeDidChange(size); },
            [&](VideoReceiverDelegate& e) { e.videoSizeDidChange(receiver, size); });
}

void VideoReceiverPort::inputSupportDidChange(VideoReceiver& receiver, bool enhancedInput, bool nativeTouch) {
    forward([&](ReceiverEvents& s) { s.inputSupportDidChange(enhancedInput, nativeTouch); },
            [&](VideoReceiverDelegate& e) { e.inputSupportDidChange(receiver, enhancedInput, nativeTouch); });
}

void VideoReceiverPort::mediaSupportDidChange(VideoReceiver& receiver, bool supported,
                                              std::int64_t generation) {
    forward([&](ReceiverEvents& s) { s.mediaSupportDidChange(supported, generation); },
            [&](VideoReceiverDelegate& e) { e.mediaSupportDidChange(receiver, supported, generation); });
}

void VideoReceiverPort::mediaStatusDidChange(VideoReceiver& receiver, const std::string& status) {
    forward([&](ReceiverEvents& s) { s.mediaStatusDidChange(status); },
            [&](VideoReceiverDelegate& e) { e.mediaStatusDidChange(receiver, status); });
}

void VideoReceiverPort::statusTextDidChange(VideoReceiver& receiver, const std::string& text) {
    forward([&](ReceiverEvents& s) { s.statusTextDidChange(text); },
            [&](VideoReceiverDelegate& e) { e.statusTextDidChange(receiver, text); });
}

void VideoReceiverPort::cursorPositionDidChange(VideoReceiver& receiver, NormalizedPoint position,
                                                bool visible) {
    forward([&](ReceiverEvents& s) { s.cursorPositionDidChange(position, visible); },
            [&](VideoReceiverDelegate& e) { e.cursorPositionDidChange(receiver, position, visible); });
}

void VideoReceiverPort::cursorImageDidChange(VideoReceiver& receiver, const ReceiverImage& image,
                                             NormalizedPoint anchor, NormalizedSize normalizedSize) {
    forward(
        [&](ReceiverEvents& s) { s.cursorImageDidChange(image, anchor, normalizedSize); },
        [&](VideoReceiverDelegate& e) { e.cursorImageDidChange(receiver, image, anchor, normalizedSize); });
}

std::shared_ptr<WakeScreenPort> VideoReceiverPort::wakeScreenPort() {
    // Each call makes a new wake port over the shared receiver.
    return std::make_shared<VideoReceiverWakePort>(receiver_);
}

std::shared_ptr<RemoteHostsScreenPort> VideoReceiverPort::remoteHostsPort() {
    // Like the wake port, a fresh remote-hosts port is made on each call.
    return std::make_shared<VideoReceiverRemoteHostsPort>(receiver_);
}

}  // namespace slate::app
