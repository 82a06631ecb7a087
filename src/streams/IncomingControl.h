#pragma once
// Incoming control messages: the host's JSON objects on the host link,
// decoded into one typed event each. The receiver runs the decoder on its
// queue for every payload that the router calls a control message, applies
// the state checks of each event (connected, side tools, generation...)
// and tells the screen.
//
// What the decoder does, in this order:
//   1. Parses the bytes; anything but an object with a string "type" is
//      dropped (no event at all, no reply), and so is JSON nested deeper
//      than any control message (kMaxControlNesting, LooseJSON.h).
//   2. "qualityAdjustmentOffer" becomes an offer event when its "id" is a
//      36-character UUID, else it is dropped; it is never replayable.
//   3. "featureAccess", "remotePairGrant", "remotePairStatus" are read again
//      with the strict reader the caller gives; when it refuses them, they
//      are dropped.
//   4. Marks the message replayable when its type is one a two-computer
//      session replays (the receiver stores the raw bytes before acting).
//   5. Decodes the keys of its type by the loose rules (LooseJSON.h). A
//      required key that is missing or mistyped gives DroppedControl; the
//      message is still replayable by step 4.
//
// The receiver checks first that the application is visible and in the
// foreground: a hidden receiver parses nothing here (only "ping" is answered,
// by the router).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "media/StillImage.h"
#include "platform/Bytes.h"

namespace slate::streams {

// The types a two-computer session replays to a host it switches to, in
// replay order.
inline constexpr std::string_view kReplayableControlTypes[] = {"legacyInput",
                                                               "legacyAV",
                                                               "legacyPointerSupport",
                                                               "sideTools",
                                                               "sideWindowCapability",
                                                               "sideDisplayState",
                                                               "sideFullscreenState",
                                                               "sideRecordingState",
                                                               "legacyExclusiveSpeakerState"};
bool isReplayableControlType(std::string_view type);

// The side state types; "sideWindowState" and "computerCameraState" are not replayed.
bool isSideStateType(std::string_view type);

// A host cursor image is at most this large; a host picture's cursor never
// needs more, and the bound is checked before the image is decoded.
inline constexpr int kMaxCursorImageSide = 256;

// Text shown when the host stops the tablet camera without saying why.
inline constexpr std::string_view kIPadCameraStoppedByHost = "电脑已关闭摄像头预览";
// The host's stop message is cut to this many characters.
inline constexpr std::size_t kIPadCameraStopMessageCharacters = 240;

// A rectangle normalised to the host picture.
struct FocusRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const FocusRect&, const FocusRect&) = default;
};

// A required key was missing or of the wrong type: the handler does nothing.
struct DroppedControl {};
// A type this receiver does not handle.
struct UnknownControl {};

struct WelcomeControl {};  // confirms LAN application activity

struct PongControl {
    std::optional<double> t;  // "t" when it is a number
};

struct PingControl {
    nlohmann::json t;  // "t" as it came, whatever its type; the integer 0 when absent
};

struct KeyboardFocusControl {
    bool editable = false;
    std::optional<std::int64_t> requestID;  // "requestId"
    std::optional<FocusRect> focus;         // only a rectangle inside the picture
};

// "ipadCameraStatus" with state "stopped" and a UUID stream; the receiver
// acts only when the stream is the one its camera uplink serves.
struct IPadCameraStatusControl {
    std::string stream;   // upper-case canonical UUID
    std::string message;  // the host's text (first 240 characters) or the default text
};

struct HostWakeControl {
    Bytes raw;  // the message as received, for the wake store
};

struct WindowCapabilityControl {
    std::optional<bool> allowed;  // WindowTransferPolicy::capability
    nlohmann::json message;
};

// "sideWindowList", "sideWindowResult": passed to the screen unchanged.
struct WindowTransferReplyControl {
    std::string type;
    nlohmann::json message;
};

struct SideToolsControl {
    bool supported = false;      // "version" is an Int above 0
    bool cameraPreview = false;  // "capabilities"."ipadCameraPreview" is true
    nlohmann::json message;
};

struct DisplayState {
    std::string mode;            // "" when absent or not a string
    bool transitioning = false;  // false when absent or not a Bool
    bool extended = false;       // mode "extend" and not transitioning
    friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

// The six side state types; dropped by the receiver unless side tools are on.
struct SideStateControl {
    std::string type;
    nlohmann::json message;
    std::optional<bool> cameraActive;     // "computerCameraState": "active" as a Bool, else false
    std::optional<DisplayState> display;  // "sideDisplayState"
};

struct MediaSupportControl {  // "legacyAV"
    bool supported = false;
};

struct MediaStatusControl {  // "legacyMediaStatus"
    bool speakerActive = false;
    std::string text;
};

struct PointerSupportControl {  // "legacyPointerSupport"
    bool supported = false;     // "version" is the Int 1
    bool overlay = false;
};

struct InputSupportControl {  // "legacyInput"
    bool supported = false;
    bool nativeTouch = false;
};

struct CursorControl {
    bool visible = false;
    double x = 0, y = 0;
};

struct CursorImageControl {
    media::StillImage image;
    double anchorX = 0, anchorY = 0;  // "ax", "ay": the hot spot, fractions of the image
    double width = 0, height = 0;     // "nw", "nh": fractions of the host picture
};

struct QualityOfferControl {
    std::string id;  // as received
};

// "secureLoginHello", "remotePairStatus", "remotePairGrant", "featureAccess".
struct PairingControl {
    std::string type;
    nlohmann::json message;  // the strict reading for the three strictly read types
    Bytes raw;
};

using IncomingControlEvent =
    std::variant<DroppedControl, UnknownControl, WelcomeControl, PongControl, PingControl,
                 KeyboardFocusControl, IPadCameraStatusControl, HostWakeControl, WindowCapabilityControl,
                 WindowTransferReplyControl, SideToolsControl, SideStateControl, MediaSupportControl,
                 MediaStatusControl, PointerSupportControl, InputSupportControl, CursorControl,
                 CursorImageControl, QualityOfferControl, PairingControl>;

struct IncomingControl {
    std::string type;
    bool replayable = false;  // the receiver keeps the raw bytes for a two-computer session
    IncomingControlEvent event;
};

struct IncomingControlOptions {
    // The strict object reader for the pairing and identity messages (the
    // LAN handshake's reader, limited to 4096 bytes): the object, or none
    // when it refuses the bytes. Without one those messages are dropped.
    std::function<std::optional<nlohmann::json>(ByteView)> strictReader;
};

// One control payload as an event; none when it is not an object with a
// string "type" or it is dropped before its type is dispatched.
std::optional<IncomingControl> decodeIncomingControl(ByteView payload, const IncomingControlOptions& options);

// The answer to a "ping": exactly {"type": "pong", "t": t, "mt": now}, with
// "mt" the wall clock in milliseconds since 1970 as a floating-point number.
nlohmann::json pongReply(const nlohmann::json& t, double wallMs);

// The wall clock in milliseconds since 1970 with its fraction.
double preciseWallMs();

}  // namespace slate::streams
