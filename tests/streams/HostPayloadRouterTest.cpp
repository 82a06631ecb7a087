/*
 * Tests how HostPayloadRouter sends each host payload on, and the camera-still and sign-in helpers
 * that sit behind it. RecordingTargets is a settable state plus a log of "destination:size"
 * strings and pong replies, so each case checks both the returned PayloadRoute and what was handed
 * on. Each ManualQueue runs tasks only when the test drains it. That lets the camera tests step
 * through the chain: posted on the receiver queue, decoded on the camera queue, back to the
 * receiver, then shown on the main queue. The final tests cover decrypted sign-in plaintext and
 * the pixel bound on sign-in images.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/ImageFixtures.h"
#include "platform/DispatchQueue.h"
#include "streams/HostCameraImage.h"
#include "streams/HostPayloadRouter.h"
#include "streams/SecureLoginPayload.h"
#include "support/VirtualTime.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;

// The router reads payloadRouteState() and mayPlayHostAudio() on each route call, so a test can
// change state or audioPlayable between calls and see the effect on the next one.
class RecordingTargets final : public HostPayloadTargets {
public:
    PayloadRouteState state;
    bool audioPlayable = true;
    std::vector<std::string> calls;  // "<destination>:<size>"
    // Ping answers go here and not into calls, so a test can expect both an empty calls log and a
    // set of pongs.
    std::vector<Json> pongs;

    PayloadRouteState payloadRouteState() override { return state; }
    bool mayPlayHostAudio() override { return audioPlayable; }
    // Sizes logged are what the router passed on. For SL71 and CAM1 the cases expect the four-byte
    // tag stripped (21 bytes give 17), while audio keeps the whole packet (4101 gives 4101).
    void secureLoginRecord(ByteView record) override { note("secureLogin", record.size()); }
    void hostCameraImage(Bytes body) override { note("camera", body.size()); }
    void hostAudioPacket(ByteView packet) override { note("audio", packet.size()); }
    void controlMessage(ByteView payload) override { note("control", payload.size()); }
    void videoAccessUnit(Bytes payload) override { note("video", payload.size()); }
    void answerHiddenPing(Json pong) override { pongs.push_back(std::move(pong)); }

private:
    void note(const char* what, std::size_t size) {
        calls.push_back(std::string(what) + ":" + std::to_string(size));
    }
};

// Builds the tag followed by fill bytes up to total. The sizes in the cases are therefore whole
// payloads, tag included; a total below the tag length would cut the tag.
Bytes tagged(std::string_view tag, std::size_t total, std::uint8_t fill = 0x20) {
    Bytes payload(tag.begin(), tag.end());
    payload.resize(total, fill);
    payload.resize(total);
    return payload;
}

// Baseline with every gate the tests touch set open; each precondition case closes one field from
// here.
PayloadRouteState openState() {
    PayloadRouteState s;
    s.visible = true;
    s.hasSecureLoginStream = true;
    s.cameraActive = true;
    s.supportsSideTools = true;
    s.supportsMedia = true;
    return s;
}

// Bounds traced from the cases. SL71 is accepted from 21 to 65557 bytes in total, a body of 17 to
// 65553. CAM1 is accepted from 5 to 262148 bytes, a body of 1 to 262144. LAV1 is accepted at 4101
// bytes and rejected at 4 or 4102. A '{' payload is control at 32767 bytes and video at 32768.
TEST(HostPayloadRouter, KindsAndSizeBounds) {
    using R = PayloadRoute;
    Bytes controlWithZero = toBytes(R"({"type":"x"})");
    controlWithZero.push_back(0);
    struct Case {
        const char* name;
        Bytes payload;
        R route;
        std::string call;  // empty: nothing handed on
    };
    const Case cases[] = {
        {"SL71 alone", tagged("SL71", 4), R::secureLoginDrop, ""},
        {"SL71 20 bytes", tagged("SL71", 20), R::secureLoginDrop, ""},
        {"SL71 21 bytes", tagged("SL71", 21), R::secureLogin, "secureLogin:17"},
        {"SL71 65557 bytes", tagged("SL71", 65557), R::secureLogin, "secureLogin:65553"},
        {"SL71 65558 bytes", tagged("SL71", 65558), R::secureLoginDrop, ""},
        {"CAM1 alone", tagged("CAM1", 4), R::cameraDrop, ""},
        {"CAM1 5 bytes", tagged("CAM1", 5), R::cameraImage, "camera:1"},
        {"CAM1 262148 bytes", tagged("CAM1", 262148), R::cameraImage, "camera:262144"},
        {"CAM1 262149 bytes", tagged("CAM1", 262149), R::cameraDrop, ""},
        {"LAV1 alone", tagged("LAV1", 4), R::audioRejectedSize, ""},
        {"LAV1 4101 bytes", tagged("LAV1", 4101), R::audio, "audio:4101"},
        {"LAV1 4102 bytes", tagged("LAV1", 4102), R::audioRejectedSize, ""},
        {"{} is control", toBytes("{}"), R::control, "control:2"},
        {"'{' of 32767 bytes", tagged("{", 32767), R::control, "control:32767"},
        {"'{' of 32768 bytes is video", tagged("{", 32768), R::video, "video:32768"},
        {"'{' with a zero byte is video", controlWithZero, R::video, "video:13"},
        {"Annex B", Bytes{0, 0, 0, 1, 0x65, 0x88}, R::video, "video:6"},
        {"empty", Bytes{}, R::video, "video:0"},
    };
    // A fresh targets object and router for each case, so no counters or pending state carry from
    // one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTargets targets;
        targets.state = openState();
        HostPayloadRouter router(targets);
        EXPECT_EQ(router.route(c.payload), c.route);
        // At most one call is expected per payload; a drop route must leave the log empty.
        EXPECT_EQ(targets.calls,
                  c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    }
}

// Each case closes one gate of the open baseline. The expected route is the drop for that kind,
// with nothing handed on and no pong. A foreign connection is refused before any parsing, so even
// a ping gets no answer.
TEST(HostPayloadRouter, PreconditionsOfTheTaggedKinds) {
    using R = PayloadRoute;
    struct Case {
        const char* name;
        void (*change)(PayloadRouteState&);
        Bytes payload;
        R route;
    };
    const Case cases[] = {
        {"sign-in record during a remote session", [](PayloadRouteState& s) { s.hasRemoteClient = true; },
         tagged("SL71", 40), R::secureLoginDrop},
        {"sign-in record without a stream", [](PayloadRouteState& s) { s.hasSecureLoginStream = false; },
         tagged("SL71", 40), R::secureLoginDrop},
        {"camera still while one is pending", [](PayloadRouteState& s) { s.cameraDeliveryPending = true; },
         tagged("CAM1", 40), R::cameraDrop},
        {"camera still without the preview on", [](PayloadRouteState& s) { s.cameraActive = false; },
         tagged("CAM1", 40), R::cameraDrop},
        {"camera still without side tools", [](PayloadRouteState& s) { s.supportsSideTools = false; },
         tagged("CAM1", 40), R::cameraDrop},
        {"anything from a foreign connection", [](PayloadRouteState& s) { s.foreignConnection = true; },
         toBytes(R"({"type":"ping"})"), R::foreignConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTargets targets;
        targets.state = openState();
        c.change(targets.state);
        HostPayloadRouter router(targets);
        EXPECT_EQ(router.route(c.payload), c.route);
        EXPECT_TRUE(targets.calls.empty());
        EXPECT_TRUE(targets.pongs.empty());
    }
}

// Every LAV1 packet counts as received, including rejected and held ones: five packets totalling
// 4101+4102+4+965+965 = 10137 bytes. The size rejections are the 4102- and 4-byte packets, the
// support rejection is only the last packet, and the held packet counts as neither.
TEST(HostPayloadRouter, AudioCounters) {
    RecordingTargets targets;
    targets.state = openState();
    HostPayloadRouter router(targets);

    router.route(tagged("LAV1", 4101));
    router.route(tagged("LAV1", 4102));
    router.route(tagged("LAV1", 4));
    // Refused playback holds the packet rather than rejecting it, so it adds to no rejection
    // counter.
    targets.audioPlayable = false;  // a foreground resume is being confirmed
    EXPECT_EQ(router.route(tagged("LAV1", 965)), PayloadRoute::audioHeld);
    // Both media support and playback are now off, and the route is audioRejectedSupport, so
    // missing support wins over the hold.
    targets.state.supportsMedia = false;
    EXPECT_EQ(router.route(tagged("LAV1", 965)), PayloadRoute::audioRejectedSupport);

    const auto& counters = router.counters();
    EXPECT_EQ(counters.receivedMediaPackets, 5u);
    EXPECT_EQ(counters.receivedMediaBytes, 4101u + 4102u + 4u + 965u + 965u);
    EXPECT_EQ(counters.rejectedMediaSize, 2u);
    EXPECT_EQ(counters.rejectedMediaSupport, 1u);
    EXPECT_EQ(targets.calls, std::vector<std::string>{"audio:4101"});
}

// While hidden, only a ping gets through, answered with a pong and never passed to controlMessage.
// A pong, tagged kinds, Annex B, broken JSON and a non-string type all give hiddenDrop, and hidden
// audio does not even reach the media counters.
TEST(HostPayloadRouter, HiddenReceiverAnswersOnlyPing) {
    RecordingTargets targets;
    targets.state = openState();
    targets.state.visible = false;
    // The second argument is the clock the pong's "mt" field is read from; a fixed value makes the
    // reply comparable.
    HostPayloadRouter router(targets, [] { return 1'800'000'000'123.456; });

    EXPECT_EQ(router.route(toBytes(R"({"type":"ping"})")), PayloadRoute::hiddenPing);
    EXPECT_EQ(router.route(toBytes(R"({"type":"ping","t":"abc"})")), PayloadRoute::hiddenPing);
    for (const auto& payload :
         {toBytes(R"({"type":"pong","t":1})"), toBytes(R"({"type":"legacyAV","version":1})"),
          tagged("LAV1", 965), tagged("CAM1", 40), tagged("SL71", 40), Bytes{0, 0, 0, 1, 0x65},
          toBytes("{not json"), toBytes(R"({"type":1})")}) {
        EXPECT_EQ(router.route(payload), PayloadRoute::hiddenDrop);
    }
    EXPECT_TRUE(targets.calls.empty());
    EXPECT_EQ(router.counters().receivedMediaPackets, 0u);  // hidden audio is not even counted
    ASSERT_EQ(targets.pongs.size(), 2u);
    // A ping without "t" is answered with t = 0; the second ping's "abc" is echoed unchanged.
    EXPECT_EQ(targets.pongs[0], (Json{{"type", "pong"}, {"t", 0}, {"mt", 1'800'000'000'123.456}}));
    EXPECT_EQ(targets.pongs[1]["t"], "abc");
    // "mt" is a floating-point number on the wire.
    EXPECT_EQ(targets.pongs[0].dump(), R"({"mt":1800000000123.456,"t":0,"type":"pong"})");
}

// The nested optional separates "callback not run yet" (outer empty) from "ran with no image"
// (inner empty). The cases put the bound at 640x480: one pixel more in either side is refused for
// JPEG and PNG alike, and non-image bytes give an empty result.
TEST(HostCameraImage, DecodesOnTheCameraQueueWithinBounds) {
    auto clock = std::make_shared<VirtualClock>();
    ManualQueue camera("videoreceiver.camera", clock);
    auto receiver = std::make_shared<ManualQueue>("videoreceiver.queue", clock);

    struct Case {
        const char* name;
        Bytes body;
        bool shown;
    };
    const Case cases[] = {
        {"640x480 jpeg", slate::test::makeJPEG(640, 480), true}, {"641x480 jpeg", slate::test::makeJPEG(641, 480), false},
        {"640x481 png", slate::test::makePNG(640, 481), false},  {"320x240 png", slate::test::makePNG(320, 240), true},
        {"not an image", toBytes("hello"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::optional<media::StillImage>> result;
        decodeHostCameraImageAsync(camera, receiver, c.body, [&](std::optional<media::StillImage> image) {
            // The result callback must run on the receiver queue, not the camera queue that
            // decoded.
            EXPECT_TRUE(receiver->isCurrent());
            result = std::move(image);
        });
        // Nothing is decoded on the receiver queue: it has nothing to run
        // until the camera queue did the work.
        EXPECT_EQ(receiver->drain(), 0u);
        // Exactly one task per decode lands on the camera queue, and the result appears only after
        // the receiver queue is drained again.
        EXPECT_EQ(camera.drain(), 1u);
        EXPECT_FALSE(result);
        EXPECT_EQ(receiver->drain(), 1u);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->has_value(), c.shown);
    }
}

// The receiver as the camera delivery sees it; the main queue is a third
// hand-drained queue.
class FakeCameraLink final : public HostCameraLink {
public:
    // Posts each show to the main queue. It records the still's size only when imageToken equals
    // token, and calls finished in every case, so a mismatched token still ends the delivery.
    explicit FakeCameraLink(std::shared_ptr<ManualQueue> main) : main_(std::move(main)) {}
    bool wanted = true;
    // The delivered stills in the test use tickets ending in 3; the ticket {1,1,2} case is
    // expected not to be shown.
    std::int64_t token = 3;
    std::vector<std::pair<int, int>> shown;

    bool cameraImageWanted(const HostCameraTicket&) override { return wanted; }
    void showCameraImage(media::StillImage image, std::int64_t imageToken,
                         std::function<void()> finished) override {
        // Captures this; the test keeps link alive until settle has drained the main queue.
        main_->async([this, image = std::move(image), imageToken, finished = std::move(finished)] {
            if (imageToken == token) shown.emplace_back(image.width, image.height);
            finished();
        });
    }

private:
    std::shared_ptr<ManualQueue> main_;
};

// HostCameraImageDelivery keeps one still in flight. A still taken while one is pending is
// dropped, and pending clears after any outcome, including a refused size or a still that is not
// shown.
TEST(HostCameraImage, OneStillInFlightAndTheNextIsTakenAfterARefusal) {
    auto clock = std::make_shared<VirtualClock>();
    auto receiver = std::make_shared<ManualQueue>("videoreceiver.queue", clock);
    auto camera = std::make_shared<ManualQueue>("videoreceiver.camera", clock);
    auto main = std::make_shared<ManualQueue>("main", clock);
    FakeCameraLink link(main);
    auto delivery = HostCameraImageDelivery::create(receiver, camera, link);
    // Drains the three queues in turns until a full pass runs nothing. Each step of a delivery
    // posts onto the next queue, so a single pass may not reach the end.
    const auto settle = [&] {
        while (receiver->drain() + camera->drain() + main->drain() > 0) {
        }
    };

    delivery->take(slate::test::makeJPEG(641, 480), {1, 1, 3});
    EXPECT_TRUE(delivery->pending());
    // Dropped outright: it is never decoded, even though it would fit the bound.
    delivery->take(slate::test::makeJPEG(64, 48), {1, 1, 3});  // while pending: dropped
    settle();
    // The 641x480 still failed the size bound, and pending is already clear, so the following take
    // is accepted.
    EXPECT_FALSE(delivery->pending());  // too large: not shown, and the next one is taken
    EXPECT_TRUE(link.shown.empty());

    delivery->take(slate::test::makeJPEG(640, 480), {1, 1, 3});
    settle();
    EXPECT_EQ(link.shown, (std::vector<std::pair<int, int>>{{640, 480}}));
    EXPECT_FALSE(delivery->pending());

    // A still of an older camera state or token is decoded but not shown.
    link.wanted = false;
    // With wanted false the still is decoded but not shown.
    delivery->take(slate::test::makePNG(32, 32), {1, 1, 3});
    settle();
    link.wanted = true;
    // Wanted again, but this ticket differs in its last field, and again nothing is shown.
    delivery->take(slate::test::makePNG(32, 32), {1, 1, 2});
    settle();
    // Across all steps only the 640x480 still was shown.
    EXPECT_EQ(link.shown.size(), 1u);
    EXPECT_FALSE(delivery->pending());
}

// The variant index encodes the outcome: 0 dropped, 1 SecureLoginImagePayload, 2
// SecureLoginScreenState. Images are taken only while locked, and state messages in either lock
// state. An unknown state, a near-miss type, an extra number field and non-JSON text are all
// dropped. The state column matters only for index 2.
TEST(SecureLoginPayload, PlaintextKinds) {
    using State = SecureLoginScreenState;
    Bytes image = toBytes("SJF1");
    // 60004 bytes is the four-byte SJF1 tag plus a 60000-byte body, the largest accepted; one more
    // byte is dropped.
    image.resize(60004, 0xAB);
    Bytes tooLarge = toBytes("SJF1");
    tooLarge.resize(60005, 0xAB);

    struct Case {
        const char* name;
        Bytes plaintext;
        bool locked;
        int kind;  // 0 dropped, 1 image, 2 state
        State state;
    };
    const Case cases[] = {
        {"image while locked", image, true, 1, State::locked},
        {"image while unlocked", image, false, 0, State::locked},
        {"image too large", tooLarge, true, 0, State::locked},
        {"locked", toBytes(R"({"type":"secureLoginState","state":"locked"})"), false, 2, State::locked},
        {"unlocked", toBytes(R"({"type":"secureLoginState","state":"unlocked"})"), true, 2, State::unlocked},
        {"unavailable", toBytes(R"({"type":"secureLoginState","state":"unavailable"})"), true, 2,
         State::unavailable},
        {"unknown state", toBytes(R"({"type":"secureLoginState","state":"asleep"})"), true, 0, State::locked},
        {"other type", toBytes(R"({"type":"secureLoginStates","state":"locked"})"), true, 0, State::locked},
        {"a number value", toBytes(R"({"type":"secureLoginState","state":"locked","v":1})"), true, 0,
         State::locked},
        {"not JSON", toBytes("locked"), true, 0, State::locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = classifySecureLoginPlaintext(c.plaintext, c.locked);
        EXPECT_EQ(static_cast<int>(result.index()), c.kind);
        if (c.kind == 1) {
            // The payload keeps only the body; the tag is stripped.
            EXPECT_EQ(std::get<SecureLoginImagePayload>(result).encoded.size(), c.plaintext.size() - 4);
        }
        if (c.kind == 2) {
            EXPECT_EQ(std::get<SecureLoginScreenState>(result), c.state);
        }
    }
}

// Sign-in images are accepted up to 1024 pixels a side. The PNG declaring 1024x60000 in a few
// bytes is refused because of its declared height.
TEST(SecureLoginPayload, SignInImagesUpTo1024PixelsASide) {
    EXPECT_TRUE(decodeSecureLoginImage(slate::test::makeJPEG(1024, 64)));
    EXPECT_FALSE(decodeSecureLoginImage(slate::test::makeJPEG(1025, 64)));
    EXPECT_FALSE(decodeSecureLoginImage(slate::test::pngDeclaring(1024, 60000)));
}

}  // namespace
}  // namespace slate::streams
