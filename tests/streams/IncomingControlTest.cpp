/*
 * Tests decodeIncomingControl, which turns one control payload into an IncomingControl holding an
 * event variant and a replayable flag. It returns nullopt when the payload is not a JSON object
 * with a string "type". When a known type's fields fail checks it yields DroppedControl instead,
 * and an unknown type yields UnknownControl. The cases pin its loose number and bool reading,
 * field bounds, text limits, image checks and strict reading of pairing messages. They also cover
 * replayability by type and a nesting limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "media/ImageFixtures.h"
#include "platform/Encoding.h"
#include "streams/IncomingControl.h"
#include "streams/LooseJSON.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;

std::optional<IncomingControl> decode(const std::string& json, IncomingControlOptions options = {}) {
    return decodeIncomingControl(viewOf(json), options);
}

// On a missing or wrong event it records the failure and returns a default T, so the caller's
// field checks still run without a throwing std::get.
template <class T>
T eventOf(const std::string& json) {
    const auto decoded = decode(json);
    EXPECT_TRUE(decoded) << json;
    if (!decoded) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(decoded->event))
        << json << " gave event #" << decoded->event.index();
    return std::holds_alternative<T>(decoded->event) ? std::get<T>(decoded->event) : T{};
}

// True only for a decoded payload whose handler dropped it, as opposed to the nullopt of a
// malformed payload.
bool dropped(const std::string& json) {
    const auto decoded = decode(json);
    return decoded && std::holds_alternative<DroppedControl>(decoded->event);
}

// Unparseable text, an array, a non-string or null type, no type, trailing text and a bare JSON
// string all give nullopt, not DroppedControl.
TEST(IncomingControl, EntryDropsWhatIsNotATypedObject) {
    for (const char* json :
         {"{", "[]", R"({"type":1})", R"({"t":1})", "{} x", R"("ping")", R"({"type":null})"}) {
        EXPECT_FALSE(decode(json)) << json;
    }
}

// Int is a number with an exact integer value (1.0 too, true not); Bool is
// true/false or the numbers 0 and 1.
TEST(IncomingControl, LooseTyping) {
    struct Case {
        const char* json;
        bool supported;
        bool nativeTouch;
    };
    // Only version 1, 1.0 and 2 count as supported. Fractions, bools, zero, negatives, 1e300,
    // 2^64-1 and a missing version do not, yet every case still yields an InputSupportControl.
    // nativeTouch is true only for true or 1.
    const Case input[] = {
        {R"({"type":"legacyInput","version":1,"nativeTouch":true})", true, true},
        {R"({"type":"legacyInput","version":1.0,"nativeTouch":1})", true, true},
        {R"({"type":"legacyInput","version":2,"nativeTouch":0})", true, false},
        {R"({"type":"legacyInput","version":1.5,"nativeTouch":2})", false, false},
        {R"({"type":"legacyInput","version":true,"nativeTouch":"true"})", false, false},
        {R"({"type":"legacyInput","version":0})", false, false},
        {R"({"type":"legacyInput","version":-3})", false, false},
        {R"({"type":"legacyInput","version":1e300})", false, false},
        {R"({"type":"legacyInput","version":18446744073709551615})", false, false},
        {R"({"type":"legacyInput"})", false, false},
    };
    for (const auto& c : input) {
        SCOPED_TRACE(c.json);
        const auto event = eventOf<InputSupportControl>(c.json);
        EXPECT_EQ(event.supported, c.supported);
        EXPECT_EQ(event.nativeTouch, c.nativeTouch);
    }

    // Pointer support needs version 1 exactly (1 or 1.0); 2 and the string "1" are refused. The
    // overlay flag is false when cursorOverlay is absent.
    const std::pair<const char*, bool> pointer[] = {
        {R"({"type":"legacyPointerSupport","version":1,"cursorOverlay":true})", true},
        {R"({"type":"legacyPointerSupport","version":1.0})", true},
        {R"({"type":"legacyPointerSupport","version":2})", false},
        {R"({"type":"legacyPointerSupport","version":"1"})", false},
    };
    for (const auto& [json, supported] : pointer) {
        EXPECT_EQ(eventOf<PointerSupportControl>(json).supported, supported) << json;
    }
    EXPECT_TRUE(eventOf<PointerSupportControl>(pointer[0].first).overlay);
    EXPECT_FALSE(eventOf<PointerSupportControl>(pointer[1].first).overlay);

    EXPECT_TRUE(eventOf<MediaSupportControl>(R"({"type":"legacyAV","version":1})").supported);
    EXPECT_FALSE(eventOf<MediaSupportControl>(R"({"type":"legacyAV","version":0})").supported);
    EXPECT_FALSE(eventOf<MediaSupportControl>(R"({"type":"legacyAV"})").supported);
}

// A ping's "t" may be any JSON value and defaults to 0. A pong's "t" is kept only when it is a
// number, so "12" gives an empty optional.
TEST(IncomingControl, PingAndPong) {
    EXPECT_EQ(eventOf<PingControl>(R"({"type":"ping"})").t, Json(0));
    EXPECT_EQ(eventOf<PingControl>(R"({"type":"ping","t":"abc"})").t, Json("abc"));
    EXPECT_EQ(eventOf<PingControl>(R"({"type":"ping","t":{"a":[1]}})").t, Json::parse(R"({"a":[1]})"));
    EXPECT_EQ(eventOf<PongControl>(R"({"type":"pong","t":12.5})").t, 12.5);
    EXPECT_FALSE(eventOf<PongControl>(R"({"type":"pong","t":"12"})").t);

    // The reply has exactly type, t and mt. dump prints keys in sorted order, and mt stays a
    // double, so 5.0 is written as 5.0 and not 5.
    const Json pong = pongReply(Json("abc"), 1'800'000'000'000.25);
    EXPECT_EQ(pong.size(), 3u);
    EXPECT_EQ(pong.dump(), R"({"mt":1800000000000.25,"t":"abc","type":"pong"})");
    // A whole millisecond still travels as a floating-point number.
    EXPECT_EQ(pongReply(Json(7), 5.0).dump(), R"({"mt":5.0,"t":7,"type":"pong"})");
    const double now = preciseWallMs();
    EXPECT_GT(now, 1.6e12);
}

// A focus rectangle must fit the unit square. 0.5 + 0.5 is accepted, 0.5 + 0.6 and zero width are
// refused, and 0.5000005 is tolerated and read back as 0.5. A bad, non-numeric, incomplete or
// array rectangle only removes the focus; the event still arrives.
TEST(IncomingControl, KeyboardFocusRectangle) {
    struct Case {
        const char* rect;
        std::optional<FocusRect> focus;
    };
    const Case cases[] = {
        {R"({"x":0.5,"y":0.8,"width":0.5,"height":0.2})", FocusRect{0.5, 0.8, 0.5, 0.2}},
        {R"({"x":0.5,"y":0.5,"width":0.6,"height":0.2})", std::nullopt},
        {R"({"x":0.5,"y":0.5,"width":0,"height":0.2})", std::nullopt},
        {R"({"x":0.5,"y":0.5,"width":0.5000005,"height":0.2})", FocusRect{0.5, 0.5, 0.5, 0.2}},
        {R"({"x":1,"y":0.5,"width":0.1,"height":0.2})", std::nullopt},
        {R"({"x":-0.1,"y":0.5,"width":0.1,"height":0.2})", std::nullopt},
        {R"({"x":0.1,"y":0.5,"width":"0.1","height":0.2})", std::nullopt},
        {R"({"x":0.1,"y":0.5,"width":0.1})", std::nullopt},
        {R"([0.1,0.1,0.1,0.1])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rect);
        const auto event = eventOf<KeyboardFocusControl>(
            std::string(R"({"type":"keyboardFocus","editable":true,"focusRect":)") + c.rect + "}");
        EXPECT_TRUE(event.editable);
        ASSERT_EQ(event.focus.has_value(), c.focus.has_value());
        if (c.focus) {
            EXPECT_DOUBLE_EQ(event.focus->x, c.focus->x);
            EXPECT_DOUBLE_EQ(event.focus->y, c.focus->y);
            EXPECT_DOUBLE_EQ(event.focus->width, c.focus->width);
            EXPECT_DOUBLE_EQ(event.focus->height, c.focus->height);
        }
    }
    // editable accepts 0. Only the key "requestId" is read, so 4.0 gives 4 and "requestID" is
    // ignored.
    const auto withID =
        eventOf<KeyboardFocusControl>(R"({"type":"keyboardFocus","editable":0,"requestId":4.0})");
    EXPECT_FALSE(withID.editable);
    EXPECT_EQ(withID.requestID, 4);
    EXPECT_FALSE(
        eventOf<KeyboardFocusControl>(R"({"type":"keyboardFocus","editable":1,"requestID":4})").requestID);
    // A non-bool or missing editable drops the whole message.
    EXPECT_TRUE(dropped(R"({"type":"keyboardFocus","editable":"yes"})"));
    EXPECT_TRUE(dropped(R"({"type":"keyboardFocus"})"));
}

TEST(IncomingControl, CameraStatus) {
    const auto stop = eventOf<IPadCameraStatusControl>(
        R"({"type":"ipadCameraStatus","state":"stopped","stream":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"})");
    // The stream id is uppercased, and an absent message gets a fixed default text.
    EXPECT_EQ(stop.stream, "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
    EXPECT_EQ(stop.message, "电脑已关闭摄像头预览");

    std::string longMessage;
    // Each emoji with its skin-tone modifier is two scalars. 250 of them are cut to 240, and no
    // modifier is split from its emoji.
    for (int i = 0; i < 250; ++i) longMessage += "👍🏽";  // one character of two scalars
    const auto withText = eventOf<IPadCameraStatusControl>(Json{
        {"type", "ipadCameraStatus"},
        {"state", "stopped"},
        {"stream", "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"},
        {"message", longMessage}}.dump());
    std::string expected;
    for (int i = 0; i < 240; ++i) expected += "👍🏽";
    EXPECT_EQ(withText.message, expected);

    // Only state "stopped" with a UUID-shaped stream is accepted.
    EXPECT_TRUE(dropped(
        R"({"type":"ipadCameraStatus","state":"started","stream":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"})"));
    EXPECT_TRUE(dropped(R"({"type":"ipadCameraStatus","state":"stopped","stream":"camera"})"));
    EXPECT_TRUE(dropped(R"({"type":"ipadCameraStatus","state":"stopped"})"));
}

TEST(IncomingControl, SideToolsAndStates) {
    // Version 1 makes side tools supported; the camera preview flag comes from capabilities and is
    // false when capabilities is missing or an array.
    const auto tools = eventOf<SideToolsControl>(
        R"({"type":"sideTools","version":1,"capabilities":{"ipadCameraPreview":true}})");
    EXPECT_TRUE(tools.supported);
    EXPECT_TRUE(tools.cameraPreview);
    const auto withoutCapabilities = eventOf<SideToolsControl>(R"({"type":"sideTools","version":1})");
    EXPECT_TRUE(withoutCapabilities.supported);
    EXPECT_FALSE(withoutCapabilities.cameraPreview);
    EXPECT_FALSE(eventOf<SideToolsControl>(
                     R"({"type":"sideTools","version":0,"capabilities":{"ipadCameraPreview":1}})")
                     .supported);
    EXPECT_FALSE(eventOf<SideToolsControl>(R"({"type":"sideTools","capabilities":[]})").cameraPreview);

    struct DisplayCase {
        const char* json;
        DisplayState display;
    };
    // A non-bool transitioning such as "yes" reads as false, and a non-string mode reads as an
    // empty mode.
    const DisplayCase displays[] = {
        {R"({"type":"sideDisplayState","mode":"extend"})", {"extend", false, true}},
        {R"({"type":"sideDisplayState","mode":"extend","transitioning":true})", {"extend", true, false}},
        {R"({"type":"sideDisplayState","mode":"extend","transitioning":"yes"})", {"extend", false, true}},
        {R"({"type":"sideDisplayState","mode":"mirror","transitioning":0})", {"mirror", false, false}},
        {R"({"type":"sideDisplayState","mode":3})", {"", false, false}},
    };
    for (const auto& c : displays) {
        SCOPED_TRACE(c.json);
        const auto state = eventOf<SideStateControl>(c.json);
        ASSERT_TRUE(state.display);
        EXPECT_EQ(*state.display, c.display);
    }
    // active reads 1 as true and "on" as false.
    EXPECT_EQ(eventOf<SideStateControl>(R"({"type":"computerCameraState","active":1})").cameraActive, true);
    EXPECT_EQ(eventOf<SideStateControl>(R"({"type":"computerCameraState","active":"on"})").cameraActive,
              false);
    // These types keep their type and the whole message object, with no display or camera state.
    for (const char* type :
         {"sideFullscreenState", "sideRecordingState", "legacyExclusiveSpeakerState", "sideWindowState"}) {
        const auto state = eventOf<SideStateControl>(Json{{"type", type}, {"message", "m"}}.dump());
        EXPECT_EQ(state.type, type);
        EXPECT_EQ(state.message["message"], "m");
        EXPECT_FALSE(state.display);
        EXPECT_FALSE(state.cameraActive);
    }
}

TEST(IncomingControl, WindowTransferMessages) {
    EXPECT_EQ(
        eventOf<WindowCapabilityControl>(R"({"type":"sideWindowCapability","v":2,"allowed":false})").allowed,
        false);
    EXPECT_EQ(
        eventOf<WindowCapabilityControl>(R"({"type":"sideWindowCapability","v":2,"allowed":true})").allowed,
        true);
    // allowed stays nullopt when absent rather than defaulting to false.
    EXPECT_EQ(eventOf<WindowCapabilityControl>(R"({"type":"sideWindowCapability","v":2})").allowed,
              std::nullopt);
    EXPECT_EQ(eventOf<WindowTransferReplyControl>(R"({"type":"sideWindowResult","requestID":"x"})").type,
              "sideWindowResult");
}

TEST(IncomingControl, MediaStatusAndCursor) {
    // The status text is built from the state and flags, and speakerActive is false whenever the
    // state is "stopped".
    const auto status = eventOf<MediaStatusControl>(
        R"({"type":"legacyMediaStatus","state":"active","speaker":true,"microphone":false})");
    EXPECT_TRUE(status.speakerActive);
    EXPECT_EQ(status.text, "电脑已确认：喇叭传输开启，麦克风传输请求停止。");
    EXPECT_TRUE(eventOf<MediaStatusControl>(R"({"type":"legacyMediaStatus","state":"info","speaker":1})")
                    .speakerActive);
    EXPECT_FALSE(
        eventOf<MediaStatusControl>(R"({"type":"legacyMediaStatus","state":"stopped","speaker":true})")
            .speakerActive);

    // A non-numeric y reads as 0, and a bool version leaves the cursor hidden.
    const auto cursor = eventOf<CursorControl>(R"({"type":"cursor","v":1.0,"x":0.25,"y":"0.5"})");
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.x, 0.25);
    EXPECT_EQ(cursor.y, 0);
    EXPECT_FALSE(eventOf<CursorControl>(R"({"type":"cursor","v":true})").visible);
}

// The message gives only the x anchor; the test expects y to default to 0.
Json cursorImage(const Bytes& png) {
    return {{"type", "cursorImg"}, {"png", encoding::base64(png)}, {"nw", 0.02}, {"nh", 0.03}, {"ax", 0.5}};
}

TEST(IncomingControl, CursorImage) {
    const auto image = eventOf<CursorImageControl>(cursorImage(slate::test::makePNG(32, 24)).dump());
    EXPECT_EQ(image.image.width, 32);
    EXPECT_EQ(image.image.height, 24);
    EXPECT_EQ(image.anchorX, 0.5);
    EXPECT_EQ(image.anchorY, 0);
    EXPECT_EQ(image.width, 0.02);
    EXPECT_EQ(image.height, 0.03);

    // A missing height, bad base64 or non-image bytes each drop the cursor image.
    Json noSize = cursorImage(slate::test::makePNG(8, 8));
    noSize.erase("nh");
    Json notBase64 = cursorImage(slate::test::makePNG(8, 8));
    notBase64["png"] = "%%%";
    Json notImage = cursorImage(toBytes("just text"));
    for (const auto& json : {noSize, notBase64, notImage}) EXPECT_TRUE(dropped(json.dump())) << json.dump();
}

// A host can declare any size in a few bytes of PNG; a cursor is refused
// from its header when it is larger than a cursor needs.
TEST(IncomingControl, OversizedCursorImageIsRefused) {
    // 256x256 is accepted and 257 wide is refused. The 65535x65535 PNG is refused from its
    // declared size.
    EXPECT_TRUE(std::holds_alternative<CursorImageControl>(
        decode(cursorImage(slate::test::makePNG(256, 256)).dump())->event));
    EXPECT_TRUE(dropped(cursorImage(slate::test::makePNG(257, 16)).dump()));
    EXPECT_TRUE(dropped(cursorImage(slate::test::pngDeclaring(65535, 65535)).dump()));
}

TEST(IncomingControl, QualityOffer) {
    // The id must be a hyphenated UUID; without hyphens or missing, the decode gives nullopt.
    // Quality offers are not replayable.
    const auto offer =
        decode(R"({"type":"qualityAdjustmentOffer","id":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"})");
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->replayable);
    EXPECT_EQ(std::get<QualityOfferControl>(offer->event).id, "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
    EXPECT_FALSE(decode(R"({"type":"qualityAdjustmentOffer","id":"0F1E2D3C4B5A49688776A5B4C3D2E1F0"})"));
    EXPECT_FALSE(decode(R"({"type":"qualityAdjustmentOffer"})"));
}

TEST(IncomingControl, StrictlyReadPairingMessages) {
    IncomingControlOptions options;
    int strictReads = 0;
    // Counts calls and refuses text where key k repeats right after "k":1, so a refused strict
    // read can be told apart.
    options.strictReader = [&](ByteView bytes) -> std::optional<Json> {
        ++strictReads;
        const std::string text = toString(bytes);
        if (text.find("\"k\":1,\"k\"") != std::string::npos) return std::nullopt;  // a repeated key
        return Json::parse(text);
    };
    const std::string featureAccess = R"({"type":"featureAccess","k":1})";
    const auto accepted = decode(featureAccess, options);
    ASSERT_TRUE(accepted);
    const auto& pairing = std::get<PairingControl>(accepted->event);
    EXPECT_EQ(pairing.type, "featureAccess");
    EXPECT_EQ(pairing.raw, toBytes(featureAccess));

    EXPECT_FALSE(decode(R"({"type":"featureAccess","k":1,"k":2})", options));
    // Without a strict reader, featureAccess gives nullopt rather than being parsed loosely.
    EXPECT_FALSE(decode(featureAccess));  // no strict reader: never loosely
    EXPECT_EQ(strictReads, 2);

    // The sign-in hello is read loosely.
    EXPECT_TRUE(
        std::holds_alternative<PairingControl>(decode(R"({"type":"secureLoginHello","v":1})")->event));
    EXPECT_EQ(strictReads, 2);
}

TEST(IncomingControl, ReplayableTypesEvenWhenTheirHandlerDrops) {
    // Replayability follows the type alone: these stay replayable even when version is "bad" and
    // their handler drops them.
    for (const char* type :
         {"legacyInput", "legacyAV", "legacyPointerSupport", "sideTools", "sideWindowCapability",
          "sideDisplayState", "sideFullscreenState", "sideRecordingState", "legacyExclusiveSpeakerState"}) {
        const auto decoded = decode(Json{{"type", type}, {"version", "bad"}}.dump());
        ASSERT_TRUE(decoded) << type;
        EXPECT_TRUE(decoded->replayable) << type;
    }
    for (const char* type : {"sideWindowState", "computerCameraState", "cursor", "welcome", "hostWake"}) {
        EXPECT_FALSE(decode(Json{{"type", type}}.dump())->replayable) << type;
    }
}

// hostWake keeps the exact payload bytes, and an unknown type becomes UnknownControl instead of
// being dropped.
TEST(IncomingControl, WelcomeWakeAndUnknown) {
    EXPECT_TRUE(std::holds_alternative<WelcomeControl>(decode(R"({"type":"welcome"})")->event));
    const std::string wake = R"({"type":"hostWake","reason":"sleeping"})";
    EXPECT_EQ(eventOf<HostWakeControl>(wake).raw, toBytes(wake));
    EXPECT_TRUE(std::holds_alternative<UnknownControl>(decode(R"({"type":"somethingNew"})")->event));
}

// Copying or printing a parsed value recurses once per level: a payload
// nested thousands of levels deep must be refused, not crash the receiver.
TEST(IncomingControl, DeepNestingIsRefused) {
    // Wraps levels empty arrays in the outer object, so kMaxControlNesting - 1 arrays is the
    // deepest accepted. 16000 levels fit under the 32768-byte control size and are refused only
    // for depth.
    const auto nested = [](int levels) {
        return std::string(R"({"type":"sideWindowResult","x":)") + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    const std::string deep = nested(16000);
    ASSERT_LT(deep.size(), 32768u);
    EXPECT_FALSE(decode(deep));
    const auto atLimit = decode(nested(kMaxControlNesting - 1));
    ASSERT_TRUE(atLimit);
    EXPECT_TRUE(std::holds_alternative<WindowTransferReplyControl>(atLimit->event));
    EXPECT_FALSE(decode(nested(kMaxControlNesting)));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(
        decode(Json{{"type", "sideWindowResult"}, {"message", std::string(500, '[') + "\\\"{"}}.dump()));
}

}  // namespace
}  // namespace slate::streams
