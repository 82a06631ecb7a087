// Seeded random inputs for the record opener: arbitrary lengths and bytes,
// and valid records with random damage. Nothing may crash (this suite runs
// under the address and undefined-behaviour sanitizers), no damaged record
// may open, and a refused record must leave the stream able to open the
// next genuine one.

#include <gtest/gtest.h>

#include <random>

#include "pairing/RelayInvitation.h"
#include "pairing/SecretStream.h"
#include "pairing/SecureLoginStream.h"
#include "platform/Encoding.h"

namespace slate {
namespace {

Bytes randomBytes(std::mt19937_64& rng, std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = std::uint8_t(rng());
    return out;
}

std::size_t randomLength(std::mt19937_64& rng) {
    // Mostly small, often right at the limits, sometimes anywhere.
    static constexpr std::size_t edges[] = {0, 1, 16, 17, 18, 24, 65552, 65553, 65554, 70000};
    switch (rng() % 4) {
        case 0:
            return edges[rng() % std::size(edges)];
        case 1:
            return rng() % 70000;
        default:
            return rng() % 64;
    }
}

TEST(SecretStreamFuzz, ArbitraryBytesNeverOpenAndNeverDerailTheStream) {
    std::mt19937_64 rng(0x5eed'0001);
    std::string json =
        R"({"v":1,"host":"relay.example.com","port":9443,"key":")" + encoding::base64(Bytes(32, 9)) + "\"}";
    auto invitation = RelayInvitation::parse("LF1." + encoding::base64Url(viewOf(json)));
    ASSERT_TRUE(invitation);
    auto sender = SecretStream::create(RelayRole::mac, *invitation);
    auto receiver = SecretStream::create(RelayRole::ipad, *invitation);
    ASSERT_TRUE(sender && receiver);

    // Headers first: random ones of the wrong length are refused.
    for (int i = 0; i < 200; ++i) {
        Bytes header = randomBytes(rng, randomLength(rng));
        if (header.size() == 24) continue;
        EXPECT_FALSE((*receiver)->acceptHeader(header));
    }
    ASSERT_TRUE((*receiver)->acceptHeader((*sender)->header()));

    std::size_t sealed = 0;
    std::size_t opened = 0;
    for (int i = 0; i < 3000; ++i) {
        if (rng() % 2) {
            auto result = (*receiver)->decrypt(randomBytes(rng, randomLength(rng)));
            ASSERT_FALSE(result) << "random input " << i << " opened";
            EXPECT_TRUE(result.error() == RelayError::invalidFrame || result.error() == RelayError::crypto);
            continue;
        }
        // A genuine record, first offered damaged (cut, extended or with a
        // bit flipped), then as sealed: the damaged copy fails and the
        // genuine one still opens, so a failure never moves the stream on.
        Bytes plaintext = randomBytes(rng, rng() % 300);
        auto genuine = (*sender)->encrypt(plaintext);
        ASSERT_TRUE(genuine);
        ++sealed;
        Bytes damaged = *genuine;
        switch (rng() % 3) {
            case 0:
                damaged.resize(rng() % damaged.size());
                break;
            case 1:
                damaged.push_back(std::uint8_t(rng()));
                break;
            default:
                damaged[rng() % damaged.size()] ^= std::uint8_t(1u << (rng() % 8));
                break;
        }
        auto result = (*receiver)->decrypt(damaged);
        ASSERT_FALSE(result) << "damaged record " << i << " opened";
        auto reopened = (*receiver)->decrypt(*genuine);
        ASSERT_TRUE(reopened) << "genuine record " << i << " refused";
        EXPECT_EQ(*reopened, plaintext);
        ++opened;
    }
    EXPECT_GT(sealed, 1000u);
    EXPECT_EQ(opened, sealed);
}

TEST(SecretStreamFuzz, SignInOpenerSurvivesArbitraryBytes) {
    std::mt19937_64 rng(0x5eed'0002);
    auto stream = SecureLoginStream::create(Bytes(32, 3));
    ASSERT_TRUE(stream);
    for (int i = 0; i < 500; ++i) {
        auto early = (*stream)->decrypt(randomBytes(rng, randomLength(rng)));
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error(), RelayError::invalidFrame);
    }
    ASSERT_TRUE((*stream)->acceptHeader(randomBytes(rng, 24)));
    for (int i = 0; i < 2000; ++i) {
        EXPECT_FALSE((*stream)->decrypt(randomBytes(rng, randomLength(rng))));
    }
}

}  // namespace
}  // namespace slate
