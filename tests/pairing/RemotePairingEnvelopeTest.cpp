// Remote pairing request, grant and comparison code, and the LAN session
// binding's proofs, checked against a host end built in the test from the
// same byte rules.

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <functional>
#include <regex>
#include <string>

#include "pairing/LANRemoteBinding.h"
#include "pairing/RelayInvitation.h"
#include "pairing/RemotePairingAttempt.h"
#include "pairing/RemotePairingEnvelope.h"
#include "pairing/RemotePairingLabels.h"
#include "platform/Encoding.h"

namespace slate {
namespace {

namespace envelope = RemotePairingEnvelope;
using envelope::Failure;
using nlohmann::json;

// The host's end: its invitation and the Ed25519 identity seeded by it.
struct Host {
    // Each Host generates its own invitation, so two Host objects have different keys and rooms.
    RelayInvitation invitation = *RelayInvitation::generate("relay.example", 9443);
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    // The invitation's 32-byte key is the Ed25519 seed, so the public key follows from the
    // invitation alone; AnInvitationThatDerivesAnotherKeyIsRefused builds on this.
    Host() { crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), invitation.key().data()); }
    std::string room() const { return invitation.room(); }
    ByteView key() const { return publicKey; }

    // A grant for `request`; `edit` may change the sealed text, the
    // ciphertext or the message before it is signed and returned.
    struct Edits {
        std::function<void(std::string&)> plaintext;
        std::function<void(Bytes&)> ciphertext;
        std::function<void(Bytes&)> signedBytes;
    };
    // Takes the invitation code and applies the plaintext edit. Seals it to the request's
    // recipientKey, which adds crypto_box_SEALBYTES, then applies the ciphertext edit. Builds the
    // transcript and signed message, applies the signedBytes edit, and signs. The grant echoes the
    // four request values and adds the host key, ciphertext and signature.
    json grant(const json& request, const Edits& edits = {}) const {
        std::string code = invitation.encodedCode();
        if (edits.plaintext) edits.plaintext(code);
        const Bytes recipient = *encoding::fromBase64(request.at("recipientKey").get<std::string>());
        Bytes sealed(code.size() + crypto_box_SEALBYTES);
        crypto_box_seal(sealed.data(), reinterpret_cast<const std::uint8_t*>(code.data()), code.size(),
                        recipient.data());
        if (edits.ciphertext) edits.ciphertext(sealed);
        // Only the six base members are copied, since validateRequest refuses extra members such
        // as a bound request's lanBindingV and lanProof.
        auto checked = envelope::validateRequest(json{{"type", request.at("type")},
                                                      {"v", request.at("v")},
                                                      {"requestID", request.at("requestID")},
                                                      {"room", request.at("room")},
                                                      {"nonce", request.at("nonce")},
                                                      {"recipientKey", request.at("recipientKey")}});
        // The signed message covers transcript and ciphertext; a change to the JSON after this
        // point leaves the signature over the old bytes.
        Bytes message = envelope::signedMessage(*envelope::transcript(*checked, key()), sealed);
        if (edits.signedBytes) edits.signedBytes(message);
        std::array<std::uint8_t, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secretKey.data());
        return {{"type", "remotePairGrant"},
                {"v", 1},
                {"requestID", request.at("requestID")},
                {"room", request.at("room")},
                {"nonce", request.at("nonce")},
                {"recipientKey", request.at("recipientKey")},
                {"hostPublicKey", encoding::base64(key())},
                {"ciphertext", encoding::base64(sealed)},
                {"signature", encoding::base64(signature)}};
    }
};

template <class F, class G>
Host::Edits withEdit(F Host::Edits::*field, G edit) {
    Host::Edits edits;
    edits.*field = edit;
    return edits;
}

std::unique_ptr<envelope::Attempt> attemptFor(const Host& host) {
    // A failed create is recorded as a test failure and yields nullptr.
    auto attempt = envelope::Attempt::create(host.room(), host.key());
    EXPECT_TRUE(attempt.has_value());
    return attempt ? std::move(*attempt) : nullptr;
}

std::string outcome(const Result<RelayInvitation, envelope::OpenError>& result) {
    // Maps a result to the strings the tables compare: ok, the describe text of a Failure
    // (invalid, crypto, consumed), or relay: plus the RelayError name.
    if (result) return "ok";
    if (const auto* failure = std::get_if<Failure>(&result.error()))
        return std::string(envelope::describe(*failure));
    return "relay:" + std::string(name(std::get<RelayError>(result.error())));
}

// Lower-case GUIDs; LANRemoteBinding::create refuses the upper-case form, as a test below checks.
const std::string kHost = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kReceiver = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// 32-byte nonces in padded base64, 44 characters each; a 43-character prefix is refused.
const std::string kNonceA = encoding::base64(Bytes(32, 0x11));
const std::string kNonceB = encoding::base64(Bytes(32, 0x22));
const Bytes kPairingKey(32, 0x5a);

// The defaults give the reference binding; callers vary one argument to show that it enters the
// proof.
std::unique_ptr<LANRemoteBinding> bindingOf(ByteView key = kPairingKey, const std::string& host = kHost,
                                            const std::string& receiver = kReceiver,
                                            const std::string& hostNonce = kNonceA,
                                            const std::string& clientNonce = kNonceB) {
    auto binding = LANRemoteBinding::create(key, host, receiver, hostNonce, clientNonce);
    return binding ? std::move(*binding) : nullptr;
}

TEST(RemotePairingRequest, HasExactlyTheSixMembersAndAStableCode) {
    Host host;
    auto attempt = attemptFor(host);
    const json request = *attempt->request();
    // An unbound request holds exactly type, v, requestID, room, nonce and recipientKey, and v
    // must be an integer, not 1.0.
    EXPECT_EQ(request.size(), 6u);
    EXPECT_EQ(request.at("type"), "remotePairRequest");
    EXPECT_EQ(request.at("v"), 1);
    EXPECT_TRUE(request.at("v").is_number_integer());
    EXPECT_TRUE(std::regex_match(request.at("requestID").get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(request.at("room"), host.room());
    // 44 characters is padded base64 of 32 bytes: ceil(32 / 3) = 11 groups of 4.
    EXPECT_EQ(request.at("nonce").get<std::string>().size(), 44u);
    EXPECT_EQ(request.at("recipientKey").get<std::string>().size(), 44u);
    EXPECT_EQ(*attempt->request(), request);  // the same object every time
    EXPECT_TRUE(envelope::validateRequest(request).has_value());

    // The comparison code is six groups of four upper-case hex digits. envelope::sas derives it
    // from the request and the host key alone, so both ends can compute the same code.
    EXPECT_TRUE(std::regex_match(attempt->sas(), std::regex("([0-9A-F]{4}-){5}[0-9A-F]{4}")));
    EXPECT_EQ(*envelope::sas(request, host.key()), attempt->sas());

    // The transcript is 245 bytes and opens with the label's length 25; the
    // room goes in as its 64 characters.
    const Bytes transcript = *envelope::transcript(*envelope::validateRequest(request), host.key());
    // Bytes 0..3 hold the length 25 in big-endian order, and bytes 33 up to 97 must equal the
    // 64-character room text.
    ASSERT_EQ(transcript.size(), envelope::kTranscriptSize);
    EXPECT_EQ(Bytes(transcript.begin(), transcript.begin() + 4), (Bytes{0, 0, 0, 25}));
    EXPECT_EQ(std::string(transcript.begin() + 33, transcript.begin() + 97), host.room());

    // Every input of the transcript changes the code.
    for (const char* key : {"room", "requestID", "nonce", "recipientKey"}) {
        json changed = request;
        std::string value = changed.at(key);
        // requestID and room are hex text, so switching the first character between a and b keeps
        // them well formed; nonce and recipientKey get another valid 32-byte value.
        if (std::string(key) == "requestID")
            value[0] = value[0] == 'a' ? 'b' : 'a';
        else if (std::string(key) == "room")
            value[0] = value[0] == 'a' ? 'b' : 'a';
        else
            value = encoding::base64(Bytes(32, 0x33));
        changed[key] = value;
        EXPECT_NE(*envelope::sas(changed, host.key()), attempt->sas()) << key;
    }
    // A second Host has another key, which must also change the code.
    Host other;
    EXPECT_NE(*envelope::sas(request, other.key()), attempt->sas());

    // After close the attempt no longer gives its request and reports consumed.
    attempt->close();
    EXPECT_EQ(attempt->request().error(), Failure::consumed);
}

TEST(RemotePairingRequest, CreationAndValidationRefuseBrokenRules) {
    Host host;
    const std::string room = host.room();
    std::string upper = room;
    upper[0] = 'A';
    // A room with an upper-case first character, one character short, or one character too long is
    // refused, and so is a 31-byte host key.
    for (const auto& bad : {upper, room.substr(1), room + "0"}) {
        EXPECT_EQ(envelope::Attempt::create(bad, host.key()).error(), Failure::invalid) << bad;
    }
    EXPECT_EQ(envelope::Attempt::create(room, ByteView(host.publicKey).first(31)).error(), Failure::invalid);

    // object() gives the six base members without binding additions, the base that each case
    // edits.
    const json good = attemptFor(host)->object();
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    };
    // Every edit breaks a format rule, and both validateRequest and sas must refuse it with
    // invalid. A 64-byte priorProof is accepted below, while a 63-byte one is not.
    const Case cases[] = {
        {"missing key", [](json& r) { r.erase("nonce"); }},
        {"extra key", [](json& r) { r["extra"] = 1; }},
        {"v true", [](json& r) { r["v"] = true; }},
        {"v 1.0", [](json& r) { r["v"] = 1.0; }},
        {"v text", [](json& r) { r["v"] = "1"; }},
        {"v 2", [](json& r) { r["v"] = 2; }},
        {"type", [](json& r) { r["type"] = "remotePairGrant"; }},
        {"upper request id", [](json& r) { r["requestID"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }},
        {"nonce unpadded", [](json& r) { r["nonce"] = r["nonce"].get<std::string>().substr(0, 43); }},
        {"nonce 31 bytes", [](json& r) { r["nonce"] = encoding::base64(Bytes(31, 1)); }},
        {"priorProof 63 bytes", [](json& r) { r["priorProof"] = encoding::base64(Bytes(63, 1)); }},
    };
    for (const auto& c : cases) {
        json request = good;
        c.edit(request);
        EXPECT_EQ(envelope::validateRequest(request).error(), Failure::invalid) << c.name;
        EXPECT_EQ(envelope::sas(request, host.key()).error(), Failure::invalid) << c.name;
    }
    json prior = good;
    prior["priorProof"] = encoding::base64(Bytes(64, 1));
    EXPECT_TRUE(envelope::validateRequest(prior).has_value());
}

TEST(RemotePairingGrant, AGoodGrantGivesTheInvitationAndWipesTheKey) {
    Host host;
    auto attempt = attemptFor(host);
    // A good grant gives back exactly the code the host sealed, and the recipient's secret key is
    // wiped at once.
    const auto result = attempt->open(host.grant(*attempt->request()));
    ASSERT_EQ(outcome(result), "ok");
    EXPECT_EQ(result->encodedCode(), host.invitation.encodedCode());
    EXPECT_TRUE(attempt->secretKeyWiped());
    // Used up: a second open, even of a good grant, is refused.
    EXPECT_EQ(outcome(attempt->open(host.grant(attempt->object()))), "consumed");
}

// Each check of the grant in its order: the first failing one decides.
TEST(RemotePairingGrant, EachBrokenRuleFailsAsTheExchangeSays) {
    // stranger is a second host with its own key and invitation, used to sign or seal under the
    // wrong identity.
    Host host;
    Host stranger;
    struct Case {
        const char* name;
        std::function<json(const Host&, const json& request)> grant;
        std::string expected;
    };
    // Makes a grant function that builds an honest grant, runs any Edits hooks before signing,
    // then applies edit to the JSON after signing.
    const auto edited = [](std::function<void(json&)> edit, Host::Edits edits = {}) {
        return [edit, edits](const Host& h, const json& request) {
            json grant = h.grant(request, edits);
            if (edit) edit(grant);
            return grant;
        };
    };
    // Switches the second character between a and b, so the echoed value keeps its length but no
    // longer matches the request.
    const auto stringTweak = [](const char* key) {
        return [key](json& g) {
            std::string value = g[key];
            value[1] = value[1] == 'a' ? 'b' : 'a';
            g[key] = value;
        };
    };
    // Shape, types, echoes and sizes fail as invalid; the accepted ciphertext range is 49 to 2096
    // bytes. 3073 bytes encode to 4100 base64 characters, above 4096. Signature, box and UTF-8
    // failures give crypto, a broken code gives relay:invalidInvitation, and a code of another
    // room gives invalid.
    const Case cases[] = {
        {"missing key", edited([](json& g) { g.erase("signature"); }), "invalid"},
        {"extra key", edited([](json& g) { g["x"] = 1; }), "invalid"},
        {"binding keys on an unbound attempt",
         edited([](json& g) {
             g["lanBindingV"] = 1;
             g["lanProof"] = encoding::base64(Bytes(32, 1));
         }),
         "invalid"},
        {"type", edited([](json& g) { g["type"] = "remotePairRequest"; }), "invalid"},
        {"v true", edited([](json& g) { g["v"] = true; }), "invalid"},
        {"v 1.0", edited([](json& g) { g["v"] = 1.0; }), "invalid"},
        {"stale request id", edited(stringTweak("requestID")), "invalid"},
        {"room echo", edited(stringTweak("room")), "invalid"},
        {"nonce echo", edited(stringTweak("nonce")), "invalid"},
        {"recipient echo", edited(stringTweak("recipientKey")), "invalid"},
        {"host key unpadded",
         edited([](json& g) { g["hostPublicKey"] = g["hostPublicKey"].get<std::string>().substr(0, 43); }),
         "invalid"},
        {"another host key", [&](const Host& h, const json& r) {
             // hostPublicKey differs from the key the attempt was created with, so it is refused
             // as invalid before any signature check.
             json g = h.grant(r);
             g["hostPublicKey"] = encoding::base64(stranger.key());
             return g;
         }, "invalid"},
        {"signature 63 bytes", edited([](json& g) { g["signature"] = encoding::base64(Bytes(63, 1)); }), "invalid"},
        {"ciphertext 48 bytes", edited([](json& g) { g["ciphertext"] = encoding::base64(Bytes(48, 1)); }), "invalid"},
        {"ciphertext 2097 bytes", edited([](json& g) { g["ciphertext"] = encoding::base64(Bytes(2097, 1)); }),
         "invalid"},
        {"ciphertext text over 4096",
         edited([](json& g) { g["ciphertext"] = encoding::base64(Bytes(3073, 1)); }), "invalid"},
        {"signature over another label",
         edited(nullptr, withEdit(&Host::Edits::signedBytes, [](Bytes& m) { m[4] ^= 1; })), "crypto"},
        {"signature by another key", [&](const Host&, const json& r) {
             // The stranger signs and seals, but the grant names the host's key; that passes the
             // key check, so only the signature check catches it, giving crypto.
             json g = stranger.grant(r);
             g["hostPublicKey"] = encoding::base64(host.key());
             return g;
         }, "crypto"},
        {"tampered signature", edited([](json& g) {
             Bytes s = *encoding::fromBase64(g["signature"].get<std::string>());
             s[10] ^= 1;
             g["signature"] = encoding::base64(s);
         }), "crypto"},
        {"sealed to another recipient", edited(nullptr, withEdit(&Host::Edits::ciphertext, [](Bytes& c) { c[0] ^= 1; })), "crypto"},
        {"plaintext not UTF-8", edited(nullptr, withEdit(&Host::Edits::plaintext, [](std::string& p) { p[5] = '\xff'; })), "crypto"},
        {"plaintext not a code", edited(nullptr, withEdit(&Host::Edits::plaintext, [](std::string& p) { p = "LF1.broken"; })),
         "relay:invalidInvitation"},
        {"invitation of another room", [&](const Host&, const json& r) {
             // The right host signs, but the sealed code is the stranger's invitation, whose room
             // differs, giving invalid.
             Host::Edits edits;
             edits.plaintext = [&](std::string& p) { p = stranger.invitation.encodedCode(); };
             return host.grant(r, edits);
         }, "invalid"},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh attempt. Whatever the failure, the secret key must be wiped and a
        // second open must report consumed, so one grant, good or bad, uses the attempt up.
        auto attempt = attemptFor(host);
        const auto result = attempt->open(c.grant(host, *attempt->request()));
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        EXPECT_TRUE(attempt->secretKeyWiped()) << c.name;
        EXPECT_EQ(outcome(attempt->open(host.grant(attempt->object()))), "consumed") << c.name;
    }
}

// A sealed invitation with the right room whose key derives another
// public key: the only way is a host whose pinned key is not the
// invitation's; the attempt is made for that other key.
TEST(RemotePairingGrant, AnInvitationThatDerivesAnotherKeyIsRefused) {
    Host host;
    Host impostor;
    // The impostor signs with its own key but seals the host's invitation:
    // signature and box are good, the room matches, the key does not.
    auto attempt = envelope::Attempt::create(host.room(), impostor.key());
    ASSERT_TRUE(attempt.has_value());
    Host::Edits edits;
    edits.plaintext = [&](std::string& p) { p = host.invitation.encodedCode(); };
    EXPECT_EQ(outcome((*attempt)->open(impostor.grant(*(*attempt)->request(), edits))), "invalid");
}

TEST(RemotePairingGrant, CiphertextSizesAtTheLimitsPassTheSizeCheck) {
    Host host;
    // 49 and 2096 bytes reach the signature check (crypto), 48 and 2097 do not (invalid).
    for (const auto& [size, expected] : std::vector<std::pair<std::size_t, std::string>>{
             {48, "invalid"}, {49, "crypto"}, {2096, "crypto"}, {2097, "invalid"}}) {
        auto attempt = attemptFor(host);
        json grant = host.grant(*attempt->request());
        grant["ciphertext"] = encoding::base64(Bytes(size, 7));
        EXPECT_EQ(outcome(attempt->open(grant)), expected) << size;
    }
}

TEST(LANRemoteBinding, CreationRulesAndProofInputs) {
    // Creation refuses a 31-byte key, an upper-case host id, and an unpadded nonce.
    EXPECT_EQ(LANRemoteBinding::create(Bytes(31, 1), kHost, kReceiver, kNonceA, kNonceB).error(),
              Failure::invalid);
    EXPECT_EQ(LANRemoteBinding::create(kPairingKey, "0F8FAD5B-D9CB-469F-A165-70867728950E", kReceiver,
                                       kNonceA, kNonceB)
                  .error(),
              Failure::invalid);
    EXPECT_EQ(LANRemoteBinding::create(kPairingKey, kHost, kReceiver, kNonceA.substr(0, 43), kNonceB).error(),
              Failure::invalid);

    // Any 245-byte transcript serves as proof input. The proof is repeatable for equal inputs, and
    // changing the key, the host, the receiver or either nonce changes it. Giving both nonce slots
    // the same value also differs from the reference, so the two slots are not interchangeable.
    const Bytes transcript(245, 9);
    const auto reference = *bindingOf()->requestProof(transcript);
    EXPECT_EQ(*bindingOf()->requestProof(transcript), reference);
    EXPECT_NE(*bindingOf(Bytes(32, 0x5b))->requestProof(transcript), reference);
    EXPECT_NE(*bindingOf(kPairingKey, kReceiver, kReceiver)->requestProof(transcript), reference);
    EXPECT_NE(*bindingOf(kPairingKey, kHost, kHost)->requestProof(transcript), reference);
    EXPECT_NE(*bindingOf(kPairingKey, kHost, kReceiver, kNonceB, kNonceB)->requestProof(transcript),
              reference);
    EXPECT_NE(*bindingOf(kPairingKey, kHost, kReceiver, kNonceA, kNonceA)->requestProof(transcript),
              reference);
}

TEST(LANRemoteBinding, BoundRequestAndGrantRoundTrip) {
    Host host;
    auto binding = bindingOf();
    auto attempt = attemptFor(host);
    // bindLAN succeeds once. A bound request then gains lanBindingV 1 and a 44-character lanProof,
    // while object() keeps the six base members from which the transcript is built.
    ASSERT_TRUE(attempt->bindLAN(*binding).has_value());
    EXPECT_EQ(attempt->bindLAN(*binding).error(), Failure::consumed);  // bound once only
    const json request = *attempt->request();
    EXPECT_EQ(request.size(), 8u);
    EXPECT_EQ(request.at("lanBindingV"), 1);
    EXPECT_EQ(request.at("lanProof").get<std::string>().size(), 44u);
    EXPECT_EQ(attempt->object().size(), 6u);
    const Bytes transcript = *envelope::transcript(*envelope::validateRequest(attempt->object()), host.key());
    EXPECT_EQ(request.at("lanProof"), encoding::base64(*binding->requestProof(transcript)));

    // Closing the receiver's binding leaves the attempt's copy open.
    binding->close();
    // The host signs a grant over the six base members. It then adds lanBindingV and a grantProof
    // from its own binding over the same transcript, ciphertext and signature.
    json grant = host.grant(attempt->object());
    auto host_binding = bindingOf();
    const Bytes ciphertext = *encoding::fromBase64(grant["ciphertext"].get<std::string>());
    const Bytes signature = *encoding::fromBase64(grant["signature"].get<std::string>());
    grant["lanBindingV"] = 1;
    grant["lanProof"] = encoding::base64(*host_binding->grantProof(transcript, ciphertext, signature));
    EXPECT_EQ(outcome(attempt->open(grant)), "ok");
    // A successful open leaves the attempt unbound.
    EXPECT_FALSE(attempt->isBound());
}

TEST(LANRemoteBinding, BoundGrantRefusals) {
    Host host;
    auto hostBinding = bindingOf();
    struct Case {
        const char* name;
        std::function<void(json&, const Bytes& transcript)> edit;
        std::string expected;
    };
    // Replaces lanProof with a host-binding proof over the given transcript, ciphertext and
    // signature.
    const auto proofOver = [&](json& g, const Bytes& t, Bytes ciphertext, Bytes signature) {
        g["lanProof"] = encoding::base64(*hostBinding->grantProof(t, ciphertext, signature));
    };
    // Missing proof, a twelfth member (nine grant members plus two binding ones plus x),
    // lanBindingV other than the integer 1, and a proof that is not base64 give invalid. A proof
    // over other ciphertext, another signature, or from a binding with another key gives crypto.
    const Case cases[] = {
        {"no lanProof", [](json& g, const Bytes&) { g.erase("lanProof"); }, "invalid"},
        {"twelfth key", [](json& g, const Bytes&) { g["x"] = 1; }, "invalid"},
        {"lanBindingV true", [](json& g, const Bytes&) { g["lanBindingV"] = true; }, "invalid"},
        {"lanBindingV 2", [](json& g, const Bytes&) { g["lanBindingV"] = 2; }, "invalid"},
        {"proof not base64", [](json& g, const Bytes&) { g["lanProof"] = "nope"; }, "invalid"},
        {"proof over another ciphertext",
         [&](json& g, const Bytes& t) {
             proofOver(g, t, Bytes(60, 1), *encoding::fromBase64(g["signature"].get<std::string>()));
         },
         "crypto"},
        {"proof over another signature",
         [&](json& g, const Bytes& t) {
             proofOver(g, t, *encoding::fromBase64(g["ciphertext"].get<std::string>()), Bytes(64, 1));
         },
         "crypto"},
        {"proof of another session",
         [&](json& g, const Bytes& t) {
             auto other = bindingOf(Bytes(32, 0x5b));
             g["lanProof"] = encoding::base64(
                 *other->grantProof(t, *encoding::fromBase64(g["ciphertext"].get<std::string>()),
                                    *encoding::fromBase64(g["signature"].get<std::string>())));
         },
         "crypto"},
    };
    for (const auto& c : cases) {
        auto attempt = attemptFor(host);
        // Each case binds a fresh attempt and first builds a correct bound grant, so the edit
        // alone decides the outcome. Afterwards the attempt must be unbound and its key wiped.
        ASSERT_TRUE(attempt->bindLAN(*bindingOf()).has_value());
        const Bytes t = *envelope::transcript(*envelope::validateRequest(attempt->object()), host.key());
        json grant = host.grant(attempt->object());
        grant["lanBindingV"] = 1;
        proofOver(grant, t, *encoding::fromBase64(grant["ciphertext"].get<std::string>()),
                  *encoding::fromBase64(grant["signature"].get<std::string>()));
        c.edit(grant, t);
        EXPECT_EQ(outcome(attempt->open(grant)), c.expected) << c.name;
        EXPECT_FALSE(attempt->isBound()) << c.name;
        EXPECT_TRUE(attempt->secretKeyWiped()) << c.name;
    }
    // An unbound grant to a bound attempt is refused by the key set.
    auto attempt = attemptFor(host);
    ASSERT_TRUE(attempt->bindLAN(*bindingOf()).has_value());
    // A bound attempt expects lanBindingV and lanProof, so a grant without them fails the member
    // check as invalid.
    EXPECT_EQ(outcome(attempt->open(host.grant(attempt->object()))), "invalid");
}

TEST(LANRemoteBinding, ClosedBindingFailsConsumedAfterFormatChecks) {
    Host host;
    auto binding = bindingOf();
    auto attempt = attemptFor(host);
    binding->close();
    binding->close();  // harmless
    // A closed binding cannot be attached to an attempt and reports consumed.
    EXPECT_EQ(attempt->bindLAN(*binding).error(), Failure::consumed);
    EXPECT_EQ(binding->bindRequest(attempt->object(), host.key()).error(), Failure::consumed);
    // Format checks come before the closed state: a malformed request gives invalid rather than
    // consumed.
    EXPECT_EQ(binding->bindRequest(json{{"type", "x"}}, host.key()).error(), Failure::invalid);
    json grant = host.grant(attempt->object());
    grant["lanBindingV"] = 1;
    grant["lanProof"] = encoding::base64(Bytes(32, 1));
    EXPECT_EQ(binding->stripGrant(grant, attempt->object(), host.key()).error(), Failure::consumed);
    json feature = {{"type", "featureAccess"},
                    {"remotePreview", true},
                    {"remotePairingLANBindingV", 1},
                    {"hostID", host.room()},
                    {"hostName", "Desk"},
                    {"hostOS", "macos"},
                    {"hostPublicKey", encoding::base64(host.key())},
                    {"remotePairingLANIdentityProof", encoding::base64(Bytes(32, 1))}};
    EXPECT_EQ(binding->verifyIdentity(feature).error(), Failure::consumed);
    // Likewise hostOS linux fails as invalid before the closed state is seen.
    feature["hostOS"] = "linux";
    EXPECT_EQ(binding->verifyIdentity(feature).error(), Failure::invalid);
}

TEST(LANRemoteBinding, FeatureAccessIdentityRules) {
    Host host;
    auto binding = bindingOf();
    // Builds a featureAccess message with a correct identity proof over room, host key, name and
    // OS; remotePairingVersion is an extra member that verification ignores.
    const auto feature = [&](const std::string& name, const std::string& os) {
        json f = {{"type", "featureAccess"},
                  {"remotePreview", true},
                  {"remotePairingLANBindingV", 1},
                  {"hostID", host.room()},
                  {"hostName", name},
                  {"hostOS", os},
                  {"hostPublicKey", encoding::base64(host.key())},
                  {"remotePairingVersion", 1}};
        f["remotePairingLANIdentityProof"] =
            encoding::base64(*binding->identityProof(host.room(), host.key(), name, os));
        return f;
    };
    EXPECT_TRUE(binding->verifyIdentity(feature("Desk", "macos")).has_value());
    // A name with surrounding blanks and hostOS windows are accepted.
    EXPECT_TRUE(binding->verifyIdentity(feature("  Desk  ", "windows")).has_value());  // blanks allowed
    json extra = feature("Desk", "macos");
    extra["anything"] = "changes nothing";
    EXPECT_TRUE(binding->verifyIdentity(extra).has_value());

    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        Failure expected;
    };
    // remotePreview must be boolean true and the binding version 1. hostOS Windows and linux fail,
    // and so do a 61-character name, an empty name and a control character. An upper-case hostID
    // and an unpadded proof fail too. A changed name or key keeps the format but breaks the proof,
    // giving crypto.
    const Case cases[] = {
        {"remotePreview false", [](json& f) { f["remotePreview"] = false; }, Failure::invalid},
        {"remotePreview 1", [](json& f) { f["remotePreview"] = 1; }, Failure::invalid},
        {"binding version 2", [](json& f) { f["remotePairingLANBindingV"] = 2; }, Failure::invalid},
        {"hostOS Windows", [](json& f) { f["hostOS"] = "Windows"; }, Failure::invalid},
        {"hostOS linux", [](json& f) { f["hostOS"] = "linux"; }, Failure::invalid},
        {"hostName 61", [](json& f) { f["hostName"] = std::string(61, 'a'); }, Failure::invalid},
        {"hostName empty", [](json& f) { f["hostName"] = ""; }, Failure::invalid},
        {"hostName control", [](json& f) { f["hostName"] = "De\x01sk"; }, Failure::invalid},
        {"hostID upper", [](json& f) { f["hostID"] = std::string(64, 'A'); }, Failure::invalid},
        {"proof unpadded",
         [](json& f) {
             f["remotePairingLANIdentityProof"] =
                 f["remotePairingLANIdentityProof"].get<std::string>().substr(0, 43);
         },
         Failure::invalid},
        {"hostName changed", [](json& f) { f["hostName"] = "Other"; }, Failure::crypto},
        {"hostPublicKey changed", [](json& f) { f["hostPublicKey"] = encoding::base64(Bytes(32, 3)); },
         Failure::crypto},
    };
    for (const auto& c : cases) {
        json f = feature("Desk", "macos");
        c.edit(f);
        auto verified = binding->verifyIdentity(f);
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_EQ(verified.error(), c.expected) << c.name;
    }
    // Failed verifications leave the binding open.
    EXPECT_TRUE(binding->isOpen());  // failures change nothing
}

}  // namespace
}  // namespace slate
