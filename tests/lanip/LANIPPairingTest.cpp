// The LAN-IP pairing exchange: the address rule, the attempt's request and
// the checks of a host's grant, against grants built here on libsodium.

#include <gtest/gtest.h>

#include <functional>

#include "lanip/GrantMaker.h"
#include "pairing/lanip/LANIPPairing.h"
#include "platform/Encoding.h"

namespace slate {
namespace {

using test::GrantMaker;
namespace ip = LANIPPairing;

// A fixed wall time in milliseconds that every open() below is checked against; good codes expire
// 120000 ms after it and the expired case at kNow - 1.
constexpr std::int64_t kNow = 1'800'000'000'000;
const std::string kReceiver = "6c1f3a1e-8a8b-4c39-9d6e-2b7f0e4a9c11";

// Only the JSON text of a frame, with no length prefix, is what open() is handed here.
Bytes frameBody(const nlohmann::json& object) {
    const std::string text = object.dump();
    return Bytes(text.begin(), text.end());
}

// Accepted addresses are plain dotted decimal quads in 10/8, 172.16/12 and 192.168/16; 172.15 and
// 172.32 sit just outside the 16 to 31 block, and leading zeros, signs, spaces, a newline, a
// full-width digit and a wrong count of parts are all refused.
TEST(LANIPPairing, PrivateAddressRule) {
    for (const char* ok :
         {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.1.10", "192.168.0.0"})
        EXPECT_TRUE(ip::privateIPv4(ok)) << ok;
    for (const char* refused :
         {"172.15.0.1", "172.32.0.1", "192.169.0.1", "127.0.0.1", "169.254.1.1", "0.0.0.0",   "8.8.8.8",
          "010.0.0.1",  "10.0.0.00",  "10.0.0",      "10..0.1",   "10.0.0.256",  "10.0.0.1.", "+10.0.0.1",
          " 10.0.0.1",  "10.0.0.1 ",  "10.0.0.1.5",  "",          "10.0.0.-1",   "１0.0.0.1", "10.0.0.1\n"})
        EXPECT_FALSE(ip::privateIPv4(refused)) << "'" << refused << "'";
}

TEST(LANIPPairing, RequestObjectAndItsLimits) {
    auto attempt = ip::Attempt::create(kReceiver, "My iPad");
    ASSERT_TRUE(attempt);
    const auto& request = (*attempt)->object();
    // Seven keys: type, v, requestID, receiver, name, nonce and recipientKey.
    EXPECT_EQ(request.size(), 7u);
    EXPECT_EQ(request["type"], "ipPairRequest");
    EXPECT_EQ(request["v"], 1);
    EXPECT_TRUE(uuid::isCanonicalLower(request["requestID"].get<std::string>()));
    EXPECT_EQ(request["receiver"], kReceiver);
    EXPECT_EQ(request["name"], "My iPad");
    EXPECT_EQ(encoding::fromCanonicalBase64(request["nonce"].get<std::string>())->size(), 32u);
    EXPECT_EQ(encoding::fromCanonicalBase64(request["recipientKey"].get<std::string>())->size(), 32u);
    // Two attempts made back to back carry different nonces, so each attempt draws its own.
    EXPECT_NE(request["nonce"], (*ip::Attempt::create(kReceiver, "My iPad"))->object()["nonce"]);

    // The cases fit a name limit of 60 UTF-16 code units, not bytes: 61 ASCII letters fail, 30
    // emoji (60 units, 120 bytes) pass and 31 emoji (62 units) fail.
    std::string emoji30, emoji31;
    for (int i = 0; i < 30; ++i) emoji30 += "😀";
    emoji31 = emoji30 + "😀";
    struct Case {
        std::string receiver, name;
        bool ok;
    } cases[] = {
        {kReceiver, std::string(60, 'n'), true},
        {kReceiver, std::string(61, 'n'), false},
        {kReceiver, emoji30, true},
        {kReceiver, emoji31, false},
        {kReceiver, "", false},
        {uuid::upper(kReceiver), "iPad", false},
        {"not-a-uuid", "iPad", false},
    };
    for (const auto& c : cases) {
        auto made = ip::Attempt::create(c.receiver, c.name);
        EXPECT_EQ(made.has_value(), c.ok) << c.receiver << " / " << c.name.size();
        if (!made) {
            EXPECT_EQ(made.error(), LANPairingError::invalid);
        }
    }
}

// Fixed part of the transcript: label 4+31, requestID 4+36, receiver 4+36, nonce 4+32,
// recipientKey 4+32, host 4+36, key 4+32 and the ciphertext's own 4-byte prefix, which adds to
// 267.
TEST(LANIPPairing, TranscriptIsTheLengthPrefixedFields) {
    auto attempt = ip::Attempt::create(kReceiver, "iPad");
    const auto& request = (*attempt)->object();
    const std::string host = "0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c";
    const Bytes key(32, 0xab), cipher(60, 0xcd);
    auto bytes = ip::transcript(request, host, key, cipher);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 267u + cipher.size());
    // Each field starts with its length as four big-endian bytes, here 31 for the grant label.
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), (Bytes{0, 0, 0, 31}));
    EXPECT_EQ(std::string(bytes->begin() + 4, bytes->begin() + 35), ip::kGrantLabel);
    // The last field is the ciphertext, prefixed by 60 in big-endian.
    EXPECT_EQ(Bytes(bytes->end() - 64, bytes->end() - 60), (Bytes{0, 0, 0, 60}));
    EXPECT_EQ(Bytes(bytes->end() - 60, bytes->end()), cipher);

    // A 31-byte nonce or a missing requestID makes the transcript itself fail as invalid, before
    // any signature check.
    auto broken = request;
    broken["nonce"] = encoding::base64(Bytes(31, 1));
    EXPECT_EQ(ip::transcript(broken, host, key, cipher).error(), LANPairingError::invalid);
    broken = request;
    broken.erase("requestID");
    EXPECT_EQ(ip::transcript(broken, host, key, cipher).error(), LANPairingError::invalid);
}

// One grant fault and what open() answers.
struct GrantCase {
    const char* name;
    std::function<nlohmann::json(const GrantMaker&, const nlohmann::json& request)> grant;
    std::optional<LANPairingError> expected;     // none: success
    // An empty Bytes here is a marker that the loop replaces with the maker's own public key.
    std::optional<Bytes> pinned = std::nullopt;  // the pin lookup's answer
    bool pinFails = false;
};

// The same bytes spelled with a non-zero unused bit in the last character.
std::string flipLastBits(std::string text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto pad = text.find('=');
    // With no padding the last character of the string is used.
    const std::size_t last = (pad == std::string::npos ? text.size() : pad) - 1;
    const auto index = alphabet.find(text[last]);
    text[last] = alphabet[(index & ~std::size_t(3)) | 1];
    return text;
}

TEST(LANIPPairing, GrantTable) {
    // Builds the parts, lets the case change the plaintext, then seals and signs it properly, so
    // only the changed content can be at fault.
    const auto other = [](const GrantMaker& m, const nlohmann::json& request, auto change) {
        auto p = m.parts(request, test::lanCode(m.host, "macos", kNow + 120000));
        change(p);
        auto cipher = GrantMaker::seal(p.plaintext, p.recipient);
        return m.grant(request, cipher, cipher);
    };
    // A good grant has ten keys, so one more key is the eleventh.
    const std::vector<GrantCase> cases = {
        {"good", [](auto& m, auto& r) { return m.goodGrant(r); }, std::nullopt},
        {"eleventh key",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["extra"] = 1;
             return g;
         },
         LANPairingError::invalid},
        {"v true",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["v"] = true;
             return g;
         },
         LANPairingError::invalid},
        {"v 1.5",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["v"] = 1.5;
             return g;
         },
         LANPairingError::invalid},
        {"v string",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["v"] = "1";
             return g;
         },
         LANPairingError::invalid},
        {"type",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["type"] = "ipPairRequest";
             return g;
         },
         LANPairingError::invalid},
        {"requestID echo",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["requestID"] = uuid::randomLower();
             return g;
         },
         LANPairingError::invalid},
        {"nonce echo",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["nonce"] = encoding::base64(Bytes(32, 1));
             return g;
         },
         LANPairingError::invalid},
        {"host upper",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["host"] = uuid::upper(m.host);
             return g;
         },
         LANPairingError::invalid},
        {"key unpadded",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             auto k = g["hostPublicKey"].template get<std::string>();
             g["hostPublicKey"] = k.substr(0, k.find('='));
             return g;
         },
         LANPairingError::invalid},
        {"key spare bits",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["hostPublicKey"] = flipLastBits(g["hostPublicKey"].template get<std::string>());
             return g;
         },
         LANPairingError::invalid},
        {"signature 63 bytes",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["signature"] = encoding::base64(Bytes(63, 1));
             return g;
         },
         LANPairingError::invalid},
        {"ciphertext 48",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["ciphertext"] = encoding::base64(Bytes(48, 1));
             return g;
         },
         LANPairingError::invalid},
        {"ciphertext 10001",
         [](auto& m, auto& r) {
             auto g = m.goodGrant(r);
             g["ciphertext"] = encoding::base64(Bytes(10001, 1));
             return g;
         },
         LANPairingError::invalid},
        {"pinned other key", [](auto& m, auto& r) { return m.goodGrant(r); }, LANPairingError::denied,
         Bytes(32, 7)},
        {"pinned same key", [](auto& m, auto& r) { return m.goodGrant(r); }, std::nullopt,
         Bytes{} /* filled below */},
        {"pin store fails", [](auto& m, auto& r) { return m.goodGrant(r); }, LANPairingError::storage,
         std::nullopt, true},
        {"signature over another ciphertext",
         [](auto& m, auto& r) {
             // crypto_box_seal uses a fresh ephemeral key on each call, so two seals of one
             // plaintext differ and the signature does not cover the ciphertext that is sent.
             auto p = m.parts(r, test::lanCode(m.host, "macos", kNow + 120000));
             auto cipher = GrantMaker::seal(p.plaintext, p.recipient);
             auto other = GrantMaker::seal(p.plaintext, p.recipient);
             return m.grant(r, cipher, other);
         },
         LANPairingError::denied},
        {"sealed to another key",
         [](auto& m, auto& r) {
             // Sealed to a key pair made here, the ciphertext cannot be opened with the attempt's
             // key and is denied.
             auto p = m.parts(r, test::lanCode(m.host, "macos", kNow + 120000));
             std::array<std::uint8_t, 32> pk{}, sk{};
             crypto_box_keypair(pk.data(), sk.data());
             auto cipher = GrantMaker::seal(p.plaintext, Bytes(pk.begin(), pk.end()));
             return m.grant(r, cipher, cipher);
         },
         LANPairingError::denied},
        {"windows code",
         [&](auto& m, auto& r) {
             return other(m, r, [&](auto& p) {
                 p.plaintext["code"] = test::lanCode(m.host, "windows", kNow + 120000);
             });
         },
         LANPairingError::denied},
        {"code of another host",
         [&](auto& m, auto& r) {
             return other(m, r, [&](auto& p) {
                 p.plaintext["code"] = test::lanCode(uuid::randomLower(), "macos", kNow + 120000);
             });
         },
         LANPairingError::denied},
        {"expired code",
         [&](auto& m, auto& r) {
             return other(m, r,
                          [&](auto& p) { p.plaintext["code"] = test::lanCode(m.host, "macos", kNow - 1); });
         },
         LANPairingError::expired},
        {"plaintext host differs",
         [&](auto& m, auto& r) {
             return other(m, r, [&](auto& p) { p.plaintext["host"] = uuid::randomLower(); });
         },
         LANPairingError::invalid},
        {"plaintext extra key",
         [&](auto& m, auto& r) { return other(m, r, [&](auto& p) { p.plaintext["x"] = 1; }); },
         LANPairingError::invalid},
        {"plaintext receiver echo",
         [&](auto& m, auto& r) {
             return other(m, r, [&](auto& p) { p.plaintext["receiver"] = uuid::randomLower(); });
         },
         LANPairingError::invalid},
    };
    // Each case gets a fresh maker, and so a fresh host and key pair, and a fresh attempt, so no
    // state carries over between cases.
    for (const auto& c : cases) {
        GrantMaker maker(kNow);
        auto attempt = ip::Attempt::create(kReceiver, "iPad");
        ASSERT_TRUE(attempt);
        const auto grant = c.grant(maker, (*attempt)->object());
        std::optional<Bytes> pinned = c.pinned;
        if (pinned && pinned->empty()) pinned = Bytes(maker.publicKey.begin(), maker.publicKey.end());
        int pinCalls = 0;
        // Counts calls, checks that the host asked about is the grant's host, and answers a
        // storage failure or the case's pin.
        const ip::PinLookup pin =
            [&](std::string_view host) -> Result<std::optional<Bytes>, LANPairingError> {
            ++pinCalls;
            EXPECT_EQ(host, maker.host) << c.name;
            if (c.pinFails) return fail(LANPairingError::storage);
            return pinned;
        };
        auto opened = (*attempt)->open(frameBody(grant), kNow, pin);
        if (c.expected) {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error(), *c.expected) << c.name;
        } else {
            ASSERT_TRUE(opened) << c.name << " " << describe(opened.error());
            EXPECT_EQ(opened->parsed.host, maker.host);
            EXPECT_EQ(opened->hostKey, Bytes(maker.publicKey.begin(), maker.publicKey.end()));
            EXPECT_TRUE(opened->code.starts_with("QLLAN1."));
            // A success consults the pin store exactly once.
            EXPECT_EQ(pinCalls, 1) << c.name;
        }
        // Every case, success or failure, leaves the attempt's secret key wiped.
        EXPECT_TRUE((*attempt)->secretKeyWiped()) << c.name;
        // The attempt is spent: even the same good grant is refused now.
        EXPECT_EQ((*attempt)->open(frameBody(maker.goodGrant((*attempt)->object())), kNow, pin).error(),
                  LANPairingError::denied)
            << c.name;
    }
}

TEST(LANIPPairing, OpenAfterCloseIsDeniedAndMalformedFramesAreInvalid) {
    GrantMaker maker(kNow);
    auto attempt = ip::Attempt::create(kReceiver, "iPad");
    const auto grant = maker.goodGrant((*attempt)->object());
    (*attempt)->close();
    EXPECT_TRUE((*attempt)->secretKeyWiped());
    // The lookup is left empty, as these frames are refused before any pin is needed.
    EXPECT_EQ((*attempt)->open(frameBody(grant), kNow, {}).error(), LANPairingError::denied);

    // An array, a duplicated key, an empty body and a 16385-byte body are each refused as invalid
    // by a fresh attempt.
    for (std::string body : {std::string("[]"), std::string("{\"type\":\"ipPairGrant\",\"type\":\"x\"}"),
                             std::string(""), std::string(16385, ' ')}) {
        auto fresh = ip::Attempt::create(kReceiver, "iPad");
        EXPECT_EQ((*fresh)->open(Bytes(body.begin(), body.end()), kNow, {}).error(),
                  LANPairingError::invalid);
    }
}

}  // namespace
}  // namespace slate
