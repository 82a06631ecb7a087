/*
 * Checks the audio packet wire layout (the tag LAV1, one type byte, then raw PCM bytes) and which
 * packets the microphone and speaker checks accept. It also checks the microphone permission
 * gate's generation counting, the camera send gate's stream and epoch matching, and the status
 * text built from a host JSON message. Case tables run under SCOPED_TRACE so that a failure names
 * its case.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/AudioPacket.h"
#include "media/IPadCameraSendGate.h"
#include "media/LegacyMediaStatusPolicy.h"
#include "media/MicrophonePermissionGate.h"

namespace slate::media {
namespace {

// Builds a test packet of exactly total bytes: the tag, then the type byte only if room remains,
// then 0x11 filler. For example, ("LAV1", 1, 6) gives L A V 1, 1, 0x11, while a total of 4 keeps
// the tag alone with no type byte.
Bytes packet(std::string_view tag, std::uint8_t type, std::size_t total) {
    Bytes p(tag.begin(), tag.end());
    if (total > p.size()) p.push_back(type);
    // Growing to at least the current size before the final cut lets a total shorter than the tag
    // truncate the tag itself.
    p.resize(std::max(total, p.size()), 0x11);
    p.resize(total);
    return p;
}

// Type 2 marks microphone audio and type 1 speaker audio; the PCM follows the type byte unchanged,
// and an empty payload leaves a 5-byte packet.
TEST(AudioPacket, Layout) {
    const Bytes pcm = {0x01, 0x80, 0xFF, 0x7F};
    EXPECT_EQ(makeAudioPacket(AudioPacketType::microphone, pcm),
              (Bytes{'L', 'A', 'V', '1', 2, 0x01, 0x80, 0xFF, 0x7F}));
    EXPECT_EQ(makeAudioPacket(AudioPacketType::speaker, {}), (Bytes{'L', 'A', 'V', '1', 1}));
}

TEST(AudioPacket, WhichPacketsPassWhere) {
    struct Case {
        const char* name;
        Bytes data;
        bool microphone;  // the host link sends it as microphone audio
        bool playable;    // the player takes it as speaker audio
    };
    // 4101 bytes is the 5-byte header plus 4096 PCM bytes, the largest size either check accepts
    // here, and 965 is 5 plus 960. Speaker packets also need a whole number of 16-bit samples, so
    // an even total (odd PCM length) fails.
    const Case cases[] = {
        {"speaker, 5 bytes (no samples)", packet("LAV1", 1, 5), false, true},
        {"speaker, 4101 bytes", packet("LAV1", 1, 4101), false, true},
        {"speaker, 4102 bytes", packet("LAV1", 1, 4102), false, false},
        {"speaker, even length (odd PCM)", packet("LAV1", 1, 6), false, false},
        {"tag only", packet("LAV1", 1, 4), false, false},
        {"microphone, 965 bytes", packet("LAV1", 2, 965), true, false},
        {"microphone, 4101 bytes", packet("LAV1", 2, 4101), true, false},
        {"microphone, 4102 bytes", packet("LAV1", 2, 4102), false, false},
        {"other magic", packet("LAV2", 2, 965), false, false},
        {"type 3", packet("LAV1", 3, 965), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check is asked for the microphone type, so well-formed speaker packets fail it.
        EXPECT_EQ(isAudioPacket(c.data, AudioPacketType::microphone), c.microphone);
        EXPECT_EQ(isPlayableSpeakerPacket(c.data), c.playable);
    }
}

TEST(MicrophonePermissionGate, GenerationMovesOnEverySwitch) {
    MicrophonePermissionGate gate;
    // A closed gate hands out no ticket.
    EXPECT_FALSE(gate.ticket());
    EXPECT_EQ(gate.generation(), 0u);

    gate.set(true);
    // The ticket is the generation at the moment it was taken; isCurrent compares it with the
    // present generation.
    const auto ticket = gate.ticket();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(*ticket, 1u);
    EXPECT_TRUE(gate.isCurrent(*ticket));

    gate.set(true);  // no change, no new generation
    EXPECT_TRUE(gate.isCurrent(*ticket));

    // Off and on again: a packet taken before is stale although the gate is open.
    gate.set(false);
    gate.set(true);
    EXPECT_EQ(gate.generation(), 3u);
    // Two switches moved the generation from 1 to 3, so the old ticket is refused although the
    // gate is open again.
    EXPECT_FALSE(gate.isCurrent(*ticket));

    gate.close();
    EXPECT_EQ(gate.generation(), 4u);
    gate.close();  // already closed: nothing moves
    EXPECT_EQ(gate.generation(), 4u);
    EXPECT_FALSE(gate.ticket());
}

TEST(MicrophonePermissionGate, ConcurrentSwitchesKeepTheCount) {
    MicrophonePermissionGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&gate] {
            for (int i = 0; i < 1000; ++i) {
                gate.set(true);
                gate.close();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Each real switch flips the state and adds one, starting from 0 while closed, so an even
    // count and a closed gate must agree whatever interleaving the threads took.
    EXPECT_FALSE(gate.enabled());
    EXPECT_EQ(gate.generation() % 2, 0u);  // every opening was followed by one closing
}

TEST(IPadCameraSendGate, AllowsExactlyTheOpenStreamAndEpoch) {
    constexpr const char* kStream = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
    IPadCameraSendGate gate;
    // Nothing is allowed before open, not even epoch 0.
    EXPECT_FALSE(gate.allows(kStream, 0));

    gate.open(kStream, 7);
    EXPECT_TRUE(gate.allows(kStream, 7));
    // The stream text is matched without regard to letter case, while the epoch must match
    // exactly.
    EXPECT_TRUE(gate.allows("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", 7));  // a UUID, whatever its case
    EXPECT_FALSE(gate.allows(kStream, 8));
    EXPECT_FALSE(gate.allows("11111111-2222-4333-8444-555555555555", 7));
    EXPECT_EQ(gate.stream(), kStream);

    gate.stop();
    EXPECT_FALSE(gate.allows(kStream, 7));
    EXPECT_FALSE(gate.stream());
    EXPECT_FALSE(gate.epoch());
}

TEST(LegacyMediaStatusPolicy, Texts) {
    using Json = nlohmann::json;
    // 300 letters pass the 240-character cap, so the expected text keeps 240 and adds an ellipsis.
    const std::string letters300(300, 'a');
    struct Case {
        const char* name;
        Json message;
        std::string text;
    };
    const Case cases[] = {
        {"active, speaker on, microphone off",
         {{"state", "active"}, {"speaker", true}, {"microphone", false}},
         "电脑已确认：喇叭传输开启，麦克风传输请求停止。"},
        {"stopped with 0/1 for the Booleans",
         {{"state", "stopped"}, {"speaker", 0}, {"microphone", 1}},
         "电脑已确认：喇叭传输停止，麦克风传输请求开启。"},
        {"stopped without microphone", {{"state", "stopped"}, {"speaker", true}}, "电脑音频状态尚未确认。"},
        {"active with a message",
         {{"state", "active"}, {"speaker", true}, {"microphone", true}, {"message", " ok "}},
         "电脑已确认：喇叭传输开启，麦克风传输请求开启。 ok"},
        {"info: the cleaned message alone", {{"state", "info"}, {"message", "  two\nwords  "}}, "two words"},
        {"info without a message", {{"state", "info"}}, "电脑音频状态尚未确认。"},
        {"info with only white space", {{"state", "info"}, {"message", " \t\n"}}, "电脑音频状态尚未确认。"},
        {"error with 300 letters",
         {{"state", "error"}, {"message", letters300}},
         "电脑音频路由发生错误。 " + std::string(240, 'a') + "…"},
        {"control and format characters become spaces",
         {{"state", "info"},
          {"message",
           "a\x01"
           "b\u200bc"}},
         "a b c"},
        {"state of another type", {{"state", 1}, {"message", 2}}, "电脑音频状态尚未确认。"},
        {"not an object", Json::array(), "电脑音频状态尚未确认。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags take Booleans or 0 and 1. A missing flag, a missing or blank info message, a
        // non-string state or a non-object all give the not-yet-confirmed text. Messages are
        // trimmed, and white space, control and format characters become spaces.
        EXPECT_EQ(LegacyMediaStatusPolicy::description(c.message), c.text);
    }
}

TEST(LegacyMediaStatusPolicy, CutsByScalarsNotBytes) {
    // 241 three-byte characters: the first 240 are kept whole.
    std::string message;
    // Each character takes three bytes in UTF-8, so a cap counted in bytes would keep only 80 of
    // them.
    for (int i = 0; i < 241; ++i) message += "音";
    std::string expected = "电脑音频路由发生错误。 ";
    for (int i = 0; i < 240; ++i) expected += "音";
    expected += "…";
    EXPECT_EQ(LegacyMediaStatusPolicy::description({{"state", "error"}, {"message", message}}), expected);
}

}  // namespace
}  // namespace slate::media
