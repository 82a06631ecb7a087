// The host link streams end to end: an in-process receiver (its queues on a
// virtual clock, its sockets real) paired with the sample host program, which
// plays a script of host messages and reports every payload the receiver
// sent it. Shows that each incoming message changes the receiver and reaches
// the screen as its handler says, and that every outgoing message arrives at
// the host byte for byte.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/PairedReceiverTest.h"
#include "media/AllocationProbe.h"
#include "media/AudioPacket.h"
#include "media/IPadCameraFrame.h"
#include "media/ImageFixtures.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"
#include "support/Djpeg.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

// A payload of the host script, as one JSON line.
Json sendLine(const Json& message) {
    return {{"send", message}};
}
Json sendBytesLine(const Bytes& payload, double after = 0) {
    Json line = {{"sendBase64", encoding::base64(payload)}};
    if (after > 0) line["after"] = after;
    return line;
}
Json expectLine(const std::string& type) {
    return {{"expect", type}, {"within", 60}};
}

Bytes tagged(std::string_view tag, const Bytes& body) {
    Bytes out(tag.begin(), tag.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The receiver on virtual time with its screen, paired with the sample host.
// The screen's queue runs on the virtual clock too, so the pointer's move
// flush happens when the test advances time.
class HostLinkStreamsEndToEnd : public PairedReceiverTest {
protected:
    // Starts the sample host on `lines`; the run ends with the script.
    std::unique_ptr<ProgramRun> runHost(const std::vector<Json>& lines) {
        {
            std::ofstream out(scriptPath);
            for (const auto& line : lines) out << line.dump() << "\n";
        }
        return std::make_unique<ProgramRun>(std::vector<std::string>{
            "samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
            "--seconds", "0", "--script", scriptPath.string(), "--report", reportPath.string()});
    }

    // Tells the host's script to go on past `{"expect": type}`.
    void release(const std::string& type) { receiver->sendControl({{"type", type}}); }

    // Ends the host's script and returns its report.
    Json finish(ProgramRun& host, int expectedStatus = 0) {
        release("endOfTest");
        EXPECT_EQ(host.wait(), expectedStatus) << host.output();
        return readJSONFile(reportPath);
    }

    // The host link messages of `type` that the host received, in order.
    static std::vector<Json> received(const Json& report, const std::string& type) {
        std::vector<Json> out;
        for (const auto& message : report["controlMessages"]) {
            if (message.value("type", "") == type) out.push_back(message);
        }
        return out;
    }
    static std::vector<Bytes> binary(const Json& report, const std::string& tag) {
        std::vector<Bytes> out;
        for (const auto& payload : report["binaryReceived"]) {
            if (payload.value("tag", "") == tag)
                out.push_back(*encoding::fromBase64(payload["base64"].get<std::string>()));
        }
        return out;
    }

    // The side generation the screen acts for: the one of the host's audio
    // announcement.
    std::int64_t mediaGeneration() const {
        return screen->last({{"event", "mediaSupport"}, {"supported", true}})
            ->at("generation")
            .get<std::int64_t>();
    }

    std::filesystem::path scriptPath = dir / "script.jsonl";
    std::filesystem::path reportPath = dir / "report.json";
};

// ---- incoming ---------------------------------------------------------------

TEST_F(HostLinkStreamsEndToEnd, EachIncomingMessageChangesTheReceiverAsItsHandlerSays) {
    struct Case {
        const char* name;
        Json line;                  // one script line
        std::vector<Json> present;  // records the screen must get
        std::vector<Json> absent;   // records it must not get
    };
    const Json capabilities = {{"ipadCameraPreview", true}, {"fit", true}};
    const Json sideTools = {{"type", "sideTools"}, {"version", 1}, {"capabilities", capabilities}};
    const Json earlyWindowState = {{"type", "sideWindowState"}, {"n", 0}};
    const Json windowState = {{"type", "sideWindowState"}, {"n", 1}};
    const Json fullscreen = {{"type", "sideFullscreenState"}, {"active", true}};
    const Json camera = {{"type", "computerCameraState"}, {"active", true}};
    const Json display = {{"type", "sideDisplayState"}, {"mode", "extend"}};
    const Json capability = {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", true}};
    const Json windowList = {{"type", "sideWindowList"}, {"windows", Json::array({{{"id", 1}}})}};
    const Json lateRecording = {{"type", "sideRecordingState"}, {"active", true}};
    const Json goodCursor = {{"type", "cursorImg"}, {"png", encoding::base64(makePNG(16, 8))},
                             {"nw", 0.01},          {"nh", 0.02},
                             {"ax", 0.5},           {"ay", 0.25}};
    // A few bytes of PNG declaring 30000 x 30000 pixels (3.6 GB decoded).
    const Json hugeCursor = {{"type", "cursorImg"},
                             {"png", encoding::base64(pngDeclaring(30000, 30000))},
                             {"nw", 0.01},
                             {"nh", 0.02}};

    const std::vector<Case> cases = {
        {"side state before side tools",
         sendLine(earlyWindowState),
         {},
         {{{"event", "sideState"}, {"message", earlyWindowState}}}},
        {"side tools",
         sendLine(sideTools),
         {{{"event", "sideTools"}, {"supported", true}},
          {{"event", "sideCapabilities"}, {"message", sideTools}}},
         {}},
        {"audio support",
         sendLine({{"type", "legacyAV"}, {"version", 1}}),
         {{{"event", "mediaSupport"}, {"supported", true}}},
         {}},
        {"enhanced input with native touch",
         sendLine({{"type", "legacyInput"}, {"version", 1}, {"nativeTouch", true}}),
         {{{"event", "inputSupport"}, {"enhanced", true}, {"nativeTouch", true}}},
         {}},
        {"pointer with cursor overlay",
         sendLine({{"type", "legacyPointerSupport"}, {"version", 1}, {"cursorOverlay", true}}),
         {{{"event", "pointerSupport"}, {"enabled", true}, {"overlay", true}}},
         {}},
        {"keyboard focus inside the picture",
         sendLine({{"type", "keyboardFocus"},
                   {"editable", true},
                   {"requestId", 7},
                   {"focusRect", {{"x", 0.5}, {"y", 0.8}, {"width", 0.5}, {"height", 0.2}}}}),
         {{{"event", "keyboardFocus"},
           {"editable", true},
           {"requestID", 7},
           {"focus", {0.5, 0.8, 0.5, 1 - 0.8}}}},
         {}},
        {"keyboard focus overshooting the picture",
         sendLine({{"type", "keyboardFocus"},
                   {"editable", 0},
                   {"focusRect", {{"x", 0.5}, {"y", 0.5}, {"width", 0.6}, {"height", 0.2}}}}),
         {{{"event", "keyboardFocus"}, {"editable", false}, {"requestID", nullptr}, {"focus", nullptr}}},
         {}},
        {"side states", sendLine(windowState), {{{"event", "sideState"}, {"message", windowState}}}, {}},
        {"fullscreen state", sendLine(fullscreen), {{{"event", "sideState"}, {"message", fullscreen}}}, {}},
        {"computer camera state", sendLine(camera), {{{"event", "sideState"}, {"message", camera}}}, {}},
        {"display state", sendLine(display), {{{"event", "sideState"}, {"message", display}}}, {}},
        {"window capability",
         sendLine(capability),
         {{{"event", "windowTransfer"}, {"message", capability}}},
         {}},
        {"window list", sendLine(windowList), {{{"event", "windowTransfer"}, {"message", windowList}}}, {}},
        {"host audio active",
         sendLine({{"type", "legacyMediaStatus"}, {"state", "active"}, {"speaker", true}}),
         {{{"event", "hostMediaState"}, {"active", true}}, {{"event", "mediaStatus"}}},
         {}},
        {"host audio stopped",
         sendLine({{"type", "legacyMediaStatus"}, {"state", "stopped"}, {"speaker", true}}),
         {{{"event", "hostMediaState"}, {"active", false}}},
         {}},
        {"cursor",
         sendLine({{"type", "cursor"}, {"v", 1}, {"x", 0.25}, {"y", 0.75}}),
         {{{"event", "cursor"}, {"x", 0.25}, {"y", 0.75}, {"visible", true}}},
         {}},
        {"hidden cursor with a bad position",
         sendLine({{"type", "cursor"}, {"v", 2}, {"x", "left"}}),
         {{{"event", "cursor"}, {"x", 0}, {"y", 0}, {"visible", false}}},
         {}},
        {"cursor image",
         sendLine(goodCursor),
         {{{"event", "cursorImage"},
           {"width", 16},
           {"height", 8},
           {"bytes", 16 * 8 * 4},
           {"anchor", {0.5, 0.25}},
           {"size", {0.01, 0.02}}}},
         {}},
        {"cursor image declaring 30000 x 30000",
         sendLine(hugeCursor),
         {},
         {{{"event", "cursorImage"}, {"width", 30000}}}},
        {"cursor image that is not base64",
         sendLine({{"type", "cursorImg"}, {"png", "*"}, {"nw", 1}, {"nh", 1}}),
         {},
         {}},
        {"pointer version 2 turns pointer input off",
         sendLine({{"type", "legacyPointerSupport"}, {"version", 2}, {"cursorOverlay", true}}),
         {{{"event", "pointerSupport"}, {"enabled", false}, {"overlay", false}}},
         {}},
        {"unknown type", sendLine({{"type", "mystery"}}), {}, {}},
        {"side tools withdrawn",
         sendLine({{"type", "sideTools"}, {"version", 0}}),
         {{{"event", "sideTools"}, {"supported", false}}},
         {}},
        {"side state after the tools went away",
         sendLine(lateRecording),
         {},
         {{{"event", "sideState"}, {"message", lateRecording}}}},
    };

    std::vector<Json> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    lines.push_back(sendLine({{"type", "ping"}, {"t", "abc"}}));
    lines.push_back(sendLine({{"type", "ping"}}));
    // Handled last: once the screen has it, every earlier message was handled.
    const Json marker = {{"type", "cursor"}, {"v", 1}, {"x", 0.125}, {"y", 0.875}};
    lines.push_back(sendLine(marker));
    lines.push_back(expectLine("endOfTest"));

    std::size_t largest = 0;
    std::unique_ptr<ProgramRun> host;
    {
        AllocationProbe probe;
        host = runHost(lines);
        ASSERT_TRUE(screen->waitFor({{"event", "cursor"}, {"x", 0.125}, {"y", 0.875}})) << host->output();
        largest = probe.largest();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& expected : c.present) EXPECT_GE(screen->count(expected), 1u) << expected.dump();
        for (const auto& refused : c.absent) EXPECT_EQ(screen->count(refused), 0u) << refused.dump();
    }
    EXPECT_EQ(screen->count({{"event", "cursorImage"}}), 1u);
    // The huge cursor was refused from its header: nothing near its size was allocated.
    EXPECT_LT(largest, std::size_t(64) << 20);
    // The host's own announcement after "welcome" came first.
    EXPECT_GE(screen->count({{"event", "inputSupport"}, {"enhanced", true}, {"nativeTouch", false}}), 1u);

    const Json report = finish(*host);
    const auto pongs = received(report, "pong");
    std::vector<Json> answered;
    for (const auto& pong : pongs) {
        if (pong["t"] == "abc" || pong["t"] == 0) answered.push_back(pong);
    }
    ASSERT_EQ(answered.size(), 2u) << report["controlMessages"].dump();
    for (const auto& pong : answered) {
        EXPECT_EQ(pong.size(), 3u);
        EXPECT_TRUE(pong["mt"].is_number_float());
    }
    EXPECT_EQ(answered[0]["t"], "abc");
    EXPECT_EQ(answered[1]["t"], 0);
}

// ---- outgoing, and the stills and offers that need the receiver's answer ----

// An "IPC1" payload cut into its parts; none when the layout is wrong.
struct IPC1 {
    Json header;
    std::string headerText;
    Bytes jpeg;
};
std::optional<IPC1> parseIPC1(const Bytes& payload) {
    if (payload.size() < 8 || std::string(payload.begin(), payload.begin() + 4) != "IPC1")
        return std::nullopt;
    const std::uint32_t length = readBE32(payload.data() + 4);
    if (length > 1024 || payload.size() < 8 + std::size_t(length) + 1) return std::nullopt;
    IPC1 out;
    out.headerText.assign(payload.begin() + 8, payload.begin() + 8 + length);
    out.header = Json::parse(out.headerText, nullptr, false);
    out.jpeg.assign(payload.begin() + 8 + length, payload.end());
    return out;
}

// The picture size that djpeg reads from a JPEG, written to `folder` first.
std::optional<std::pair<int, int>> djpegSize(const std::filesystem::path& folder, const Bytes& jpeg) {
    const auto file = folder / "frame.jpg";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    return test::djpegSize(file);
}

media::IPadCameraFrame cameraFrame(std::uint64_t sequence, int width, int height) {
    media::IPadCameraFrame frame;
    frame.jpeg = makeJPEG(width, height);
    frame.epoch = 1;
    frame.sequence = sequence;
    frame.width = width;
    frame.height = height;
    frame.lens = media::IPadCameraLens::back;
    frame.orientation = 1;
    frame.timestampSeconds = 12.5;
    return frame;
}

TEST_F(HostLinkStreamsEndToEnd, OutgoingMessagesArriveAtTheHostByteForByte) {
    if (std::system("command -v djpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "djpeg not installed";
    const std::string stream = uuid::randomUpper();
    const std::string laterStream = uuid::randomLower();
    const std::string offer = uuid::randomUpper();
    const std::string secondOffer = uuid::randomUpper();
    const Json sideTools = {
        {"type", "sideTools"}, {"version", 1}, {"capabilities", {{"ipadCameraPreview", true}}}};
    const std::vector<Json> lines = {
        sendLine(sideTools),
        sendLine({{"type", "legacyAV"}, {"version", 1}}),
        sendLine({{"type", "computerCameraState"}, {"active", true}}),
        expectLine("step1"),
        sendBytesLine(tagged("CAM1", makeJPEG(640, 480))),
        expectLine("step2"),
        sendBytesLine(tagged("CAM1", makeJPEG(641, 480))),
        // The receiver says nothing about a refused still: the host leaves it
        // time to drop it before the next one (which a pending still would
        // make it drop too).
        sendBytesLine(tagged("CAM1", makeJPEG(320, 240)), 1.0),
        expectLine("step3"),
        sendLine({{"type", "qualityAdjustmentOffer"}, {"id", offer}}),
        expectLine("step4"),
        // The same offer in lower case on the same route: already seen.
        sendLine({{"type", "qualityAdjustmentOffer"}, {"id", uuid::lower(offer)}}),
        sendLine({{"type", "qualityAdjustmentOffer"}, {"id", secondOffer}}),
        expectLine("step5"),
        sendLine({{"type", "ipadCameraStatus"}, {"state", "stopped"}, {"stream", uuid::lower(stream)}}),
        expectLine("endOfTest"),
    };
    auto host = runHost(lines);
    ASSERT_TRUE(screen->waitFor({{"event", "sideTools"}, {"supported", true}})) << host->output();
    ASSERT_TRUE(screen->waitFor({{"event", "mediaSupport"}, {"supported", true}}));
    ASSERT_TRUE(screen->waitFor({{"event", "sideState"}, {"type", "computerCameraState"}}));
    ASSERT_TRUE(screen->waitFor({{"event", "pointerSupport"}, {"enabled", true}}));
    const std::int64_t generation = mediaGeneration();

    // Input.
    receiver->sendTouch("began", 0.25, 0.5);
    receiver->sendPositionedScroll(0.1, 0.2, 3, -4.5);
    receiver->sendText("hi", true);
    receiver->sendKey("copy");
    receiver->sendKey("paste", uuid::randomUpper());               // a stale ticket: dropped
    receiver->sendText("", true);                                  // nothing at all
    const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone: 4 UTF-16 units
    receiver->sendText(std::string(4095, 'a') + emoji + "b", false, receiver->secureInputTicket());
    main->sync([&] {
        // A burst of moves becomes one move with the last position.
        for (int i = 0; i < 1000; ++i) receiver->sendNativePointer({"move", i / 1000.0, 0.5, {}, {}, {}});
    });
    clock->advance(0.01);
    main->sync([&] {
        receiver->sendNativePointer({"move", 0.1, 0.2, {}, {}, {}});
        receiver->sendNativePointer({"move", 0.3, 0.4, {}, {}, {}});
        receiver->sendNativePointer({"down", 0.3, 0.4, 0, {}, {}});
        receiver->sendNativePointer({"down", 0.3, 0.4, 0, {}, {}});  // already pressed
        receiver->sendNativePointer({"up", 0.3, 0.4, 0, {}, {}});
        receiver->sendNativePointer({"scroll", 0.3, 0.4, {}, 1.5, -2.0});
    });

    // Side tools and display controls.
    receiver->setHostInputMode("touch");
    receiver->sendSideTool("sideRecording", true);
    receiver->sendSideDisplayMode("mirror ", hostID);  // not a mode: nothing
    receiver->sendSideDisplayMode("extend", hostID);
    receiver->sendSideDisplayMode("mirror", uuid::randomLower());  // another computer: dropped
    receiver->requestOrientationFit(hostID);
    receiver->sendExclusiveSpeaker(true, std::nullopt, generation);
    receiver->sendExclusiveSpeaker(false, std::nullopt, generation - 1);  // an older connection: dropped

    // Microphone: at most six outstanding. Twenty packets made in one turn of
    // the receiver queue find the first six still unfinished.
    receiver->sendMediaFeatures(false, true, generation);
    std::vector<Bytes> packets;
    for (int i = 0; i < 20; ++i) {
        Bytes pcm(960, static_cast<std::uint8_t>(i));
        packets.push_back(media::makeAudioPacket(media::AudioPacketType::microphone, pcm));
    }
    static_cast<ThreadQueue&>(receiver->queue()).sync([&] {
        receiver->sendMediaPacket(media::makeAudioPacket(media::AudioPacketType::speaker, Bytes(960, 9)));
        for (const auto& packet : packets) receiver->sendMediaPacket(packet);
    });
    receiver->sendAudioTelemetry({{"engine", "running"}, {"rxMediaPackets", 999}});

    // Tablet camera: one frame in flight, only the newest waiting.
    receiver->beginIPadCamera(stream, 1);
    std::atomic<int> completions{0};
    const auto done = [&] { ++completions; };
    const auto current = [] { return true; };
    static_cast<ThreadQueue&>(receiver->queue()).sync([&] {
        for (std::uint64_t sequence : {1, 2, 3}) {
            receiver->sendIPadCameraFrame(cameraFrame(sequence, 640, 480), stream, current, done);
        }
    });
    ASSERT_TRUE(eventually([&] { return completions == 3; }));
    receiver->sendIPadCameraFrame(cameraFrame(4, 640, 481), stream, current, done);  // above 307200 pixels
    receiver->sendIPadCameraFrame(cameraFrame(5, 641, 100), stream, current, done);  // wider than 640
    ASSERT_TRUE(eventually([&] { return completions == 5; }));

    // Host camera stills: 640 x 480 is shown, 641 x 480 is not, and the
    // next one is taken.
    release("step1");
    ASSERT_TRUE(screen->waitFor({{"event", "cameraImage"}, {"width", 640}, {"height", 480}}));
    const Bytes lastPacket = media::makeAudioPacket(media::AudioPacketType::microphone, Bytes(960, 0xEE));
    receiver->sendMediaPacket(lastPacket);  // the burst completed long ago
    release("step2");
    ASSERT_TRUE(screen->waitFor({{"event", "cameraImage"}, {"width", 320}, {"height", 240}}));
    EXPECT_EQ(screen->count({{"event", "cameraImage"}}), 2u);

    // Quality offer: shown, answered once, the lower-case repeat ignored.
    release("step3");
    ASSERT_TRUE(screen->waitFor({{"event", "qualityOffer"}, {"id", offer}}));
    main->sync([&] { receiver->decideQualityAdjustment(offer, true); });
    ASSERT_TRUE(screen->waitFor({{"event", "qualityDismiss"}, {"id", offer}}));
    receiver->decideQualityAdjustment(offer, false);  // no longer waiting: nothing sent
    release("step4");
    ASSERT_TRUE(screen->waitFor({{"event", "qualityOffer"}, {"id", secondOffer}}));
    EXPECT_EQ(screen->count({{"event", "qualityOffer"}}), 2u);

    // The host stops the tablet camera; a later stream starts and stops.
    release("step5");
    ASSERT_TRUE(screen->waitFor(
        {{"event", "ipadCameraHostStop"}, {"stream", stream}, {"message", "电脑已关闭摄像头预览"}}));
    receiver->beginIPadCamera(laterStream, 2);
    // The stop closes the camera gate at once: let the start leave first.
    static_cast<ThreadQueue&>(receiver->queue()).sync([] {});
    receiver->stopIPadCamera();

    const Json report = finish(*host);
    const auto only = [&](const std::string& type) { return received(report, type); };

    EXPECT_EQ(only("touch"),
              (std::vector<Json>{{{"type", "touch"}, {"phase", "began"}, {"x", 0.25}, {"y", 0.5}}}));
    EXPECT_EQ(
        only("legacyScroll"),
        (std::vector<Json>{{{"type", "legacyScroll"}, {"x", 0.1}, {"y", 0.2}, {"dx", 3}, {"dy", -4.5}}}));
    const auto texts = only("legacyText");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], (Json{{"type", "legacyText"}, {"text", "hi"}}));
    // The emoji does not fit after 4095 units and moves whole to the next message.
    EXPECT_EQ(texts[1], (Json{{"type", "legacyText"}, {"text", std::string(4095, 'a')}}));
    EXPECT_EQ(texts[2], (Json{{"type", "legacyText"}, {"text", emoji + "b"}}));
    EXPECT_EQ(only("legacyKey"), (std::vector<Json>{{{"type", "legacyKey"}, {"key", "return"}},
                                                    {{"type", "legacyKey"}, {"key", "copy"}}}));
    EXPECT_EQ(
        only("legacyPointer"),
        (std::vector<Json>{
            {{"type", "legacyPointer"}, {"phase", "move"}, {"x", 0.999}, {"y", 0.5}, {"s", 1}},
            {{"type", "legacyPointer"}, {"phase", "move"}, {"x", 0.3}, {"y", 0.4}, {"s", 2}},
            {{"type", "legacyPointer"}, {"phase", "down"}, {"x", 0.3}, {"y", 0.4}, {"s", 3}, {"button", 0}},
            {{"type", "legacyPointer"}, {"phase", "up"}, {"x", 0.3}, {"y", 0.4}, {"s", 4}, {"button", 0}},
            {{"type", "legacyPointer"},
             {"phase", "scroll"},
             {"x", 0.3},
             {"y", 0.4},
             {"s", 5},
             {"dx", 1.5},
             {"dy", -2.0}},
        }));

    EXPECT_EQ(only("sideInputMode"), (std::vector<Json>{{{"type", "sideInputMode"}, {"mode", "touch"}}}));
    EXPECT_EQ(only("sideRecording"), (std::vector<Json>{{{"type", "sideRecording"}, {"enabled", true}}}));
    EXPECT_EQ(only("sideDisplayMode"),
              (std::vector<Json>{{{"type", "sideDisplayMode"}, {"mode", "extend"}}}));
    EXPECT_EQ(only("sideDisplayFit"), (std::vector<Json>{{{"type", "sideDisplayFit"}, {"enabled", true}}}));
    EXPECT_EQ(only("legacyExclusiveSpeaker"),
              (std::vector<Json>{{{"type", "legacyExclusiveSpeaker"}, {"enabled", true}}}));
    EXPECT_EQ(only("qualityAdjustmentDecision"),
              (std::vector<Json>{{{"type", "qualityAdjustmentDecision"}, {"id", offer}, {"allow", true}}}));

    EXPECT_EQ(only("legacyMedia"),
              (std::vector<Json>{{{"type", "legacyMedia"}, {"speaker", false}, {"microphone", true}}}));
    const auto telemetry = only("legacyAudioTelemetry");
    ASSERT_EQ(telemetry.size(), 1u);
    EXPECT_EQ(telemetry[0], (Json{{"type", "legacyAudioTelemetry"},
                                  {"engine", "running"},
                                  {"rxVideoQueueDrops", 0},
                                  {"rxMediaPackets", 0},
                                  {"rxMediaBytes", 0},
                                  {"rxRejectedSupport", 0},
                                  {"rxRejectedSize", 0}}));
    // Six of the burst, then the one sent after they completed; never the
    // speaker packet. Each exactly as handed over.
    const auto lav1 = binary(report, "LAV1");
    ASSERT_EQ(lav1.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(lav1[i], packets[i]) << i;
    EXPECT_EQ(lav1[6], lastPacket);

    EXPECT_EQ(only("ipadCamera"),
              (std::vector<Json>{
                  {{"type", "ipadCamera"}, {"state", "started"}, {"stream", stream}, {"version", 1}},
                  {{"type", "ipadCamera"},
                   {"state", "started"},
                   {"stream", uuid::upper(laterStream)},
                   {"version", 1}},
                  {{"type", "ipadCamera"},
                   {"state", "stopped"},
                   {"stream", uuid::upper(laterStream)},
                   {"version", 1}},
              }));
    // The first frame, then the newest of the two that waited behind it.
    const auto frames = binary(report, "IPC1");
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t sequence = i == 0 ? 1 : 3;
        const auto parsed = parseIPC1(frames[i]);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->header, (Json{{"version", 1},
                                        {"stream", stream},
                                        {"sequence", sequence},
                                        {"width", 640},
                                        {"height", 480},
                                        {"lens", "back"},
                                        {"mirrored", false},
                                        {"orientation", 1},
                                        {"timestampSeconds", 12.5}}));
        EXPECT_EQ(parsed->headerText.find(' '), std::string::npos) << "header JSON is not compact";
        EXPECT_EQ(parsed->jpeg, cameraFrame(sequence, 640, 480).jpeg);
        EXPECT_EQ(djpegSize(dir.path(), parsed->jpeg), std::make_pair(640, 480));
    }
}

// Pointer edges are never dropped while the pump has room (128 waiting or in
// flight); packets that pile up beyond that end the link, so a stuck pump
// cannot grow without bound.
TEST_F(HostLinkStreamsEndToEnd, PointerEdgesAllLeaveBelowThePumpLimitAndABurstBeyondItEndsTheLink) {
    constexpr int kFits = 126;  // one in flight and 125 waiting
    std::vector<Json> lines(kFits, expectLine("legacyPointer"));
    lines.push_back(sendLine({{"type", "cursor"}, {"v", 1}, {"x", 0.5}, {"y", 0.5}}));
    lines.push_back(expectLine("endOfTest"));
    auto host = runHost(lines);
    ASSERT_TRUE(screen->waitFor({{"event", "pointerSupport"}, {"enabled", true}})) << host->output();
    ASSERT_TRUE(screen->waitFor({{"event", "connected"}, {"value", true}}));
    // Every edge leaves at once; all of a burst reach the pump before the
    // first send of it can complete.
    const auto burst = [&](int edges) {
        main->sync([&] {
            for (int i = 0; i < edges; ++i)
                receiver->sendNativePointer({i % 2 ? "up" : "down", 0.5, 0.5, 0, {}, {}});
        });
    };
    burst(kFits);
    ASSERT_TRUE(screen->waitFor({{"event", "cursor"}, {"x", 0.5}})) << "the host did not get every edge";
    EXPECT_EQ(logs.count("pointer transport stuck"), 0u);

    burst(300);
    EXPECT_TRUE(screen->waitFor({{"event", "connected"}, {"value", false}}));
    EXPECT_TRUE(logs.waitFor("pointer transport stuck"));
    EXPECT_EQ(host->wait(), 1) << host->output();  // its script could not finish
    const Json report = readJSONFile(reportPath);
    EXPECT_FALSE(report.value("linkEnd", "").empty());
    const auto pointer = received(report, "legacyPointer");
    ASSERT_GE(pointer.size(), std::size_t(kFits));
    EXPECT_LE(pointer.size(), std::size_t(kFits + 128));
    for (int i = 0; i < kFits; ++i) {
        EXPECT_EQ(pointer[i]["s"], i + 1);
        EXPECT_EQ(pointer[i]["phase"], i % 2 ? "up" : "down");
    }
}

}  // namespace
}  // namespace slate::test
