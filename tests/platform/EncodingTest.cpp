/*
 * Checks the encoding, hashing and UUID helpers against fixed expectations. The canonical Base64
 * decoders must accept only the exact text their encoder would write, refusing other spellings of
 * the same bytes. The URL-safe form drops padding and uses its own alphabet. Hash and HMAC outputs
 * are compared as hex against fixed known-answer digests, and random UUIDs must come out in
 * canonical lower-case form.
 */
#include <gtest/gtest.h>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate {
namespace {

TEST(Encoding, Base64RoundTripsAndRefusesSecondSpellings) {
    Bytes bytes = crypto::randomBytes(32);
    std::string text = encoding::base64(bytes);
    // 32 bytes are ten full groups of three plus one short group, so 11 × 4 = 44 characters,
    // ending in one padding sign.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(encoding::fromCanonicalBase64(text), bytes);

    struct Case {
        const char* text;
        bool accepted;
    };
    // Q is 16 (010000), so QQ gives one byte, 01000001, plus four spare zero bits. R is 17
    // (010001), which sets a spare bit, so QR== spells the same byte a second way and is refused.
    const Case cases[] = {
        {"QQ==", true},   {"QR==", false},  // spare bits set
        {"QQ", false},    {"QQ=", false},   // missing padding
        {" QQ==", false}, {"QQ==\n", false}, {"Q-==", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoding::fromCanonicalBase64(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(Encoding, Base64UrlIsUnpaddedAndCanonical) {
    // The 16 bits of 0xFB 0xFF split into 111110, 111111 and 1111 padded with 00. These are 62, 63
    // and 60, which the URL alphabet writes as '-', '_' and '8'.
    EXPECT_EQ(encoding::base64Url(toBytes("\xfb\xff")), "-_8");
    EXPECT_EQ(encoding::fromBase64Url("-_8"), toBytes("\xfb\xff"));
    // '9' is 61, whose low two bits, spare here, are 01.
    EXPECT_FALSE(encoding::fromBase64Url("-_9"));    // spare bits
    EXPECT_FALSE(encoding::fromBase64Url("-_8="));   // padding
    EXPECT_FALSE(encoding::fromBase64Url("+/8"));    // standard alphabet
    // Five characters leave one trailing character of 6 bits, too few for a byte.
    EXPECT_FALSE(encoding::fromBase64Url("QUJDR")); // length 1 mod 4
}

TEST(Crypto, HmacMatchesRfc4231Case2) {
    // Digests are written as lower-case hex before comparison.
    auto mac = crypto::hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?"));
    EXPECT_EQ(encoding::hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(encoding::hex(crypto::sha256(toBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, CanonicalLowerForm) {
    std::string id = uuid::randomLower();
    EXPECT_TRUE(uuid::isCanonicalLower(id));
    EXPECT_FALSE(uuid::isCanonicalLower(uuid::upper(id)));
    EXPECT_FALSE(uuid::isCanonicalLower("{" + id.substr(1) + "}"));
    // In the 8-4-4-4-12 layout, index 14 starts the third group, the version digit, which is 4 for
    // random UUIDs.
    EXPECT_EQ(id[14], '4');
}

}  // namespace
}  // namespace slate
