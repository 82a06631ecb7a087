// Whole streams through the video path, checked against ffmpeg's own decode
// of the same files, and damaged streams that must never crash it.

#include <gtest/gtest.h>

#include <random>

#include "streams/H264VideoPathTestSupport.h"

namespace slate::streams {
namespace {

using slate::test::h264Fixture;

TEST(H264StreamDecode, EveryPictureEqualsFfmpegsDecodeAcrossParameterSetChanges) {
    // One host link whose stream changes size twice, as when the host's
    // display mode changes: new SPS and PPS arrive with the next IDR picture.
    test::VideoPathRig rig;
    const char* names[] = {slate::test::kFixture720, slate::test::kFixture768, slate::test::kFixture444};
    std::vector<std::string> expectedChecksums;
    std::vector<VideoDimensions> expectedSizes;
    for (const char* name : names) {
        const auto& fixture = h264Fixture(name);
        ASSERT_EQ(fixture.accessUnits.size(), fixture.frameMd5.size()) << name;
        for (const Bytes& au : fixture.accessUnits) {
            rig.path->handleAnnexB(au);
            rig.drain();
        }
        expectedChecksums.insert(expectedChecksums.end(), fixture.frameMd5.begin(), fixture.frameMd5.end());
        expectedSizes.push_back({fixture.width, fixture.height});
    }

    EXPECT_EQ(rig.events->statuses,
              (std::vector<std::string>{"Receiving 1280x720", "Receiving 1366x768", "Receiving 426x240"}));
    EXPECT_EQ(rig.events->sizes, expectedSizes);
    const auto frames = rig.sink->frames();
    ASSERT_EQ(frames.size(), expectedChecksums.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].checksum, expectedChecksums[i]) << "picture " << i;
    }
    EXPECT_TRUE(rig.events->keyframeRequests.empty());
    EXPECT_EQ(rig.events->firstSamples, std::vector<std::int64_t>{0});
    EXPECT_EQ(rig.layer->stats().decodeErrors, 0u);
}

// Damage of the kinds a broken sender or a bug upstream could produce:
// flipped bits, cut units, stray start codes, spliced payloads, noise.
Bytes damage(const Bytes& au, const std::vector<Bytes>& all, std::mt19937& random) {
    Bytes out = au;
    switch (random() % 6) {
        case 0:  // flipped bits
            for (int i = 0, n = 1 + int(random() % 8); i < n && !out.empty(); ++i) {
                out[random() % out.size()] ^= std::uint8_t(1u << (random() % 8));
            }
            break;
        case 1:  // cut short
            out.resize(random() % (out.size() + 1));
            break;
        case 2:  // a start code in the middle of a unit
            if (!out.empty()) {
                const auto at = long(random() % out.size());
                out.insert(out.begin() + at, {0, 0, 0, 1});
            }
            break;
        case 3: {  // the head of one payload on the tail of another
            const Bytes& other = all[random() % all.size()];
            out.resize(random() % (out.size() + 1));
            out.insert(out.end(), other.begin() + long(random() % other.size()), other.end());
            break;
        }
        case 4:  // noise behind a start code, typed as a random unit
            out.assign(random() % 200, 0);
            for (auto& byte : out) byte = std::uint8_t(random());
            if (out.size() > 4) {
                out[0] = out[1] = out[2] = 0;
                out[3] = 1;
            }
            break;
        default:  // overwrite a run of bytes
            if (!out.empty()) {
                const std::size_t at = random() % out.size();
                for (std::size_t i = at; i < out.size() && i < at + 64; ++i) out[i] = std::uint8_t(random());
            }
            break;
    }
    return out;
}

TEST(H264StreamDecode, DamagedPayloadsNeverCrashAndLeaveNoTicketBehind) {
    const auto& fixture = h264Fixture(slate::test::kFixture444);
    test::VideoPathRig rig;
    std::mt19937 random(1234);
    for (int round = 0; round < 1500; ++round) {
        const Bytes& au = fixture.accessUnits[std::size_t(round) % fixture.accessUnits.size()];
        rig.path->handleAnnexB(random() % 3 == 0 ? au : damage(au, fixture.accessUnits, random));
        if (random() % 4 == 0) rig.drain();
        if (random() % 16 == 0) rig.clock->advance(0.3);
        if (random() % 200 == 0) rig.path->resetVideoDelivery();
    }
    rig.drain();
    EXPECT_EQ(rig.outstanding(), 0u);
    EXPECT_GT(rig.sink->count(), 0u);

    // And the stream still recovers at the next clean IDR picture.
    const auto before = rig.sink->count();
    rig.clock->advance(2);
    for (const Bytes& au : fixture.accessUnits) {
        rig.path->handleAnnexB(au);
        rig.drain();
    }
    const auto frames = rig.sink->frames();
    ASSERT_EQ(frames.size(), before + fixture.accessUnits.size());
    EXPECT_EQ(frames.back().checksum, fixture.frameMd5.back());
}

}  // namespace
}  // namespace slate::streams
