#include <gtest/gtest.h>

#include "media/AllocationProbe.h"
#include "media/ImageFixtures.h"
#include "media/StillImage.h"

namespace slate::media {
namespace {

using slate::test::makeJPEG;
using slate::test::makePNG;

TEST(StillImage, HeaderGivesFormatAndSizeWithoutDecoding) {
    const auto jpeg = readStillImageHeader(makeJPEG(37, 21));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->format, StillImageFormat::jpeg);
    EXPECT_EQ(jpeg->width, 37);
    EXPECT_EQ(jpeg->height, 21);

    // A header alone is enough: the data behind it is never looked at.
    const auto declared = readStillImageHeader(slate::test::pngDeclaring(65535, 40000));
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->format, StillImageFormat::png);
    EXPECT_EQ(declared->width, 65535);
    EXPECT_EQ(declared->height, 40000);
}

TEST(StillImage, DecodesJPEGAndPNGToRGBA) {
    for (const auto& [name, data] :
         {std::pair{"jpeg", makeJPEG(64, 48)}, std::pair{"png", makePNG(64, 48)}}) {
        SCOPED_TRACE(name);
        auto image = decodeStillImage(data, {640, 480});
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 64);
        EXPECT_EQ(image->height, 48);
        ASSERT_EQ(image->rgba.size(), 64u * 48u * 4u);
        // The gradient: red grows to the right, green downwards, alpha opaque.
        const auto pixel = [&](int x, int y) {
            return &image->rgba[(static_cast<std::size_t>(y) * 64 + x) * 4];
        };
        EXPECT_LT(pixel(0, 0)[0], 20);
        EXPECT_GT(pixel(63, 0)[0], 235);
        EXPECT_GT(pixel(0, 47)[1], 235);
        EXPECT_EQ(pixel(10, 10)[3], 255);
    }
}

TEST(StillImage, BoundsAreInclusiveOnBothSides) {
    struct Case {
        int width, height;
        bool decodes;
    };
    for (const Case c :
         {Case{640, 480, true}, Case{641, 480, false}, Case{640, 481, false}, Case{1, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto image = decodeStillImage(makeJPEG(c.width, c.height), {640, 480});
        EXPECT_EQ(image.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(image.error(), StillImageError::tooLarge);
        }
    }
}

TEST(StillImage, RefusesBrokenAndForeignData) {
    Bytes truncated = makeJPEG(64, 64);
    truncated.resize(truncated.size() / 2);
    Bytes damagedPNG = makePNG(16, 16);
    damagedPNG[damagedPNG.size() - 20] ^= 0xFF;  // inside the image data: its checksum no longer matches

    struct Case {
        const char* name;
        Bytes data;
        StillImageError error;
    };
    const Case cases[] = {
        {"empty", {}, StillImageError::unsupportedFormat},
        {"gif", toBytes("GIF89a\x01\x00\x01\x00"), StillImageError::unsupportedFormat},
        {"truncated jpeg", truncated, StillImageError::corrupt},
        {"damaged png", damagedPNG, StillImageError::corrupt},
        {"png header without data", slate::test::pngDeclaring(16, 16), StillImageError::corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decodeStillImage(c.data, {640, 480});
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), c.error);
    }
}

// A valid PNG of a few kilobytes that decodes to 256 MB of RGBA must be
// refused from its header, before any pixel memory is requested.
TEST(StillImage, OversizedImageIsRefusedBeforeAllocating) {
    const Bytes bomb = slate::test::blackBitmapPNG(8000, 8000);
    ASSERT_LT(bomb.size(), 200u * 1024u);

    slate::test::AllocationProbe probe;
    const auto image = decodeStillImage(bomb, {256, 256});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), StillImageError::tooLarge);
    EXPECT_LT(probe.largest(), 64u * 1024u);

    // The same kind of image within the bounds decodes (and the probe sees
    // its pixels being allocated): the refusal above is the bound's doing.
    const Bytes small = slate::test::blackBitmapPNG(256, 200);
    slate::test::AllocationProbe smallProbe;
    const auto decoded = decodeStillImage(small, {256, 256});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba[0], 0);
    EXPECT_EQ(decoded->rgba[3], 255);
    EXPECT_GE(smallProbe.largest(), 256u * 200u * 4u);

    const auto declared = decodeStillImage(slate::test::pngDeclaring(65535, 65535), {256, 256});
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), StillImageError::tooLarge);
}

}  // namespace
}  // namespace slate::media
