// The punch datagram against an independent Node implementation written from
// the byte layout (both directions, byte for byte), and the refusal of every
// malformed or foreign datagram.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "p2p/punch/PunchDatagram.h"
#include "p2p_punch/PunchPeer.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"

using namespace slate;
using namespace slate::punch;
using slate::test::kPunchKey;
using slate::test::kPunchSession;

namespace {

std::string toHex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Turns pairs of hex digits back into bytes, so "a07f" gives {0xa0, 0x7f}; a trailing odd digit is
// dropped because the loop needs two characters left.
std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs the Node script with the whole request as one argument, expects exit status 0 (showing the
// output when not) and parses everything it printed as one JSON answer.
nlohmann::json runNode(const nlohmann::json& request) {
    test::ChildProcess node({"node", test::punchScript(), request.dump()});
    EXPECT_EQ(node.wait(), 0) << node.output();
    return nlohmann::json::parse(node.output());
}

// Six datagrams: three counters, each as a probe and a reply. Index i runs 0..5, so the role
// alternates 0,1,0,1,0,1 (probes role 0, replies role 1), the socket (i*3)%8 gives 0,3,6,1,4,7,
// and random byte k is 0xA0+k+i, so every datagram differs from the others.
std::vector<Datagram> samples() {
    std::vector<Datagram> out;
    // 1, a counter with every byte distinct (to catch byte-order mistakes) and the all-ones 64-bit
    // maximum.
    const std::uint64_t counters[] = {1, 0x0102030405060708ull, ~0ull};
    int i = 0;
    for (auto counter : counters) {
        for (auto type : {DatagramType::probe, DatagramType::reply}) {
            Datagram d;
            d.type = type;
            d.senderRole = static_cast<std::uint8_t>(i % 2);
            d.senderSocket = static_cast<std::uint8_t>((i * 3) % 8);
            d.session = kPunchSession;
            d.counter = counter;
            for (std::size_t k = 0; k < d.random.size(); ++k)
                d.random[k] = static_cast<std::uint8_t>(0xA0 + k + i);
            out.push_back(d);
            ++i;
        }
    }
    return out;
}

}  // namespace

TEST(PunchDatagram, MatchesTheIndependentNodeImplementationBothWays) {
    const auto datagrams = samples();
    // Key and session go to Node as hex; the same key signs every datagram on both sides.
    nlohmann::json request{{"key", toHex(kPunchKey)}, {"session", toHex(kPunchSession)}};
    request["encode"] = nlohmann::json::array();
    request["decode"] = nlohmann::json::array();
    for (const auto& d : datagrams) {
        // Each entry asks Node to build a datagram from its fields; the counter goes as a decimal
        // string because Node would read a JSON number as a double and lose the low bits of a
        // value like ~0ull.
        request["encode"].push_back({{"type", static_cast<int>(d.type)},
                                     {"role", d.senderRole},
                                     {"socket", d.senderSocket},
                                     {"counter", std::to_string(d.counter)},
                                     {"random", toHex(d.random)}});
        // Node is also given our own encoding of the same datagram to read, so each direction is
        // checked.
        request["decode"].push_back(toHex(encodeDatagram(d, kPunchKey)));
    }
    // Node reads with one expected role; ask twice so both roles are read.
    for (int role : {0, 1}) {
        request["expectRole"] = role;
        const auto answer = runNode(request);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const auto& d = datagrams[i];
            SCOPED_TRACE(i);
            // Node's bytes equal ours, and ours read Node's.
            const auto nodeBytes = fromHex(answer["encoded"][i].get<std::string>());
            const auto ours = encodeDatagram(d, kPunchKey);
            EXPECT_EQ(toHex(nodeBytes), toHex(ours));
            // A datagram from the role Node was not told to expect must come back refused with
            // exactly "role", not read.
            if (d.senderRole != role) {
                EXPECT_EQ(answer["decoded"][i]["error"], "role");
                continue;
            }
            const auto& seen = answer["decoded"][i];
            ASSERT_FALSE(seen.contains("error")) << seen.dump();
            EXPECT_EQ(seen["type"], static_cast<int>(d.type));
            EXPECT_EQ(seen["socket"], d.senderSocket);
            EXPECT_EQ(seen["counter"], std::to_string(d.counter));
            EXPECT_EQ(seen["random"], toHex(d.random));
            // Our reader takes Node's bytes with the sender role the datagram really has, so every
            // sample is read back here whichever role Node expected.
            auto back = decodeDatagram(nodeBytes, kPunchKey, kPunchSession, d.senderRole);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->counter, d.counter);
            EXPECT_EQ(back->random, d.random);
            EXPECT_EQ(back->senderSocket, d.senderSocket);
            EXPECT_EQ(back->type, d.type);
        }
    }
}

TEST(PunchDatagram, RefusesEveryMalformedOrForeignDatagram) {
    Datagram valid;
    valid.senderRole = 1;
    valid.senderSocket = 7;
    valid.session = kPunchSession;
    valid.counter = 42;
    valid.random.fill(9);
    // The untouched datagram, checked to read back first so each refusal below is caused by its
    // change alone.
    const auto good = encodeDatagram(valid, kPunchKey);
    ASSERT_TRUE(decodeDatagram(good, kPunchKey, kPunchSession, 1).has_value());

    // Each case changes the valid datagram; `resign` signs the change, so
    // only the field itself can be the reason for the refusal.
    struct Case {
        const char* name;
        // Takes a copy of the good bytes and returns them changed.
        std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> change;
        bool resign;
        DatagramError error;
        // The reason text Node's reader must give for the same bytes.
        const char* nodeError;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"95 bytes", [](auto b) { b.pop_back(); return b; }, false, DatagramError::length, "length"},
        {"97 bytes", [](auto b) { b.push_back(0); return b; }, false, DatagramError::length, "length"},
        {"wrong magic", [](auto b) { b[3] = '2'; return b; }, true, DatagramError::magic, "magic"},
        {"version 2", [](auto b) { b[4] = 2; return b; }, true, DatagramError::magic, "magic"},
        {"type 3", [](auto b) { b[5] = 3; return b; }, true, DatagramError::type, "type"},
        {"type 0", [](auto b) { b[5] = 0; return b; }, true, DatagramError::type, "type"},
        {"own role", [](auto b) { b[6] = 0; return b; }, true, DatagramError::role, "role"},
        {"socket 8", [](auto b) { b[7] = 8; return b; }, true, DatagramError::socketIndex, "socket"},
        {"other session", [](auto b) { b[23] ^= 1; return b; }, true, DatagramError::session, "session"},
        {"reserved byte", [](auto b) { b[63] = 1; return b; }, true, DatagramError::reserved, "reserved"},
        {"bad tag", [](auto b) { b[95] ^= 0x80; return b; }, false, DatagramError::tag, "tag"},
        {"counter changed, old tag", [](auto b) { b[24] ^= 1; return b; }, false, DatagramError::tag, "tag"},
        {"random changed, old tag", [](auto b) { b[40] ^= 1; return b; }, false, DatagramError::tag, "tag"},
    };
    // clang-format on
    nlohmann::json request{{"key", toHex(kPunchKey)}, {"session", toHex(kPunchSession)}, {"expectRole", 1}};
    request["decode"] = nlohmann::json::array();
    for (const auto& c : cases) {
        // Byte offsets come from the cases: 3 magic, 4 version, 5 type, 6 role, 7 socket, 23
        // session, 24 counter, 40 random, 63 reserved, 95 tag.
        auto bytes = c.change(std::vector<std::uint8_t>(good.begin(), good.end()));
        if (c.resign) {
            // Re-signs the changed bytes: an HMAC-SHA256 over the first 64 bytes, written over the
            // 32-byte tag at bytes 64..95, so the tag check passes and the changed field has to be
            // the reason.
            const auto tag = crypto::hmacSha256(kPunchKey, ByteView(bytes.data(), 64));
            std::copy(tag.begin(), tag.end(), bytes.begin() + 64);
        }
        auto result = decodeDatagram(bytes, kPunchKey, kPunchSession, 1);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // Node gets the very bytes our reader refused, in case order, so answer index i matches
        // case i.
        request["decode"].push_back(toHex(bytes));
    }
    // The other key refuses the untouched datagram.
    std::vector<std::uint8_t> otherKey(32, 0x5b);
    auto foreign = decodeDatagram(good, otherKey, kPunchSession, 1);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), DatagramError::tag);

    // The independent reader refuses the same datagrams for the same reasons.
    const auto answer = runNode(request);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answer["decoded"][i]["error"], cases[i].nodeError) << cases[i].name;
}
