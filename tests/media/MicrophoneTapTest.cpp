// The arithmetic of the microphone path: the output room of one conversion,
// the peak of one piece, and the copy of a captured buffer.

#include <gtest/gtest.h>

#include "media/LegacyMediaController.h"
#include "media/MicrophoneTap.h"

namespace slate::media {
namespace {

TEST(MicrophoneTap, OutputCapacityIsTheRatioRoundedUpPlus32) {
    struct Case {
        double inputRate;
        int frames;
        int capacity;
    };
    const Case cases[] = {
        {44100, 960, 555},  // 522.45 rounds up to 523
        {48000, 960, 512},
        {24000, 960, 992},
        {16000, 960, 1472},
        {48000, 0, 1},              // nothing captured: still room for one frame
        {0, 960, 1},                // no usable rate
        {1e-300, 960, 2147483647},  // clamped, never an overflowing cast
    };
    for (const auto& c : cases)
        EXPECT_EQ(microphoneOutputCapacity(c.inputRate, 24000, c.frames), c.capacity) << c.inputRate;
}

TEST(MicrophoneTap, PeakCountsTheMostNegativeSampleAsItsMagnitude) {
    const auto piece = [](std::initializer_list<std::int16_t> samples) {
        Bytes bytes;
        for (const auto sample : samples) {
            const auto bits = static_cast<std::uint16_t>(sample);
            bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
        return bytes;
    };
    EXPECT_EQ(pcm16Peak(piece({0, 100, -32768, 5})), 32768);
    EXPECT_EQ(pcm16Peak(piece({32767, -200})), 32767);
    EXPECT_EQ(pcm16Peak(piece({-1, 1})), 1);
    EXPECT_EQ(pcm16Peak(piece({})), 0);
}

TEST(MicrophoneTap, ACopyHoldsExactlyTheFramesOfEveryChannel) {
    audio::PcmBuffer buffer;
    buffer.sampleRate = 44100;
    buffer.frameLength = 3;
    buffer.channels = {{0.1f, 0.2f, 0.3f, 9.0f}, {-0.1f, -0.2f, -0.3f, 9.0f}};  // room beyond the frames
    const auto copy = LegacyMediaController::copyPCMBuffer(buffer);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->sampleRate, 44100);
    EXPECT_EQ(copy->frameLength, 3);
    ASSERT_EQ(copy->channels.size(), 2u);
    EXPECT_EQ(copy->channels[0], (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(copy->channels[1], (std::vector<float>{-0.1f, -0.2f, -0.3f}));

    buffer.channels[1].resize(2);  // a channel without the data its length claims
    EXPECT_FALSE(LegacyMediaController::copyPCMBuffer(buffer).has_value());
}

}  // namespace
}  // namespace slate::media
