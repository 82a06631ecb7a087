/*
 * Exercises the relay stream (SecretStream) and the sign-in stream (SecureLoginStream) through
 * round trips, size and header limits, failure reasons, and key separation. RawEnd is a second,
 * independent end built straight on libsodium, so its records check that the classes follow the
 * shared construction and not just agree with themselves. Each end makes its own header at
 * creation and can seal at once, but can open only after accepting the far end's header. The
 * SecretStreamPair fixture gives a mac and an ipad stream from one invitation.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "pairing/RelayInvitation.h"
#include "pairing/SecretStream.h"
#include "pairing/SecretStreamLabels.h"
#include "pairing/SecureLoginStream.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace slate {
namespace {

// Builds an invitation whose key is 32 copies of fill, so different fills give different keys;
// 0x42 and 0x43 are used that way below.
RelayInvitation invitationWithKey(std::uint8_t fill) {
    std::string json = R"({"v":1,"host":"relay.example.com","port":9443,"key":")" +
                       encoding::base64(Bytes(32, fill)) + "\"}";
    auto parsed = RelayInvitation::parse("LF1." + encoding::base64Url(viewOf(json)));
    EXPECT_TRUE(parsed);
    return *parsed;
}

// Forwards the arguments to Stream::create and takes ownership of the result; a failed create is
// recorded as a test failure and yields nullptr.
template <class Stream, class... Args>
std::unique_ptr<Stream> make(Args&&... args) {
    auto made = Stream::create(std::forward<Args>(args)...);
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
}

// Byte i is (i*131+7) mod 256, for example 7, 138, 13 for the first three. Equal sizes always give
// equal buffers, so a decrypted result can be compared against a fresh call.
Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(i * 131 + 7);
    return out;
}

// The far end of a channel written directly against libsodium: its keys are
// derived here from the published construction (keyed BLAKE2b of label and
// direction word), not through the stream classes.
struct RawEnd {
    // push seals outgoing records and pull opens incoming ones; the two directions use different
    // keys.
    crypto_secretstream_xchacha20poly1305_state push{};
    crypto_secretstream_xchacha20poly1305_state pull{};
    std::array<std::uint8_t, 24> header{};

    // The push side starts here and fills header, which the far end must accept. The pull side
    // cannot start until the far end's header arrives, so only its key is kept.
    RawEnd(ByteView secret, std::string_view label, std::string_view pushWord, std::string_view pullWord) {
        auto key = [&](std::string_view word) {
            std::string message = std::string(label) + std::string(word);
            std::array<std::uint8_t, 32> out{};
            // Keyed BLAKE2b with the shared secret as the key, producing a 32-byte stream key.
            crypto_generichash(out.data(), out.size(), viewOf(message).data(), message.size(), secret.data(),
                               secret.size());
            return out;
        };
        auto pushKey = key(pushWord);
        crypto_secretstream_xchacha20poly1305_init_push(&push, header.data(), pushKey.data());
        pullKey = key(pullWord);
    }
    void acceptHeader(ByteView farHeader) {
        crypto_secretstream_xchacha20poly1305_init_pull(&pull, farHeader.data(), pullKey.data());
    }
    Bytes seal(ByteView plaintext, unsigned char tag = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
        // Each secretstream record is 17 bytes longer than its plaintext, so a 300-byte plaintext
        // seals to 317 bytes.
        Bytes out(plaintext.size() + 17);
        crypto_secretstream_xchacha20poly1305_push(&push, out.data(), nullptr, plaintext.data(),
                                                   plaintext.size(), nullptr, 0, tag);
        return out;
    }
    std::optional<Bytes> open(ByteView record) {
        Bytes out(record.size() - 17);
        unsigned char tag = 0;
        // Rejects a record that fails authentication, and also any record whose tag is not the
        // plain message tag (0).
        if (crypto_secretstream_xchacha20poly1305_pull(&pull, out.data(), nullptr, &tag, record.data(),
                                                       record.size(), nullptr, 0) != 0 ||
            tag != 0) {
            return std::nullopt;
        }
        return out;
    }

    // Set in the constructor and used later by acceptHeader.
    std::array<std::uint8_t, 32> pullKey{};
};

// Both streams share the invitation key 0x42. Headers are not exchanged automatically, so each
// test decides which side accepts what.
class SecretStreamPair : public testing::Test {
protected:
    RelayInvitation invitation = invitationWithKey(0x42);
    std::unique_ptr<SecretStream> mac = make<SecretStream>(RelayRole::mac, invitation);
    std::unique_ptr<SecretStream> ipad = make<SecretStream>(RelayRole::ipad, invitation);

    // Each side takes the other's header. A failing ASSERT here leaves only this helper, not the
    // calling test.
    void exchangeHeaders() {
        ASSERT_TRUE(mac->acceptHeader(ipad->header()));
        ASSERT_TRUE(ipad->acceptHeader(mac->header()));
    }
};

TEST_F(SecretStreamPair, OppositeRolesOpenEachOthersRecordsOfEverySize) {
    // Sealing works before the far end's header has arrived.
    auto early = ipad->encrypt(pattern(5));
    ASSERT_TRUE(early);
    exchangeHeaders();
    EXPECT_EQ(mac->decrypt(*early), pattern(5));

    // 65536 is the largest plaintext accepted; 65537 is refused in SizeLimitsAndHeaderRules.
    for (std::size_t size : {0u, 1u, 1000u, 16384u, 65536u}) {
        auto toHost = ipad->encrypt(pattern(size));
        auto toTablet = mac->encrypt(pattern(size));
        ASSERT_TRUE(toHost && toTablet) << size;
        EXPECT_EQ(toHost->size(), size + 17);
        EXPECT_EQ(mac->decrypt(*toHost), pattern(size)) << size;
        EXPECT_EQ(ipad->decrypt(*toTablet), pattern(size)) << size;
        // A successful decrypt resets the failure reason to "none".
        EXPECT_EQ(mac->lastDecryptFailure(), "none");
    }
}

TEST_F(SecretStreamPair, HostEndBuiltDirectlyOnLibsodiumInteroperates) {
    // The host seals with the host-to-tablet key and opens with the tablet-to-host key, which is
    // the mac role seen from the ipad.
    RawEnd host(invitation.key(), streamlabels::relayLabel, streamlabels::relayHostToTablet,
                streamlabels::relayTabletToHost);
    ASSERT_TRUE(ipad->acceptHeader(host.header));
    host.acceptHeader(ipad->header());

    EXPECT_EQ(ipad->decrypt(host.seal(pattern(300))), pattern(300));
    auto sealed = ipad->encrypt(pattern(301));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(host.open(*sealed), pattern(301));

    // The final tag is never part of this protocol.
    auto final = ipad->decrypt(host.seal(pattern(3), crypto_secretstream_xchacha20poly1305_TAG_FINAL));
    ASSERT_FALSE(final);
    EXPECT_EQ(final.error(), RelayError::crypto);
    EXPECT_EQ(ipad->lastDecryptFailure(), "unexpected-tag-3");
}

// otherIpad has the right key but the wrong direction, so its pull key is the one for records sent
// to ipad. otherKey has the right role but key 0x43. Three rounds show that repeated refusals do
// not let a later record through.
TEST_F(SecretStreamPair, SameRoleOrAnotherKeyCannotOpen) {
    auto otherIpad = make<SecretStream>(RelayRole::ipad, invitation);
    auto otherKey = make<SecretStream>(RelayRole::mac, invitationWithKey(0x43));
    ASSERT_TRUE(otherIpad->acceptHeader(ipad->header()));
    ASSERT_TRUE(otherKey->acceptHeader(ipad->header()));
    for (int i = 0; i < 3; ++i) {
        auto record = ipad->encrypt(pattern(10));
        ASSERT_TRUE(record);
        for (SecretStream* reader : {otherIpad.get(), otherKey.get()}) {
            auto opened = reader->decrypt(*record);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), RelayError::crypto);
            EXPECT_EQ(reader->lastDecryptFailure(), "pull-validation");
        }
    }
}

TEST_F(SecretStreamPair, SizeLimitsAndHeaderRules) {
    auto tooLong = ipad->encrypt(pattern(65537));
    ASSERT_FALSE(tooLong);
    // An oversized plaintext is refused before any sealing, as invalidFrame.
    EXPECT_EQ(tooLong.error(), RelayError::invalidFrame);

    auto record = ipad->encrypt(pattern(1));
    ASSERT_TRUE(record);
    auto beforeHeader = mac->decrypt(*record);
    ASSERT_FALSE(beforeHeader);
    EXPECT_EQ(beforeHeader.error(), RelayError::invalidFrame);
    // Refusals from missing state or bad length leave the reason at "none"; only the crypto stage
    // sets a reason.
    EXPECT_EQ(mac->lastDecryptFailure(), "none");

    // 23 and 25 are one byte either side of the 24-byte header; 0 is the empty case.
    for (std::size_t size : {0u, 23u, 25u}) {
        auto refused = mac->acceptHeader(Bytes(size, 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), RelayError::invalidFrame);
        EXPECT_FALSE(mac->initialized());
    }
    ASSERT_TRUE(mac->acceptHeader(ipad->header()));
    EXPECT_TRUE(mac->initialized());
    // A second header, even a fresh valid one, is refused and the first stays.
    auto another = make<SecretStream>(RelayRole::ipad, invitation);
    auto second = mac->acceptHeader(another->header());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), RelayError::invalidFrame);
    EXPECT_EQ(mac->decrypt(*record), pattern(1));

    // 16 is one byte under the 17-byte overhead; 65554 is one over the largest record, 65536+17.
    for (std::size_t size : {16u, 65554u}) {
        auto refused = mac->decrypt(Bytes(size, 0));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), RelayError::invalidFrame) << size;
        EXPECT_EQ(mac->lastDecryptFailure(), "none");
    }
}

TEST_F(SecretStreamPair, TamperedReplayedAndReorderedRecordsFail) {
    exchangeHeaders();
    auto first = ipad->encrypt(pattern(40));
    auto second = ipad->encrypt(pattern(41));
    ASSERT_TRUE(first && second);

    Bytes tampered = *first;
    // A 40-byte plaintext seals to 57 bytes, so byte 20 lies inside the encrypted part.
    tampered[20] ^= 0x01;
    auto expectValidationFailure = [&](const Bytes& record, const char* what) {
        auto opened = mac->decrypt(record);
        ASSERT_FALSE(opened) << what;
        EXPECT_EQ(opened.error(), RelayError::crypto) << what;
        EXPECT_EQ(mac->lastDecryptFailure(), "pull-validation") << what;
    };
    expectValidationFailure(tampered, "tampered");
    // The stream expects the first record next, so the second fails to open before it.
    expectValidationFailure(*second, "out of order");
    // A failed record leaves the stream where it was, and a success clears
    // the failure reason.
    EXPECT_EQ(mac->decrypt(*first), pattern(40));
    EXPECT_EQ(mac->lastDecryptFailure(), "none");
    expectValidationFailure(*first, "replayed");
    EXPECT_EQ(mac->decrypt(*second), pattern(41));
}

TEST(SecureLoginStream, TabletAndWindowsEndsInteroperate) {
    Bytes key = pattern(32);
    auto tablet = make<SecureLoginStream>(ByteView(key));
    RawEnd windows(key, streamlabels::secureLoginLabel, streamlabels::secureLoginWindowsToTablet,
                   streamlabels::secureLoginTabletToWindows);
    ASSERT_TRUE(tablet->acceptHeader(windows.header));
    windows.acceptHeader(tablet->header());

    auto sealed = tablet->encrypt(toBytes("{\"type\":\"legacyText\",\"text\":\"1234\"}"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(windows.open(*sealed), toBytes("{\"type\":\"legacyText\",\"text\":\"1234\"}"));
    EXPECT_EQ(tablet->decrypt(windows.seal(pattern(65536))), pattern(65536));

    // Lists inputs the tablet must refuse, each with the error it should give.
    struct Case {
        const char* name;
        Bytes record;
        RelayError error;
    };
    Bytes tampered = windows.seal(pattern(8));
    // Flips the top bit of the last byte, which lies in the authentication tag.
    tampered.back() ^= 0x80;
    const Case failures[] = {
        {"16 bytes", Bytes(16, 0), RelayError::invalidFrame},
        {"65554 bytes", Bytes(65554, 0), RelayError::invalidFrame},
        {"tampered", tampered, RelayError::crypto},
        {"final tag", windows.seal(pattern(8), crypto_secretstream_xchacha20poly1305_TAG_FINAL),
         RelayError::crypto},
    };
    for (const auto& c : failures) {
        auto opened = tablet->decrypt(c.record);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
    }
    // A second header is refused even when it is the same one already accepted.
    auto second = tablet->acceptHeader(windows.header);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), RelayError::invalidFrame);
}

TEST(SecureLoginStream, RefusesKeysThatAreNot32Bytes) {
    for (std::size_t size : {0u, 31u, 33u}) {
        Bytes key(size, 7);
        auto made = SecureLoginStream::create(key);
        ASSERT_FALSE(made) << size;
        EXPECT_EQ(made.error(), RelayError::crypto);
    }
    auto beforeHeader = make<SecureLoginStream>(ByteView(pattern(32)));
    // 17 bytes is the smallest possible record, yet it is still invalidFrame because no header has
    // been accepted.
    auto opened = beforeHeader->decrypt(Bytes(17, 0));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), RelayError::invalidFrame);
}

// The two stream types use different labels, so one secret yields different keys for each. The
// relay reader accepts the login header because it has the right length, but it cannot open the
// login stream's records.
TEST(SecretStreams, RelayAndSignInKeysAreSeparate) {
    // The same 32 secret bytes used for both channels must not let a record
    // of one open on the other.
    Bytes secret(32, 0x42);
    auto invitation = invitationWithKey(0x42);
    auto login = make<SecureLoginStream>(ByteView(secret));
    auto relayReader = make<SecretStream>(RelayRole::mac, invitation);
    ASSERT_TRUE(relayReader->acceptHeader(login->header()));
    auto record = login->encrypt(pattern(4));
    ASSERT_TRUE(record);
    EXPECT_FALSE(relayReader->decrypt(*record));
}

}  // namespace
}  // namespace slate
