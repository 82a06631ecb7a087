// Remote pairing against an independent host end (remote-pairing-host.js on
// libsodium's JavaScript build): it answers our requests with grants and
// bound proofs, computes the same comparison code, and each tampered field
// of its grant fails the way the exchange says.

#include <gtest/gtest.h>

#include <sodium.h>

#include "interop/NodePeer.h"
#include "pairing/LANRemoteBinding.h"
#include "pairing/RelayInvitation.h"
#include "pairing/RemotePairingAttempt.h"
#include "platform/Encoding.h"

namespace slate {
namespace {

using Json = nlohmann::json;
namespace envelope = RemotePairingEnvelope;

// Fixed identities and nonces, sent to the peer whenever a case is bound, so both sides derive the
// same session binding.
const std::string kHost = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kReceiver = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const Bytes kPairingKey(32, 0x5a);
const std::string kHostNonce = encoding::base64(Bytes(32, 0x11));
const std::string kClientNonce = encoding::base64(Bytes(32, 0x22));

class RemotePairingInterop : public testing::Test {
protected:
    void SetUp() override {
        auto failed = test::NodePeer::prepare();
        ASSERT_FALSE(failed) << *failed;
        // A fresh invitation for every test. Its room names the request and its key seeds the
        // host's signing key.
        invitation = *RelayInvitation::generate("relay.example.com", 9443);
    }

    // Asks the peer to act as the host for one request. "tamper" names the grant field to corrupt
    // and is null for a genuine grant. "binding" is null unless the request is bound, in which
    // case it carries the shared constants. A peer failure adds a failure and returns an empty
    // object.
    Json ask(const Json& request, std::optional<std::string> tamper, bool bound) {
        Json message = {{"op", "remotePair"},       {"request", request}, {"code", invitation->encodedCode()},
                        {"hostName", "Studio Mac"}, {"hostOS", "macos"},  {"tamper", nullptr},
                        {"binding", nullptr}};
        if (tamper) message["tamper"] = *tamper;
        if (bound) {
            message["binding"] = {{"key", encoding::hex(kPairingKey)},
                                  {"host", kHost},
                                  {"receiver", kReceiver},
                                  {"hostNonce", kHostNonce},
                                  {"clientNonce", kClientNonce}};
        }
        std::string error;
        auto answer = test::NodePeer::run(message, &error);
        if (!answer) {
            ADD_FAILURE() << error;
            return Json::object();
        }
        return *answer;
    }

    std::unique_ptr<LANRemoteBinding> binding() {
        return std::move(*LANRemoteBinding::create(kPairingKey, kHost, kReceiver, kHostNonce, kClientNonce));
    }
    // The Ed25519 public key seeded by the invitation key.
    Bytes hostKey() {
        Bytes publicKey(32), secretKey(64);
        // Derivation is deterministic, so the same invitation key always gives the same public
        // key.
        crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), invitation->key().data());
        return publicKey;
    }

    // Reduces an open result to one word for comparison: "ok", the failure's description, or
    // "relay" for the other kind of error.
    static std::string outcome(const Result<RelayInvitation, envelope::OpenError>& result) {
        if (result) return "ok";
        if (const auto* failure = std::get_if<envelope::Failure>(&result.error()))
            return std::string(envelope::describe(*failure));
        return "relay";
    }

    std::optional<RelayInvitation> invitation;
};

TEST_F(RemotePairingInterop, UnboundGrantOpensAndTheCodesAgree) {
    const Bytes key = hostKey();
    auto attempt = *envelope::Attempt::create(invitation->room(), key);
    Json answer = ask(*attempt->request(), std::nullopt, false);
    EXPECT_EQ(answer["sas"], attempt->sas());
    EXPECT_EQ(answer["transcriptLength"], 245);
    EXPECT_EQ(answer["room"], invitation->room());
    auto opened = attempt->open(answer["grant"]);
    ASSERT_EQ(outcome(opened), "ok");
    EXPECT_EQ(opened->encodedCode(), invitation->encodedCode());
}

TEST_F(RemotePairingInterop, BoundRequestGrantAndIdentityVerifyOnBothSides) {
    const Bytes key = hostKey();
    auto session = binding();
    auto attempt = *envelope::Attempt::create(invitation->room(), key);
    // Binding has to happen before `request()`, so that the bound proof goes into the request the
    // peer checks.
    ASSERT_TRUE(attempt->bindLAN(*session));
    Json answer = ask(*attempt->request(), std::nullopt, true);
    EXPECT_EQ(answer["requestProofOk"], true);
    EXPECT_EQ(answer["sas"], attempt->sas());
    EXPECT_TRUE(session->verifyIdentity(answer["featureAccess"]).has_value());
    EXPECT_EQ(outcome(attempt->open(answer["grant"])), "ok");
}

TEST_F(RemotePairingInterop, ATamperedByteInEachFieldFails) {
    const Bytes key = hostKey();
    struct Case {
        std::string field;
        bool bound;
        std::string expected;
    };
    const Case cases[] = {
        {"requestID", false, "invalid"},
        {"room", false, "invalid"},
        {"nonce", false, "invalid"},
        {"recipientKey", false, "invalid"},
        {"hostPublicKey", false, "invalid"},
        {"v", false, "invalid"},
        {"signature", false, "crypto"},
        {"ciphertext", false, "crypto"},
        // Bound: the session proof covers the ciphertext and the signature
        // and is checked first; echoed fields still fail their echo.
        {"lanProof", true, "crypto"},
        {"ciphertext", true, "crypto"},
        {"signature", true, "crypto"},
        {"requestID", true, "invalid"},
    };
    // Each case uses a new session and attempt, because opening a grant wipes the attempt's secret
    // key; the check at the end of the loop confirms that even failed opens do this.
    for (const auto& c : cases) {
        auto session = binding();
        auto attempt = *envelope::Attempt::create(invitation->room(), key);
        if (c.bound) {
            ASSERT_TRUE(attempt->bindLAN(*session));
        }
        Json answer = ask(*attempt->request(), c.field, c.bound);
        EXPECT_EQ(outcome(attempt->open(answer["grant"])), c.expected)
            << c.field << (c.bound ? " bound" : "");
        EXPECT_TRUE(attempt->secretKeyWiped());
    }
}

}  // namespace
}  // namespace slate
