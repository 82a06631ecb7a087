// The receiver's codes, record streams and upgrade records against an
// independent implementation: a Node program on libsodium's JavaScript
// build, playing the computer's end of each channel.

#include <gtest/gtest.h>

#include <memory>

#include "interop/NodePeer.h"
#include "pairing/RelayInvitation.h"
#include "pairing/SecretStream.h"
#include "pairing/SecureLoginStream.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "relay/RelayUpgradeWire.h"

namespace slate {
namespace {

using Json = nlohmann::json;

// Sends one request to a fresh peer. On failure it records a non-fatal failure with the peer's
// error and returns an empty object, so the caller's lookups find null fields and its own size and
// equality checks fail.
Json askPeer(const Json& request) {
    std::string error;
    auto answer = test::NodePeer::run(request, &error);
    if (!answer) {
        ADD_FAILURE() << error;
        return Json::object();
    }
    return *answer;
}

// Decodes a hex string from the peer's answer. Bad hex adds a failure and yields empty bytes, so
// the comparison that follows fails instead of reading an empty optional.
Bytes unhex(const Json& text) {
    auto bytes = encoding::fromHex(text.get<std::string>());
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes{};
}

class Interop : public testing::Test {
protected:
    void SetUp() override {
        auto failed = test::NodePeer::prepare();
        // gtest evaluates the streamed message only when the assertion fails, which is exactly
        // when `failed` holds text.
        ASSERT_FALSE(failed) << *failed;
    }
};

TEST_F(Interop, CodesMadeEitherSideParseOnTheOther) {
    Json make = Json::array();
    // The mixed-case host must come back unchanged, because the checks below compare strings
    // exactly. Ports 1 and 65535 are the two ends of the valid range.
    for (auto [host, port] : {std::pair{"relay.example.com", 9443},
                              {"Relay.Example.COM", 443},
                              {"203.0.113.9", 65535},
                              {"r", 1}}) {
        make.push_back({{"host", host}, {"port", port}});
    }
    std::vector<RelayInvitation> ours;
    Json ourCodes = Json::array();
    // Three of our own codes go the other way: one with a lowercase host, then two with a
    // mixed-case host on ports 9001 and 9002.
    for (int i = 0; i < 3; ++i) {
        auto invitation =
            RelayInvitation::generate(i == 0 ? "relay.example.com" : "Mixed-Case.Example", 9000 + i);
        ASSERT_TRUE(invitation);
        ourCodes.push_back(invitation->encodedCode());
        ours.push_back(*invitation);
    }

    // One peer run does both directions. "made" lists one code and its key and room per `make`
    // entry, in order. "parsed" lists one result per code we sent.
    Json answer = askPeer({{"op", "codes"}, {"make", make}, {"parse", ourCodes}});
    ASSERT_EQ(answer["made"].size(), make.size());
    for (std::size_t i = 0; i < make.size(); ++i) {
        const Json& made = answer["made"][i];
        auto parsed = RelayInvitation::parse(made["code"].get<std::string>());
        ASSERT_TRUE(parsed) << "code made by node for " << make[i]["host"];
        EXPECT_EQ(parsed->host(), make[i]["host"].get<std::string>());
        EXPECT_EQ(parsed->port(), make[i]["port"].get<int>());
        EXPECT_EQ(encoding::hex(parsed->key()), made["key"].get<std::string>());
        EXPECT_EQ(parsed->room(), made["room"].get<std::string>());
    }
    ASSERT_EQ(answer["parsed"].size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const Json& parsed = answer["parsed"][i];
        // When the peer cannot parse one of our codes, it reports that through an "error" field;
        // the dump shows the peer's reason.
        ASSERT_FALSE(parsed.contains("error")) << parsed.dump();
        EXPECT_EQ(parsed["host"].get<std::string>(), ours[i].host());
        EXPECT_EQ(parsed["port"].get<int>(), ours[i].port());
        EXPECT_EQ(parsed["key"].get<std::string>(), encoding::hex(ours[i].key()));
        EXPECT_EQ(parsed["room"].get<std::string>(), ours[i].room());
    }
}

// One channel: our end, and the end the Node peer plays.
struct Channel {
    // Used as the suffix of each test name and in gtest's printout.
    const char* name;
    const char* kind;    // "relay" or "login"
    const char* ourEnd;  // role of our stream ("mac"/"ipad"), or "tablet"
    // The role the Node peer is asked to play, sent as "end".
    const char* peerEnd;
};

// gtest calls this to print the parameter in failure messages, so a channel appears by its name
// rather than as raw bytes.
void PrintTo(const Channel& channel, std::ostream* out) {
    *out << channel.name;
}

// Our end of a channel, whichever stream type it is.
class OurEnd {
public:
    // Login channels build a `SecureLoginStream` straight from the secret. Relay channels need an
    // invitation, so the secret is wrapped into a relay code, parsed back, and given to a
    // `SecretStream` in our role. A failed build is only an EXPECT, which leaves both pointers
    // null and `ready()` false.
    OurEnd(const Channel& channel, ByteView secret) {
        if (std::string_view(channel.kind) == "login") {
            auto made = SecureLoginStream::create(secret);
            EXPECT_TRUE(made);
            if (made) login_ = std::move(*made);
            return;
        }
        // The code is assembled by hand so that the stream's key is exactly the secret the peer
        // receives as hex; the host and port only need to parse.
        std::string json =
            R"({"v":1,"host":"relay.example.com","port":9443,"key":")" + encoding::base64(secret) + "\"}";
        auto invitation = RelayInvitation::parse("LF1." + encoding::base64Url(viewOf(json)));
        EXPECT_TRUE(invitation);
        auto made = SecretStream::create(*relayRole(channel.ourEnd), *invitation);
        EXPECT_TRUE(made);
        if (made) relay_ = std::move(*made);
    }
    bool ready() const { return relay_ || login_; }
    // Requires `ready()`. The cast gives both branches of the conditional the common base type.
    DuplexSecretStream& stream() { return relay_ ? static_cast<DuplexSecretStream&>(*relay_) : *login_; }
    Result<Bytes, RelayError> decrypt(ByteView record) {
        return relay_ ? relay_->decrypt(record) : login_->decrypt(record);
    }
    // The failure reason where the stream type keeps one.
    std::optional<std::string> lastFailure() const {
        // Only the relay stream keeps a failure reason; the login stream yields nullopt, so reason
        // checks are skipped for SignIn.
        return relay_ ? std::optional(relay_->lastDecryptFailure()) : std::nullopt;
    }

private:
    std::unique_ptr<SecretStream> relay_;
    std::unique_ptr<SecureLoginStream> login_;
};

class InteropStream : public Interop, public testing::WithParamInterface<Channel> {
protected:
    // Declared before `ours` and therefore initialised first: `ours` is built from this secret. A
    // new random 32-byte secret is made for every test.
    crypto::SecretBytes secret{crypto::randomBytes(32)};
    OurEnd ours{GetParam(), secret.view()};

    // The fields every stream request carries: the channel kind, the peer's end and the shared
    // key. Tests add "peerHeader", "open" and "seal" as needed.
    Json request() const {
        return {{"op", "stream"},
                {"kind", GetParam().kind},
                {"end", GetParam().peerEnd},
                {"key", encoding::hex(secret.view())}};
    }
    // Checks that a record is refused with the given error, and with the given reason where the
    // stream keeps one. An ASSERT here returns only from this helper, not from the test.
    void expectFailure(ByteView record, RelayError error, const char* reason, const char* what) {
        auto opened = ours.decrypt(record);
        ASSERT_FALSE(opened) << what;
        EXPECT_EQ(opened.error(), error) << what;
        if (auto failure = ours.lastFailure()) {
            EXPECT_EQ(*failure, reason) << what;
        }
    }
};

TEST_P(InteropStream, EachSideOpensWhatTheOtherSealed) {
    ASSERT_TRUE(ours.ready());
    // Each direction covers an empty plaintext and the 65536-byte largest one, in a different
    // order on each side.
    const std::vector<Bytes> outgoing = {
        {}, toBytes("hello"), crypto::randomBytes(1000), crypto::randomBytes(65536)};
    const std::vector<Bytes> incoming = {
        crypto::randomBytes(1), {}, crypto::randomBytes(16384), crypto::randomBytes(65536)};
    Json records = Json::array();
    for (const auto& plaintext : outgoing) {
        auto record = ours.stream().encrypt(plaintext);
        ASSERT_TRUE(record);
        // libsodium's secretstream adds 17 bytes per record, so "hello" seals to 22 bytes and the
        // empty plaintext to 17.
        EXPECT_EQ(record->size(), plaintext.size() + 17);
        records.push_back(encoding::hex(*record));
    }
    Json seal = Json::array();
    for (const auto& plaintext : incoming)
        seal.push_back({{"data", encoding::hex(plaintext)}, {"final", false}});

    Json message = request();
    // The peer needs our stream header before it can open our records.
    message["peerHeader"] = encoding::hex(ours.stream().header());
    message["open"] = records;
    message["seal"] = seal;
    Json answer = askPeer(message);

    ASSERT_EQ(answer["opened"].size(), outgoing.size());
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        ASSERT_FALSE(answer["opened"][i].is_null()) << "peer could not open our record " << i;
        EXPECT_EQ(unhex(answer["opened"][i]), outgoing[i]) << i;
    }
    // The peer's header has to be accepted before any of its records can be decrypted.
    ASSERT_TRUE(ours.stream().acceptHeader(unhex(answer["header"])));
    ASSERT_EQ(answer["sealed"].size(), incoming.size());
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        auto opened = ours.decrypt(unhex(answer["sealed"][i]));
        ASSERT_TRUE(opened) << "we could not open the peer's record " << i << ": " << opened.error();
        EXPECT_EQ(*opened, incoming[i]);
    }
}

TEST_P(InteropStream, BadRecordsFromThePeerFailWithTheirErrors) {
    ASSERT_TRUE(ours.ready());
    Json message = request();
    // The records are sealed in this order, and each one opens only in its place in the stream.
    message["seal"] = Json::array({
        {{"data", encoding::hex(toBytes("zero"))}, {"final", false}},
        {{"data", encoding::hex(toBytes("one"))}, {"final", false}},
        {{"data", encoding::hex(toBytes("end"))}, {"final", true}},
        // Sealed last: a plaintext one byte over the limit, never opened.
        {{"data", encoding::hex(Bytes(65537, 0x33))}, {"final", false}},
    });
    Json answer = askPeer(message);
    ASSERT_EQ(answer["sealed"].size(), 4u);
    const Bytes zero = unhex(answer["sealed"][0]);
    const Bytes one = unhex(answer["sealed"][1]);
    const Bytes end = unhex(answer["sealed"][2]);
    const Bytes tooLong = unhex(answer["sealed"][3]);
    // 65537 plaintext bytes plus the 17-byte overhead.
    ASSERT_EQ(tooLong.size(), 65554u);

    const Bytes header = unhex(answer["header"]);
    ASSERT_TRUE(ours.stream().acceptHeader(header));
    // Opening "zero" moves the stream on, so it now expects "one".
    EXPECT_EQ(ours.decrypt(zero), toBytes("zero"));

    Bytes tampered = one;
    // Flips one bit in the middle of the 20-byte record, at index 10.
    tampered[tampered.size() / 2] ^= 0x04;
    // Sixteen bytes are fewer than the 17-byte overhead. This and the oversized record are refused
    // as frames, leaving the reason at "none". The tampered record reaches decryption and fails
    // authentication.
    expectFailure(ByteView(one).first(16), RelayError::invalidFrame, "none", "16-byte record");
    expectFailure(tooLong, RelayError::invalidFrame, "none", "record over the limit");
    expectFailure(tampered, RelayError::crypto, "pull-validation", "tampered record");

    // A stream accepts its header only once; a second, even identical, header is refused as a bad
    // frame.
    auto second = ours.stream().acceptHeader(header);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), RelayError::invalidFrame);

    // None of the refusals moved the stream: the genuine record still opens.
    EXPECT_EQ(ours.decrypt(one), toBytes("one"));
    // A successful open resets the kept reason to "none".
    if (auto failure = ours.lastFailure()) {
        EXPECT_EQ(*failure, "none");
    }
    // The final-tagged record is refused with a crypto error rather than ending the stream.
    expectFailure(end, RelayError::crypto, "unexpected-tag-3", "final tag");
}

// One run of each stream test per channel; the lambda below turns each channel's name into the
// test-name suffix.
INSTANTIATE_TEST_SUITE_P(Channels, InteropStream,
                         testing::Values(Channel{"RelayTablet", "relay", "ipad", "mac"},
                                         Channel{"RelayHost", "relay", "mac", "ipad"},
                                         Channel{"SignIn", "login", "tablet", "windows"}),
                         [](const testing::TestParamInfo<Channel>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Interop, TwoRelayEndsOfTheSameRoleCannotOpenEachOther) {
    // The peer plays our own role, so its records are sealed in our sending
    // direction; they must not open here.
    crypto::SecretBytes secret(crypto::randomBytes(32));
    // The Channel's peer field is not read by `OurEnd`; the peer's role is set by "end" in the
    // request below.
    OurEnd ours(Channel{"", "relay", "ipad", "ipad"}, secret.view());
    ASSERT_TRUE(ours.ready());
    Json answer = askPeer({{"op", "stream"},
                           {"kind", "relay"},
                           {"end", "ipad"},
                           {"key", encoding::hex(secret.view())},
                           {"seal", Json::array({{{"data", "00"}, {"final", false}}})}});
    ASSERT_TRUE(ours.stream().acceptHeader(unhex(answer["header"])));
    auto opened = ours.decrypt(unhex(answer["sealed"][0]));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), RelayError::crypto);
    EXPECT_EQ(ours.lastFailure(), "pull-validation");
}

TEST_F(Interop, UpgradeRecordsHaveTheSameBytesOnBothSides) {
    using namespace RelayUpgradeWire;
    // Covers every record kind, an empty payload, a 16384-byte payload and a sequence that needs
    // all 64 bits.
    const std::vector<Record> records = {
        {Kind::data, 0, toBytes("hello")},
        {Kind::control, 1, toBytes(R"({"type":"upgradeStart"})")},
        {Kind::fence, 2, crypto::randomBytes(32)},
        {Kind::data, 2, {}},
        {Kind::resume, 3, crypto::randomBytes(32)},
        {Kind::data, 3, crypto::randomBytes(16384)},
        {Kind::fence, 0xfedcba9876543210, crypto::randomBytes(32)},
    };
    Bytes ourBytes;
    Json asJson = Json::array();
    for (const auto& r : records) {
        ASSERT_TRUE(appendEncoded(ourBytes, r.kind, r.sequence, r.payload));
        // The sequence travels as a decimal string because JavaScript numbers hold integers
        // exactly only up to 2^53, and this test's largest sequence is far above that.
        asJson.push_back({{"kind", int(r.kind)},
                          {"sequence", std::to_string(r.sequence)},
                          {"payload", encoding::hex(r.payload)}});
    }
    Json answer = askPeer({{"op", "upgrade"}, {"encode", asJson}, {"decode", encoding::hex(ourBytes)}});

    // Node must produce the same bytes, and decoding our bytes must give back the same JSON
    // records.
    EXPECT_EQ(answer["encoded"].get<std::string>(), encoding::hex(ourBytes));
    ASSERT_TRUE(answer["decoded"].contains("records")) << answer["decoded"].dump();
    EXPECT_EQ(answer["decoded"]["records"], asJson);

    // The peer's bytes, one at a time through our parser.
    Parser parser;
    std::vector<Record> parsed;
    // Feeding single bytes makes every record arrive split across many appends. Each append
    // returns the records it completed, often none.
    for (std::uint8_t byte : unhex(answer["encoded"])) {
        auto got = parser.append(ByteView(&byte, 1));
        ASSERT_TRUE(got);
        parsed.insert(parsed.end(), got->begin(), got->end());
    }
    EXPECT_EQ(parsed, records);
}

}  // namespace
}  // namespace slate
