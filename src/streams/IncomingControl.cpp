/*
 * Turns one control payload into an IncomingControl. decodeIncomingControl parses the bytes, reads
 * the string "type", settles the quality offer and the strict re-read of the pairing types, then
 * hands the message to decodeEvent. decodeEvent dispatches on the type string to small readers
 * that read keys through the loose accessors: a missing or mistyped optional key falls back to a
 * default, while a missing required key gives DroppedControl. The replayable flag comes from the
 * fixed type list alone. pongReply and preciseWallMs build the answer to a ping.
 */
#include "streams/IncomingControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media/LegacyMediaStatusPolicy.h"
#include "platform/Encoding.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"
#include "screenmodel/WindowTransferPolicy.h"
#include "streams/LooseJSON.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;

// Membership sends a message to sideState, which reads extra keys only for computerCameraState and
// sideDisplayState; the other four keep just their type and message.
constexpr std::string_view kSideStateTypes[] = {"sideFullscreenState", "sideRecordingState",
                                                "computerCameraState", "legacyExclusiveSpeakerState",
                                                "sideDisplayState",    "sideWindowState"};
// These types are parsed a second time by the strict reader in decodeIncomingControl before
// decodeEvent wraps them in PairingControl.
constexpr std::string_view kStrictTypes[] = {"featureAccess", "remotePairGrant", "remotePairStatus"};
// The focus rectangle may overshoot the picture by this much (rounding on
// the host) and is then cut to the picture.
constexpr double kFocusSlack = 1.000001;

// An exact, case-sensitive match against a short fixed list.
template <std::size_t N>
bool isOneOf(std::string_view type, const std::string_view (&types)[N]) {
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

const Json* at(const Json& object, std::string_view key) {
    return loose::member(object, key);
}

// The first `count` user-perceived characters of valid UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
    // Text with at most count + 1 boundaries is returned whole; otherwise it is cut at the byte
    // offset boundaries[count].
    const auto boundaries = unicode::graphemeBoundaries(text);
    if (boundaries.size() <= count + 1) return text;
    return text.substr(0, boundaries[count]);
}

// Either a whole rectangle or none: all four numbers must be present and finite, the origin in [0,
// 1), sizes positive, and the far edges within the slack; e.g. x 0.5 with width 0.5000005 passes
// and the width is cut to 0.5.
std::optional<FocusRect> focusRect(const Json* value) {
    const Json* rect = loose::object(value);
    if (!rect) return std::nullopt;
    const auto x = loose::number(at(*rect, "x"));
    const auto y = loose::number(at(*rect, "y"));
    const auto width = loose::number(at(*rect, "width"));
    const auto height = loose::number(at(*rect, "height"));
    if (!x || !y || !width || !height) return std::nullopt;
    for (double v : {*x, *y, *width, *height}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (!(*x >= 0 && *x < 1 && *y >= 0 && *y < 1 && *width > 0 && *height > 0)) return std::nullopt;
    if (!(*x + *width <= kFocusSlack && *y + *height <= kFocusSlack)) return std::nullopt;
    return FocusRect{*x, *y, std::min(*width, 1 - *x), std::min(*height, 1 - *y)};
}

// Only "editable" is required; a missing requestId or a rejected focusRect leaves that field empty
// without dropping the event.
IncomingControlEvent keyboardFocus(const Json& message) {
    const auto editable = loose::boolean(at(message, "editable"));
    if (!editable) return DroppedControl{};
    return KeyboardFocusControl{*editable, loose::integer(at(message, "requestId")),
                                focusRect(at(message, "focusRect"))};
}

// Only state "stopped" with a well-formed UUID stream is passed on, and the stream is upper-cased
// to match the uplink's spelling.
IncomingControlEvent ipadCameraStatus(const Json& message) {
    const auto state = loose::string(at(message, "state"));
    const auto stream = loose::string(at(message, "stream"));
    if (!state || *state != "stopped" || !stream || !uuid::isWellFormed(*stream)) return DroppedControl{};
    const auto text = loose::string(at(message, "message"));
    // A "message" that is not a string gives the default text; a string is cut to 240 characters,
    // and an empty string stays empty.
    return IPadCameraStatusControl{uuid::upper(*stream),
                                   text ? firstCharacters(*text, kIPadCameraStopMessageCharacters)
                                        : std::string(kIPadCameraStoppedByHost)};
}

// supported needs an integer version above 0; cameraPreview stays false unless "capabilities" is
// an object whose "ipadCameraPreview" is true.
IncomingControlEvent sideTools(const Json& message) {
    const auto version = loose::integer(at(message, "version"));
    bool preview = false;
    if (const Json* capabilities = loose::object(at(message, "capabilities"))) {
        preview = loose::boolean(at(*capabilities, "ipadCameraPreview")).value_or(false);
    }
    return SideToolsControl{version && *version > 0, preview, message};
}

// cameraActive and display stay empty for the other four side state types.
IncomingControlEvent sideState(const std::string& type, const Json& message) {
    SideStateControl state{type, message, std::nullopt, std::nullopt};
    if (type == "computerCameraState") {
        state.cameraActive = loose::boolean(at(message, "active")).value_or(false);
    } else if (type == "sideDisplayState") {
        DisplayState display;
        display.mode = loose::string(at(message, "mode")).value_or("");
        display.transitioning = loose::boolean(at(message, "transitioning")).value_or(false);
        // E.g. mode "extend" while transitioning is not yet extended; a missing mode reads as ""
        // and is never extended.
        display.extended = display.mode == "extend" && !display.transitioning;
        state.display = display;
    }
    return state;
}

IncomingControlEvent mediaStatus(const Json& message) {
    const auto state = loose::string(at(message, "state"));
    const bool speaker = loose::boolean(at(message, "speaker")).value_or(false);
    // The speaker counts as active only when "speaker" is true and the state is "active" or
    // "info"; the text is taken whatever the state.
    const bool active = speaker && state && (*state == "active" || *state == "info");
    return MediaStatusControl{active, media::LegacyMediaStatusPolicy::description(message)};
}

IncomingControlEvent cursorImage(const Json& message) {
    const auto png = loose::string(at(message, "png"));
    const auto width = loose::number(at(message, "nw"));
    const auto height = loose::number(at(message, "nh"));
    // "png", "nw" and "nh" are required; a missing "ax" or "ay" reads as 0.
    if (!png || !width || !height) return DroppedControl{};
    const auto data = encoding::fromBase64(*png);
    if (!data) return DroppedControl{};
    // The size is read from the header and refused before decoding: a few
    // bytes of PNG can declare an image of gigabytes.
    auto image = media::decodeStillImage(*data, {kMaxCursorImageSide, kMaxCursorImageSide});
    if (!image) return DroppedControl{};
    return CursorImageControl{std::move(*image), loose::number(at(message, "ax")).value_or(0),
                              loose::number(at(message, "ay")).value_or(0), *width, *height};
}

// Dispatches by exact type string in this order; unmatched types become UnknownControl, and the
// raw payload is copied only for the pairing types and "hostWake".
IncomingControlEvent decodeEvent(const std::string& type, const Json& message, ByteView payload) {
    if (type == "welcome") return WelcomeControl{};
    if (type == "pong") return PongControl{loose::number(at(message, "t"))};
    // "secureLoginHello" is not read strictly, so its message is the loose parse; the three strict
    // types arrive here already replaced by the strict object.
    if (type == "secureLoginHello" || isOneOf(type, kStrictTypes)) {
        return PairingControl{type, message, Bytes(payload.begin(), payload.end())};
    }
    if (type == "keyboardFocus") return keyboardFocus(message);
    if (type == "ipadCameraStatus") return ipadCameraStatus(message);
    if (type == "hostWake") return HostWakeControl{Bytes(payload.begin(), payload.end())};
    if (type == "sideWindowCapability")
        return WindowCapabilityControl{WindowTransferPolicy::capability(message), message};
    if (type == "sideWindowList" || type == "sideWindowResult")
        return WindowTransferReplyControl{type, message};
    if (type == "sideTools") return sideTools(message);
    if (isSideStateType(type)) return sideState(type, message);
    if (type == "legacyAV") {
        const auto version = loose::integer(at(message, "version"));
        return MediaSupportControl{version && *version > 0};
    }
    if (type == "legacyMediaStatus") return mediaStatus(message);
    if (type == "legacyPointerSupport") {
        // Unlike "legacyAV" and "legacyInput", pointer support needs the version to be exactly 1:
        // version 2 gives supported false.
        const auto version = loose::integer(at(message, "version"));
        return PointerSupportControl{version && *version == 1,
                                     loose::boolean(at(message, "cursorOverlay")).value_or(false)};
    }
    if (type == "legacyInput") {
        const auto version = loose::integer(at(message, "version"));
        return InputSupportControl{version && *version > 0,
                                   loose::boolean(at(message, "nativeTouch")).value_or(false)};
    }
    if (type == "ping") {
        // "t" is kept as raw JSON so the pong can echo it whatever its type.
        const Json* t = at(message, "t");
        return PingControl{t ? *t : Json(0)};
    }
    if (type == "cursor") {
        // Only the integer 1 shows the cursor; any other value, or none, hides it.
        const auto visible = loose::integer(at(message, "v"));
        return CursorControl{visible && *visible == 1, loose::number(at(message, "x")).value_or(0),
                             loose::number(at(message, "y")).value_or(0)};
    }
    if (type == "cursorImg") return cursorImage(message);
    return UnknownControl{};
}

}  // namespace

bool isReplayableControlType(std::string_view type) {
    return isOneOf(type, kReplayableControlTypes);
}

bool isSideStateType(std::string_view type) {
    return isOneOf(type, kSideStateTypes);
}

std::optional<IncomingControl> decodeIncomingControl(ByteView payload,
                                                     const IncomingControlOptions& options) {
    auto parsed = parseControlObject(payload);
    // Unparsable bytes or a "type" that is not a string produce no event at all.
    if (!parsed) return std::nullopt;
    Json message = std::move(*parsed);
    const auto type = loose::string(at(message, "type"));
    if (!type) return std::nullopt;

    // Handled before the strict types and the replay marking; the id keeps its received spelling
    // and the offer is never replayable.
    if (*type == "qualityAdjustmentOffer") {
        const auto id = loose::string(at(message, "id"));
        if (!id || !uuid::isWellFormed(*id)) return std::nullopt;
        return IncomingControl{*type, false, QualityOfferControl{*id}};
    }
    if (isOneOf(*type, kStrictTypes)) {
        // The pairing messages carry keys and grants: a duplicate key or
        // trailing data that the loose parser would let through refuses them.
        auto strict = options.strictReader ? options.strictReader(payload) : std::nullopt;
        if (!strict || !strict->is_object()) return std::nullopt;
        message = std::move(*strict);
    }
    // The flag depends only on the type, so a replayable message keeps it even when decodeEvent
    // returns DroppedControl.
    return IncomingControl{*type, isReplayableControlType(*type), decodeEvent(*type, message, payload)};
}

Json pongReply(const Json& t, double wallMs) {
    return Json{{"type", "pong"}, {"t", t}, {"mt", wallMs}};
}

double preciseWallMs() {
    // Microseconds divided by 1000 keep three decimal places, e.g. 1500 microseconds after the
    // epoch gives 1.5.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1000.0;
}

}  // namespace slate::streams
