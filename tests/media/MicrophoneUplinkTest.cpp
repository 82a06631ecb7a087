// The microphone path of the media controller on the scriptable audio
// system: the tap never waits (two buffers in flight at most), the gate and
// the tap's generation drop what was captured under an earlier one, and the
// counters are reported only while taps arrive.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "media/MediaControllerRig.h"

namespace slate::media::test {
namespace {

audio::PcmBuffer sine(double rate, int frames, double hz = 440, double amplitude = 0.5) {
    audio::PcmBuffer buffer;
    buffer.sampleRate = rate;
    buffer.frameLength = frames;
    buffer.channels.assign(1, std::vector<float>(static_cast<std::size_t>(frames)));
    for (int i = 0; i < frames; ++i)
        buffer.channels[0][static_cast<std::size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
    return buffer;
}

// The counters of the last microphone report, if any.
std::optional<nlohmann::json> microphoneReport(const std::vector<nlohmann::json>& telemetry) {
    for (auto it = telemetry.rbegin(); it != telemetry.rend(); ++it)
        if (it->contains("micTapCallbacks")) return *it;
    return std::nullopt;
}

struct MicrophoneRig : MediaControllerRig {
    MicrophoneRig() : MediaControllerRig(false) {
        audio->setInputFormat(audio::InputFormat{48000, 1});
        controller->onPacket = [this](Bytes packet) { packets.push_back(std::move(packet)); };
    }
    std::vector<Bytes> packets;
};

TEST(MicrophoneUplink, AThirdBufferWhileTwoWaitIsDroppedAtTheTap) {
    MicrophoneRig rig;
    rig.controller->setFeatures(false, true, 1, 1);
    rig.settle();
    ASSERT_FALSE(rig.states.empty());
    ASSERT_TRUE(rig.states.back().microphone) << rig.states.back().text;
    EXPECT_EQ(rig.audio->permissionRequests(), 0);  // already granted

    // Three buffers before the state queue runs: two slots, the third is lost.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.audio->capture(sine(48000, 960)));
    rig.settle();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rig.audio->capture(sine(48000, 960)));
        rig.settle();
    }
    ASSERT_GE(rig.packets.size(), 3u);
    for (const auto& packet : rig.packets) {
        ASSERT_EQ(packet.size(), 965u);
        EXPECT_EQ(std::string(packet.begin(), packet.begin() + 4), "LAV1");
        EXPECT_EQ(packet[4], 2);
    }
    rig.advance(5);
    const auto report = microphoneReport(rig.telemetry);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["micTapCallbacks"], 6);
    EXPECT_EQ((*report)["micCopiedBuffers"], 5);
    EXPECT_EQ((*report)["micEmittedPackets"], static_cast<int>(rig.packets.size()));
    EXPECT_EQ((*report)["micInputRate"], 48000.0);

    // No tap since: no second report.
    const auto reports = rig.telemetry.size();
    rig.advance(5);
    for (std::size_t i = reports; i < rig.telemetry.size(); ++i)
        EXPECT_FALSE(rig.telemetry[i].contains("micTapCallbacks"));
}

TEST(MicrophoneUplink, BuffersCapturedBeforeTheGateClosedAreNeverSent) {
    MicrophoneRig rig;
    rig.controller->setFeatures(false, true, 1, 1);
    rig.settle();
    EXPECT_TRUE(rig.audio->capture(sine(48000, 960)));
    rig.settle();
    const auto sent = rig.packets.size();

    // Captured, then the microphone is switched off before the state queue
    // runs: the gate closed at once on the caller's thread.
    EXPECT_TRUE(rig.audio->capture(sine(48000, 960)));
    rig.controller->setFeatures(false, false, 2, 1);
    rig.settle();
    EXPECT_EQ(rig.packets.size(), sent);
    EXPECT_FALSE(rig.audio->capture(sine(48000, 960))) << "the tap is gone with the graph";
}

TEST(MicrophoneUplink, An44100HzInputIsCutIntoWholePacketsWithTheRestCarried) {
    MicrophoneRig rig;
    rig.audio->setInputFormat(audio::InputFormat{44100, 2});
    rig.controller->setFeatures(false, true, 1, 1);
    rig.settle();
    ASSERT_TRUE(rig.states.back().microphone) << rig.states.back().text;
    // 2 s of stereo: about 48000 output samples, 100 packets less the
    // converter's delay and the carried remainder.
    for (int i = 0; i < 92; ++i) {
        auto buffer = sine(44100, 960);
        buffer.channels.push_back(buffer.channels[0]);
        EXPECT_TRUE(rig.audio->capture(buffer));
        rig.settle();
    }
    EXPECT_GE(rig.packets.size(), 97u);
    EXPECT_LE(rig.packets.size(), 100u);
    for (const auto& packet : rig.packets) ASSERT_EQ(packet.size(), 965u);
}

}  // namespace
}  // namespace slate::media::test
