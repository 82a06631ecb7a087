#pragma once
// How the receiver talks to its screen: the delegate with its eight
// notifications, and the callback properties the screen assigns before it
// starts the receiver. Everything here is called on the main queue, except
// onMediaPacket, which runs synchronously on the receiver queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/video/VideoDimensions.h"

namespace slate {

class VideoReceiver;

// Coordinates normalised to the host picture: 0 to 1 on both axes.
struct NormalizedPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

struct NormalizedSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const NormalizedSize&, const NormalizedSize&) = default;
};

struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

// A decoded still image handed to the screen (cursor, host camera, sign-in
// screen): 8-bit RGBA rows, top to bottom.
struct ReceiverImage {
    int width = 0;
    int height = 0;
    Bytes rgba;
};

// The screen. Every call comes on the main queue with the receiver first.
class VideoReceiverDelegate {
public:
    virtual ~VideoReceiverDelegate() = default;

    virtual void connectedDidChange(VideoReceiver& receiver, bool connected) = 0;
    virtual void videoSizeDidChange(VideoReceiver& receiver, VideoDimensions size) = 0;
    virtual void inputSupportDidChange(VideoReceiver& receiver, bool enhancedInput, bool nativeTouch) = 0;
    virtual void mediaSupportDidChange(VideoReceiver& receiver, bool supported, std::int64_t generation) = 0;
    virtual void mediaStatusDidChange(VideoReceiver& receiver, const std::string& status) = 0;
    virtual void statusTextDidChange(VideoReceiver& receiver, const std::string& text) = 0;
    virtual void cursorPositionDidChange(VideoReceiver& receiver, NormalizedPoint position, bool visible) = 0;
    virtual void cursorImageDidChange(VideoReceiver& receiver, const ReceiverImage& image,
                                      NormalizedPoint anchor, NormalizedSize normalizedSize) = 0;
};

// The screen's callback properties. Assigned once, before start(port:);
// an empty function is simply not called.
struct VideoReceiverCallbacks {
    // The listener could not be restarted in this foreground period; the text
    // is the status text shown with it.
    std::function<void(const std::string& text)> onListenerFailure;
    std::function<void(bool speakerActive, std::int64_t generation)> onHostMediaState;
    std::function<void()> onHostWake;
    std::function<void(bool enabled, bool overlay, std::int64_t generation)> onPointerSupport;
    std::function<void(bool editable, std::optional<std::int64_t> requestID,
                       std::optional<NormalizedRect> focus)>
        onKeyboardFocus;
    // Receiver queue, synchronously: one accepted host audio payload.
    std::function<void(const Bytes& payload)> onMediaPacket;
    std::function<void()> onFirstVideoSample;
    std::function<void()> onConnectionHUDRouteChanged;
    std::function<void(bool locked)> onSecureLoginState;
    std::function<void(const std::optional<ReceiverImage>& image)> onSecureLoginImage;
    std::function<void(const std::string& offerID)> onQualityAdjustmentOffer;
    std::function<void(const std::string& offerID)> onQualityAdjustmentDismiss;
    std::function<void(bool enabled)> onFeatureAccess;
    std::function<void()> onRemoteHostsChanged;
    std::function<void(const std::optional<std::string>& text)> onRemotePairingPrompt;
    std::function<void(const nlohmann::json& capabilities)> onSideCapabilities;
    std::function<void(bool supported)> onSideTools;
    std::function<void(const std::string& type, const nlohmann::json& message)> onSideState;
    std::function<void(const ReceiverImage& image)> onCameraImage;
    std::function<void(const std::string& stream, const std::string& message)> onIPadCameraHostStop;
    std::function<void(const nlohmann::json& message)> onWindowTransfer;
};

}  // namespace slate
