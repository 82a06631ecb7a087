/*
 * Checks the "IPC1" camera payload and its control message, then IPadCameraUplink driven through a
 * fake link and a manual queue. The payload tests pin the byte layout and every field limit. The
 * uplink tests show one frame in flight with only the newest offer waiting, and they show which
 * checks drop a frame: the send gate, the epoch, the current callback and the link generation.
 * Each offered frame's done action runs exactly once, whether the frame was sent or dropped. The
 * rest covers microphone packet and budget rules, media announcement conditions and telemetry
 * merging limits.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "media/AudioPacket.h"
#include "media/ImageFixtures.h"
#include "platform/DispatchQueue.h"
#include "streams/IPadCameraUplink.h"
#include "streams/MediaUplink.h"
#include "support/TempDir.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;
// Upper-case form of the stream id; the builders turn a lower-case id into this form, and a
// non-UUID such as "camera" is rejected.
constexpr const char* kStream = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

// Builds a frame that passes every check; epoch 4 matches the epoch the fixture opens the gate
// with, and each validation case changes one field of it.
media::IPadCameraFrame frame(std::uint64_t sequence = 1, std::uint64_t epoch = 4) {
    media::IPadCameraFrame f;
    f.jpeg = test::makeJPEG(64, 48);
    f.epoch = epoch;
    f.sequence = sequence;
    f.width = 640;
    f.height = 480;
    f.lens = media::IPadCameraLens::back;
    f.orientation = 3;
    f.timestampSeconds = 1234.5;
    return f;
}

TEST(IPadCameraPayload, ByteLayout) {
    auto f = frame(7);
    f.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    const auto payload = buildIPadCameraPayload(f, "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    ASSERT_TRUE(payload);
    // The header is compact JSON with sorted keys and the stream upper-cased; it always carries
    // version 1 and an explicit mirrored false.
    const std::string header =
        R"({"height":480,"lens":"back","mirrored":false,"orientation":3,"sequence":7,)"
        R"("stream":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0","timestampSeconds":1234.5,"version":1,"width":640})";
    // Layout: "IPC1", a big-endian 32-bit header length, the header JSON, then the raw JPEG bytes.
    Bytes expected = toBytes("IPC1");
    // Casting the size to one byte holds only because this header is shorter than 256 bytes.
    expected.insert(expected.end(), {0, 0, 0, static_cast<std::uint8_t>(header.size())});
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), {0xFF, 0xD8, 0xFF, 0xD9});
    EXPECT_EQ(*payload, expected);
}

// The JPEG inside an "IPC1" frame, cut out by the layout alone, decodes
// with libjpeg-turbo's own command-line decoder.
TEST(IPadCameraPayload, CarriedJPEGDecodesIndependently) {
    // Skips rather than fails when the external decoder is absent.
    if (::access("/usr/bin/djpeg", X_OK) != 0) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
    auto f = frame();
    f.jpeg = test::makeJPEG(640, 480);
    const auto payload = buildIPadCameraPayload(f, kStream);
    ASSERT_TRUE(payload);
    ASSERT_EQ(std::string(payload->begin(), payload->begin() + 4), "IPC1");
    const std::uint32_t headerLength = readBE32(payload->data() + 4);
    // Bounds the length before it is used as an offset into the payload.
    ASSERT_LE(headerLength, 1024u);
    const Json header = Json::parse(payload->begin() + 8, payload->begin() + 8 + headerLength);
    EXPECT_EQ(header["width"], 640);
    EXPECT_EQ(header["stream"], kStream);

    test::TempDir dir;
    const auto jpegPath = dir.path() / "frame.jpg";
    const auto pnmPath = dir.path() / "frame.pnm";
    {
        std::ofstream out(jpegPath, std::ios::binary);
        // The JPEG is everything after the 8 bytes of magic and length plus the header.
        out.write(reinterpret_cast<const char*>(payload->data() + 8 + headerLength),
                  static_cast<std::streamsize>(payload->size() - 8 - headerLength));
    }
    // Paths are single-quoted for the shell; the temporary directory path is assumed to hold no
    // quote.
    const std::string command =
        "/usr/bin/djpeg -pnm -outfile '" + pnmPath.string() + "' '" + jpegPath.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream pnm(pnmPath, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    // A binary PNM header holds magic, width, height and maximum value; P6 at 640 x 480 with 255
    // proves a full decode at the sent size.
    pnm >> magic >> width >> height >> maximum;
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(maximum, 255);
}

// The cases bound the frame at 307200 pixels (640 x 480) and at 640 per side, since 641 x 100
// fails at only 64100 pixels. They require a JPEG of 1 to 262144 bytes, a nonzero sequence, no
// mirroring, an orientation inside a range that excludes 0 and 5, and a finite, non-negative
// timestamp.
TEST(IPadCameraPayload, ChecksEveryField) {
    using E = IPadCameraFrameError;
    struct Case {
        const char* name;
        void (*change)(media::IPadCameraFrame&);
        std::optional<E> error;
    };
    const Case cases[] = {
        {"640 x 480", [](media::IPadCameraFrame&) {}, std::nullopt},
        {"480 x 640",
         [](media::IPadCameraFrame& f) {
             f.width = 480;
             f.height = 640;
         },
         std::nullopt},
        {"640 x 481 (more than 307200 pixels)", [](media::IPadCameraFrame& f) { f.height = 481; },
         E::badSize},
        {"641 x 100",
         [](media::IPadCameraFrame& f) {
             f.width = 641;
             f.height = 100;
         },
         E::badSize},
        {"0 wide", [](media::IPadCameraFrame& f) { f.width = 0; }, E::badSize},
        {"empty JPEG", [](media::IPadCameraFrame& f) { f.jpeg.clear(); }, E::badJPEGSize},
        {"262144-byte JPEG", [](media::IPadCameraFrame& f) { f.jpeg.resize(262144); }, std::nullopt},
        {"262145-byte JPEG", [](media::IPadCameraFrame& f) { f.jpeg.resize(262145); }, E::badJPEGSize},
        {"sequence 0", [](media::IPadCameraFrame& f) { f.sequence = 0; }, E::zeroSequence},
        {"mirrored", [](media::IPadCameraFrame& f) { f.mirrored = true; }, E::mirrored},
        {"orientation 0", [](media::IPadCameraFrame& f) { f.orientation = 0; }, E::badOrientation},
        {"orientation 5", [](media::IPadCameraFrame& f) { f.orientation = 5; }, E::badOrientation},
        {"negative time", [](media::IPadCameraFrame& f) { f.timestampSeconds = -0.5; }, E::badTimestamp},
        {"NaN time", [](media::IPadCameraFrame& f) { f.timestampSeconds = std::nan(""); }, E::badTimestamp},
        {"infinite time",
         [](media::IPadCameraFrame& f) { f.timestampSeconds = std::numeric_limits<double>::infinity(); },
         E::badTimestamp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = frame();
        c.change(f);
        const auto payload = buildIPadCameraPayload(f, kStream);
        // A payload exists exactly when no error is expected, and then the error must be the one
        // listed.
        ASSERT_EQ(payload.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(payload.error(), *c.error);
        }
    }
    EXPECT_EQ(buildIPadCameraPayload(frame(), "camera").error(), E::badStream);
}

TEST(IPadCameraPayload, ControlMessage) {
    EXPECT_EQ(
        ipadCameraControlMessage("started", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0").dump(),
        R"({"state":"started","stream":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0","type":"ipadCamera","version":1})");
}

// Records what the uplink sends. It holds each frame's completion instead of running it, so a send
// stays in flight until the test calls completeNext. Its connection, preview and generation values
// can be changed by a test.
class FakeIPadCameraLink final : public IPadCameraLink {
public:
    bool connected = true;
    bool preview = true;
    std::int64_t generation = 5;
    std::vector<Json> controls;
    std::vector<Bytes> frames;
    std::vector<std::function<void()>> completions;

    bool isConnected() override { return connected; }
    bool previewSupported() override { return preview; }
    std::int64_t sideGeneration() override { return generation; }
    void sendCameraControl(Bytes frame) override {
        // Every control and frame must start with a big-endian length of the bytes after it.
        EXPECT_EQ(readBE32(frame.data()), frame.size() - 4);
        controls.push_back(Json::parse(frame.begin() + 4, frame.end()));
    }
    void sendCameraFrame(Bytes frame, std::function<void()> completion) override {
        EXPECT_EQ(readBE32(frame.data()), frame.size() - 4);
        frames.push_back(std::move(frame));
        completions.push_back(std::move(completion));
    }
};

class CameraUplinkTest : public ::testing::Test {
protected:
    // The gate is opened for kStream at epoch 4 before begin, because a begin the gate does not
    // allow sends nothing; begin then sends the "started" control.
    CameraUplinkTest()
        : clock(std::make_shared<VirtualClock>()),
          queue(std::make_shared<ManualQueue>("videoreceiver.queue", clock)) {
        uplink = IPadCameraUplink::create(queue, gate, link);
        gate.open(kStream, 4);
        uplink->begin(kStream, 4);
    }

    // Offers a frame; its done action counts into `done[sequence]`.
    void offer(std::uint64_t sequence, std::uint64_t epoch = 4, std::function<bool()> current = {}) {
        uplink->offer(frame(sequence, epoch), kStream, std::move(current),
                      [this, sequence] { ++done[sequence]; });
    }
    // The sequence numbers of the frames written, from their headers.
    std::vector<int> sentSequences() const {
        std::vector<int> out;
        for (const auto& f : link.frames) {
            const std::uint32_t length = readBE32(f.data() + 8);
            out.push_back(Json::parse(f.begin() + 12, f.begin() + 12 + length)["sequence"].get<int>());
        }
        return out;
    }
    // Runs the oldest held completion, then drains the queue so any work it posts has run before
    // the test checks.
    void completeNext() {
        auto completion = std::move(link.completions.front());
        link.completions.erase(link.completions.begin());
        completion();
        queue->drain();
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<ManualQueue> queue;
    media::IPadCameraSendGate gate;
    FakeIPadCameraLink link;
    std::shared_ptr<IPadCameraUplink> uplink;
    std::map<std::uint64_t, int> done;
};

// Frame 1 goes out at once; 2 and 3 are each replaced by a newer offer and finished unsent, and 4
// waits until 1 completes.
TEST_F(CameraUplinkTest, OneInFlightAndOnlyTheNewestWaits) {
    EXPECT_EQ(link.controls, (std::vector<Json>{ipadCameraControlMessage("started", kStream)}));
    offer(1);
    offer(2);
    offer(3);
    offer(4);
    EXPECT_EQ(sentSequences(), (std::vector<int>{1}));
    // Replaced frames are done without being sent.
    EXPECT_EQ(done, (std::map<std::uint64_t, int>{{2, 1}, {3, 1}}));
    completeNext();
    EXPECT_EQ(sentSequences(), (std::vector<int>{1, 4}));
    completeNext();
    EXPECT_EQ(done, (std::map<std::uint64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));  // each exactly once
    EXPECT_FALSE(uplink->sendInFlight());
}

// Stopping drops the waiting frame and sends "stopped". The in-flight completion still finishes
// frame 1 but starts nothing, and a later offer is finished without being sent.
TEST_F(CameraUplinkTest, StopWhileAFrameIsInFlight) {
    offer(1);
    offer(2);
    gate.stop();
    uplink->clear(true);
    EXPECT_EQ(link.controls.back(), ipadCameraControlMessage("stopped", kStream));
    EXPECT_EQ(done[2], 1);  // the waiting frame was dropped
    completeNext();         // the in-flight completion starts no other send
    EXPECT_EQ(done[1], 1);
    EXPECT_EQ(link.frames.size(), 1u);
    offer(3);  // no stream any more
    EXPECT_EQ(done[3], 1);
    EXPECT_EQ(link.frames.size(), 1u);
}

// Each offer fails one check: epoch 9 against the gate's 4, a false current callback, and a
// generation moved from 5 to 6 after begin. All three are finished without being sent.
TEST_F(CameraUplinkTest, FramesThatFailACheckAreDoneAndNotSent) {
    offer(1, 9);                        // another capture epoch
    offer(2, 4, [] { return false; });  // no longer current for the camera
    link.generation = 6;                // the stream state was reset since begin
    offer(3);
    EXPECT_TRUE(link.frames.empty());
    EXPECT_EQ(done, (std::map<std::uint64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

// Beginning a new stream first stops the old one, so three controls are recorded: started,
// stopped, started.
TEST_F(CameraUplinkTest, BeginReplacesTheEarlierStreamWithAStop) {
    constexpr const char* kNext = "11111111-2222-4333-8444-555555555555";
    gate.open(kNext, 5);
    uplink->begin(kNext, 5);
    ASSERT_EQ(link.controls.size(), 3u);
    EXPECT_EQ(link.controls[1], ipadCameraControlMessage("stopped", kStream));
    EXPECT_EQ(link.controls[2], ipadCameraControlMessage("started", kNext));

    // A begin the gate no longer allows sends nothing.
    uplink->begin(kStream, 4);
    EXPECT_EQ(link.controls.size(), 3u);
}

// admit runs the done action only for a rejected frame: the accepted call leaves it alone, and the
// epoch mismatch and the false callback make 2 calls.
TEST_F(CameraUplinkTest, CallerThreadAdmission) {
    int calls = 0;
    const auto count = [&calls] { ++calls; };
    EXPECT_TRUE(IPadCameraUplink::admit(gate, frame(1, 4), kStream, {}, count));
    EXPECT_FALSE(IPadCameraUplink::admit(gate, frame(1, 5), kStream, {}, count));
    EXPECT_FALSE(IPadCameraUplink::admit(
        gate, frame(1, 4), kStream, [] { return false; }, count));
    EXPECT_EQ(calls, 2);
}

// A microphone packet with 960 bytes of body passes, while a speaker packet or a 4097-byte body
// fails. The budget allows six outstanding sends, and a release after reset leaves pending at 0
// rather than below it. A slot is released only when the flag is true and the stamps match in
// their first and last fields.
TEST(MicrophoneUplink, PacketChecksAndOutstandingLimit) {
    EXPECT_TRUE(
        isMicrophoneUplinkPacket(media::makeAudioPacket(media::AudioPacketType::microphone, Bytes(960))));
    EXPECT_FALSE(
        isMicrophoneUplinkPacket(media::makeAudioPacket(media::AudioPacketType::speaker, Bytes(960))));
    EXPECT_FALSE(
        isMicrophoneUplinkPacket(media::makeAudioPacket(media::AudioPacketType::microphone, Bytes(4097))));

    MicrophoneUplinkBudget budget;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(budget.tryReserve());
    EXPECT_FALSE(budget.tryReserve());  // the seventh is dropped
    budget.release();
    EXPECT_TRUE(budget.tryReserve());
    budget.reset();
    budget.release();
    EXPECT_EQ(budget.pending(), 0);

    const MicrophoneSendStamp sent{3, 9, std::nullopt};
    EXPECT_TRUE(releasesMicrophoneSlot(sent, sent, true));
    EXPECT_FALSE(releasesMicrophoneSlot(sent, sent, false));
    EXPECT_FALSE(releasesMicrophoneSlot(sent, MicrophoneSendStamp{4, 9, std::nullopt}, true));
    EXPECT_FALSE(releasesMicrophoneSlot(sent, MicrophoneSendStamp{3, 9, 1}, true));

    // Clearing permissionCurrent alone blocks queueing.
    MicrophoneSendState state{true, false, false, true, true, true};
    EXPECT_TRUE(mayQueueMicrophonePacket(state));
    state.permissionCurrent = false;  // switched off and on since the packet was taken
    EXPECT_FALSE(mayQueueMicrophonePacket(state));
}

TEST(MediaMessages, LegacyMediaAndItsConditions) {
    EXPECT_EQ(legacyMediaMessage(true, false).dump(),
              R"({"microphone":false,"speaker":true,"type":"legacyMedia"})");
    // With both flags false the background state may announce, but setting the first flag blocks
    // it. The resuming state with the second flag set and the stale state with both flags false
    // also block it.
    MediaFeatureState background{true, true, true, false, true, false};
    EXPECT_TRUE(mayAnnounceMediaFeatures(false, false, background));  // turning off always goes
    EXPECT_FALSE(mayAnnounceMediaFeatures(true, false, background));
    MediaFeatureState resuming{true, true, true, true, false, true};
    EXPECT_FALSE(mayAnnounceMediaFeatures(false, true, resuming));
    MediaFeatureState stale{true, true, false, true, false, false};
    EXPECT_FALSE(mayAnnounceMediaFeatures(false, false, stale));
}

TEST(MediaMessages, TelemetryLimits) {
    // The four counters fill rxMediaPackets, rxMediaBytes, rxRejectedSupport and rxRejectedSize.
    // These members and type override same-named caller members, as the 999 and "x" show, while
    // other caller members such as underruns are kept.
    MediaReceiveCounters counters{10, 20000, 1, 2};
    const auto message =
        audioTelemetryMessage({{"underruns", 3}, {"rxMediaPackets", 999}, {"type", "x"}}, counters, 5);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (Json{{"type", "legacyAudioTelemetry"},
                              {"underruns", 3},
                              {"rxVideoQueueDrops", 5},
                              {"rxMediaPackets", 10},
                              {"rxMediaBytes", 20000},
                              {"rxRejectedSupport", 1},
                              {"rxRejectedSize", 2}}));

    Json wide = Json::object();
    // Six members are added, so 34 caller members make 40 and pass, while 35 make 41 and are
    // refused.
    for (int i = 0; i < 34; ++i) wide["k" + std::to_string(i)] = i;
    EXPECT_TRUE(audioTelemetryMessage(wide, counters, 0));  // 34 + 6 = 40 members
    wide["k34"] = 34;
    EXPECT_FALSE(audioTelemetryMessage(wide, counters, 0));

    // A 4000-character value and a non-object input are both refused.
    EXPECT_FALSE(audioTelemetryMessage({{"stage", std::string(4000, 'x')}}, counters, 0));
    EXPECT_FALSE(audioTelemetryMessage(Json::array(), counters, 0));
}

}  // namespace
}  // namespace slate::streams
