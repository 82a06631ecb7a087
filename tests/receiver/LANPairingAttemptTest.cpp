/*
 * Tests LANPairingAttempt, the receiver's half of the LAN pairing handshake. create() checks a
 * host's lanAuthOffer against the stored pairing record and the clock and, if it passes, builds
 * the lanAuthProof reply with a fresh client nonce; accept() then checks the host's lanAuthOK
 * exactly once; after acceptance, routeFrame() and verifyRoute() sign and check the
 * route-preference frames of a route probe. Every message is passed through read(), the strict
 * parser the handshake driver uses, and a separate Python implementation of the host side checks
 * that both sides compute the same HMAC proofs. The remaining tests walk the refusal cases, which
 * surface as denied except one expired case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LANPairingTestSupport.h"
#include "receiver/LANPairingAttempt.h"
#include "receiver/LANPairingWire.h"

namespace slate {
namespace {

namespace wire = LANPairingWire;
using test::kInt64Max;
using test::kInt64Min;
using Json = nlohmann::json;

// Lower-case UUID text; OfferChecks shows an upper-case host id is refused, so these must stay
// lower case.
const std::string kHost = "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11";
const std::string kReceiver = "7d1e2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
// One minute before the invitation code expires, inside the 300000 ms window that
// PairingWindowAtTheOffer probes.
constexpr std::int64_t kNow = test::kCodeExpiry - 60'000;

// The host program's side of the exchange in Python's standard library: it
// checks our proof and computes its own proofs with the same labels.
constexpr const char* kPythonHost = R"PY(
import base64, hashlib, hmac, json, sys
PAIRING_LABEL = b"slate.lan.pair.proof.v1"
PREFERENCE_LABEL = b"slate.lan.preferred.mac.v1"
c = json.load(sys.stdin)
key = bytes.fromhex(c["key"])

def mac(label, fields):
    message = b"\n".join([label] + [f.encode("utf-8") for f in fields])
    return base64.b64encode(hmac.new(key, message, hashlib.sha256).digest()).decode("ascii")

fields = [c["host"], c["receiver"], c["nonce"], c["clientNonce"], c["token"]]
out = {
    "receiverProofValid": hmac.compare_digest(mac(PAIRING_LABEL, ["receiver"] + fields), c["receiverProof"]),
    "hostProof": mac(PAIRING_LABEL, ["host"] + fields),
}
if c.get("routeNonce"):
    route = [c["host"], c["receiver"], c["routeNonce"], c["nonce"], c["clientNonce"], c["token"]]
    out["route"] = {role: mac(PREFERENCE_LABEL, [role] + route) for role in ("ready", "commit", "committed")}
print(json.dumps(out))
)PY";

// A minimal valid offer; OfferChecks changes one member at a time from here.
Json offerFor(const std::string& nonce) {
    return {{"type", "lanAuthOffer"}, {"v", 1},        {"host", kHost},
            {"name", "Studio Mac"},   {"os", "macos"}, {"nonce", nonce}};
}

// Reads a message the way the handshake driver does: through the strict reader.
Json read(const Json& message) {
    // A parse failure is flagged here and yields an empty object, so the check under test refuses
    // it rather than the test crashing.
    auto object = wire::object(viewOf(message.dump()), wire::kMessageLimit);
    EXPECT_TRUE(object) << message.dump();
    return object ? *object : Json::object();
}

// Echoes every field of the attempt as the host would; only the proof is supplied, so each
// AcceptChecks case can alter one member.
Json okFor(const LANPairingAttempt& attempt, const std::string& proof) {
    return {{"type", "lanAuthOK"},       {"v", 1},
            {"host", attempt.host().id}, {"receiver", attempt.receiver()},
            {"nonce", attempt.nonce()},  {"clientNonce", attempt.clientNonce()},
            {"token", attempt.token()},  {"proof", proof}};
}

// Computes the proof with the pairing key through the same wire::proof the attempt uses; role
// "receiver" gives the attempt's own proof, used to show a reflected proof is refused.
std::string hostProof(const LANPairingAttempt& a, std::string_view role = "host") {
    return wire::proof(a.host().key.view(), role, a.host().id, a.receiver(), a.nonce(), a.clientNonce(),
                       a.token());
}

// An invitation record not yet used, live until the given expiry.
LANPairedHost invitation(std::int64_t expires = test::kCodeExpiry) {
    return test::invitationRecord(kHost, expires);
}
// A used record whose last use defaults to one second before kNow.
LANPairedHost used(std::int64_t lastUse = kNow - 1000) {
    return test::usedRecord(kHost, lastUse);
}

TEST(LANPairingAttempt, FullExchangeWithAnIndependentHost) {
    struct Case {
        const char* why;
        LANPairedHost record;
        bool routeProbe;
    };
    const Case cases[] = {
        {"first use of an invitation", invitation(), false},
        {"used pairing", used(), false},
        {"route probe", used(), true},
    };
    for (const auto& c : cases) {
        const std::string nonce = test::nonceText();
        const std::string routeNonce = test::nonceText();
        Json offer = offerFor(nonce);
        if (c.routeProbe) {
            offer["routeProbeV"] = 1;
            offer["routeNonce"] = routeNonce;
        }
        // The last argument is the route nonce the receiver expects; it is passed only for the
        // probe case, so the others stay plain pairings.
        auto attempt = LANPairingAttempt::create(read(offer), c.record, kReceiver, kNow,
                                                 c.routeProbe ? std::optional(routeNonce) : std::nullopt);
        ASSERT_TRUE(attempt) << c.why;
        EXPECT_TRUE(wire::isCanonical32(attempt->clientNonce())) << c.why;
        EXPECT_EQ(attempt->token(), c.record.token) << c.why;

        // Calling response() twice gives the same message, so it draws no new nonce and changes no
        // state.
        const Json proofMessage = attempt->response();
        EXPECT_EQ(proofMessage, attempt->response()) << "response() changes nothing";
        EXPECT_TRUE(wire::hasExactly(
            proofMessage, {"type", "v", "host", "receiver", "nonce", "clientNonce", "token", "proof"}));
        EXPECT_EQ(proofMessage["type"], "lanAuthProof");
        EXPECT_EQ(proofMessage["v"], 1);
        EXPECT_EQ(proofMessage["host"], kHost);
        EXPECT_EQ(proofMessage["receiver"], kReceiver);
        EXPECT_EQ(proofMessage["nonce"], nonce);
        EXPECT_EQ(proofMessage["clientNonce"], attempt->clientNonce());
        EXPECT_EQ(proofMessage["token"], c.record.token);

        // The host reads our answer off the wire and computes its own proofs.
        const Json answer = read(proofMessage);
        // The host sees only what the wire carries, plus the pairing key in hex and, for a probe,
        // the route nonce.
        Json hostInput = {{"key", encoding::hex(c.record.key.view())},
                          {"host", answer["host"]},
                          {"receiver", answer["receiver"]},
                          {"nonce", answer["nonce"]},
                          {"clientNonce", answer["clientNonce"]},
                          {"token", answer["token"]},
                          {"receiverProof", answer["proof"]}};
        if (c.routeProbe) hostInput["routeNonce"] = routeNonce;
        const Json host = test::runPythonJSON(kPythonHost, hostInput);
        ASSERT_TRUE(host.is_object()) << c.why;
        // The Python side recomputes the receiver proof as HMAC-SHA256 over the label and
        // newline-joined fields and compares in constant time, so true means both sides agree on
        // label, field order and encoding.
        EXPECT_TRUE(host["receiverProofValid"].get<bool>()) << c.why;

        ASSERT_TRUE(attempt->accept(read(okFor(*attempt, host["hostProof"].get<std::string>())), kNow))
            << c.why;
        EXPECT_TRUE(attempt->accepted());
        if (!c.routeProbe) {
            // Without a route probe there is no route nonce, so routeFrame refuses even after
            // acceptance.
            EXPECT_EQ(attempt->routeFrame("lanRouteAvailable", "ready"), fail(LANPairingError::denied));
            continue;
        }

        auto available = attempt->routeFrame("lanRouteAvailable", "ready");
        ASSERT_TRUE(available) << c.why;
        // The ready frame must match the Python host's MAC under the preference label exactly.
        EXPECT_EQ(*available, (Json{{"type", "lanRouteAvailable"},
                                    {"v", 1},
                                    {"host", kHost},
                                    {"receiver", kReceiver},
                                    {"routeNonce", routeNonce},
                                    {"proof", host["route"]["ready"]}}));
        // The commit frame is the ready frame with type and proof replaced, as the host would send
        // it.
        Json commit = *available;
        commit["type"] = "lanRouteCommit";
        commit["proof"] = host["route"]["commit"];
        EXPECT_TRUE(attempt->verifyRoute(read(commit), "lanRouteCommit", "commit"));
        auto committed = attempt->routeFrame("lanRouteCommitted", "committed");
        ASSERT_TRUE(committed);
        EXPECT_EQ((*committed)["proof"], host["route"]["committed"]);
    }
}

TEST(LANPairingAttempt, OfferChecks) {
    const std::string nonce = test::nonceText();
    struct Case {
        const char* why;
        std::function<void(Json&)> change;
        bool accepted;
    };
    // The offer must carry exactly the expected members: the three bootstrap members only
    // together, and the two route probe members never alone. v must be the integer 1, host must
    // match the record exactly, name must pass the name rule, os must match the pairing, and nonce
    // must be canonical padded base64 of 32 bytes.
    const Case cases[] = {
        {"ordinary offer", [](Json&) {}, true},
        {"another name that passes the name rule", [](Json& o) { o["name"] = "Office PC"; }, true},
        {"cable bootstrap members",
         [](Json& o) {
             o["bootstrapToken"] = "t";
             o["bootstrapKey"] = "k";
             o["bootstrapExpires"] = 1;
         },
         true},
        {"only two bootstrap members",
         [](Json& o) {
             o["bootstrapToken"] = "t";
             o["bootstrapKey"] = "k";
         },
         false},
        {"extra member", [](Json& o) { o["extra"] = 1; }, false},
        {"nonce missing", [](Json& o) { o.erase("nonce"); }, false},
        {"only routeProbeV", [](Json& o) { o["routeProbeV"] = 1; }, false},
        {"only routeNonce", [](Json& o) { o["routeNonce"] = test::nonceText(); }, false},
        {"type lanAuthOK", [](Json& o) { o["type"] = "lanAuthOK"; }, false},
        {"v 1.0", [](Json& o) { o["v"] = 1.0; }, false},
        {"v true", [](Json& o) { o["v"] = true; }, false},
        {"v 2", [](Json& o) { o["v"] = 2; }, false},
        {"v beyond int64", [](Json& o) { o["v"] = std::uint64_t(1) << 63; }, false},
        {"another host", [](Json& o) { o["host"] = "1f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11"; }, false},
        {"host in upper case", [](Json& o) { o["host"] = "0F5C6B0E-9B7A-4F58-9A51-2F0C4B0B7A11"; }, false},
        {"name with a zero-width space", [](Json& o) { o["name"] = "Studio\u200bMac"; }, false},
        {"empty name", [](Json& o) { o["name"] = ""; }, false},
        {"os windows for a macos pairing", [](Json& o) { o["os"] = "windows"; }, false},
        {"nonce of 31 bytes", [](Json& o) { o["nonce"] = encoding::base64(Bytes(31, 1)); }, false},
        {"nonce without padding", [&](Json& o) { o["nonce"] = nonce.substr(0, 43); }, false},
        {"nonce as a number", [](Json& o) { o["nonce"] = 5; }, false},
    };
    for (const auto& c : cases) {
        Json offer = offerFor(nonce);
        c.change(offer);
        auto attempt = LANPairingAttempt::create(read(offer), invitation(), kReceiver, kNow, std::nullopt);
        // Every refused offer is reported as denied, never as a distinct reason.
        EXPECT_EQ(attempt.has_value(), c.accepted) << c.why;
        if (!attempt) {
            EXPECT_EQ(attempt.error(), LANPairingError::denied) << c.why;
        }
    }

    // The receiver id must also be canonical lower-case UUID text; upper case, empty and arbitrary
    // text are all denied.
    for (const char* receiver : {"7D1E2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B", "", "receiver"}) {
        EXPECT_EQ(
            LANPairingAttempt::create(read(offerFor(nonce)), invitation(), receiver, kNow, std::nullopt),
            fail(LANPairingError::denied))
            << receiver;
    }
}

TEST(LANPairingAttempt, RouteProbeChecks) {
    const std::string routeNonce = test::nonceText();
    std::string otherNonce = routeNonce;
    // Changes one inner character, so the nonce stays canonical base64 but no longer matches.
    otherNonce[10] = otherNonce[10] == 'A' ? 'B' : 'A';
    LANPairedHost usedWithToken = used();
    usedWithToken.token = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

    struct Case {
        const char* why;
        Json routeProbeV;
        std::string offered;
        std::optional<std::string> expected;
        LANPairedHost record;
        bool accepted;
    };
    // A probe passes only with routeProbeV the integer 1, a canonical route nonce equal to the one
    // the receiver expects, and a used pairing that holds no token and was used less than a week
    // ago: kNow - kWeekMs + 1 is in, kNow - kWeekMs is out.
    const Case cases[] = {
        {"matching probe on a used pairing", 1, routeNonce, routeNonce, used(), true},
        {"no LAN preference offered", 1, routeNonce, std::nullopt, used(), false},
        {"nonce differs in one character", 1, otherNonce, routeNonce, used(), false},
        {"routeProbeV 2", 2, routeNonce, routeNonce, used(), false},
        {"routeProbeV as a string", "1", routeNonce, routeNonce, used(), false},
        {"non-canonical nonce", 1, routeNonce.substr(0, 43), routeNonce.substr(0, 43), used(), false},
        {"never-used pairing", 1, routeNonce, routeNonce, invitation(), false},
        {"used pairing still holding a token", 1, routeNonce, routeNonce, usedWithToken, false},
        {"used 604799999 ms ago", 1, routeNonce, routeNonce, used(kNow - test::kWeekMs + 1), true},
        {"used a week ago", 1, routeNonce, routeNonce, used(kNow - test::kWeekMs), false},
    };
    for (const auto& c : cases) {
        Json offer = offerFor(test::nonceText());
        offer["routeProbeV"] = c.routeProbeV;
        offer["routeNonce"] = c.offered;
        auto attempt = LANPairingAttempt::create(read(offer), c.record, kReceiver, kNow, c.expected);
        EXPECT_EQ(attempt.has_value(), c.accepted) << c.why;
        if (attempt) {
            EXPECT_EQ(attempt->routeNonce(), c.offered) << c.why;
        } else {
            EXPECT_EQ(attempt.error(), LANPairingError::denied) << c.why;
        }
    }
    // An ordinary offer made while a preference is offered is no route probe.
    auto ordinary =
        LANPairingAttempt::create(read(offerFor(test::nonceText())), used(), kReceiver, kNow, routeNonce);
    ASSERT_TRUE(ordinary);
    EXPECT_FALSE(ordinary->routeNonce());
}

// The pairing's window at the offer, including stored values and clocks at
// the ends of the 64-bit range (this suite runs under UBSan).
TEST(LANPairingAttempt, PairingWindowAtTheOffer) {
    // A used record still holding a token whose invitation ended 500000 ms before kNow; the one
    // case refused as expired instead of denied.
    LANPairedHost oddRecord = used(kNow - 1000);  // used, yet still holding its invitation token
    oddRecord.token = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    oddRecord.invitationExpires = kNow - 500'000;

    struct Case {
        const char* why;
        LANPairedHost record;
        std::int64_t now;
        std::optional<LANPairingError> error;
    };
    // An invitation is live from expiry - 300000 up to, not including, expiry. Extreme int64
    // values must be judged without overflow: an int64-max expiry is refused at kNow but accepted
    // at int64 max - 300000, and a record used at int64 max is live when now is int64 max, while
    // one used at 1 or int64 min is past its week.
    const Case cases[] = {
        {"invitation 1 ms before expiry", invitation(), test::kCodeExpiry - 1, std::nullopt},
        {"invitation at expiry", invitation(), test::kCodeExpiry, LANPairingError::denied},
        {"invitation at expiry - 300000", invitation(), test::kCodeExpiry - 300'000, std::nullopt},
        {"invitation at expiry - 300001", invitation(), test::kCodeExpiry - 300'001, LANPairingError::denied},
        {"invitation expiring at int64 min", invitation(kInt64Min), kNow, LANPairingError::denied},
        {"invitation expiring at int64 min, now int64 min", invitation(kInt64Min), kInt64Min,
         LANPairingError::denied},
        {"invitation expiring at int64 max", invitation(kInt64Max), kNow, LANPairingError::denied},
        {"invitation expiring at int64 max, now inside", invitation(kInt64Max), kInt64Max - 300'000,
         std::nullopt},
        {"invitation, now int64 max", invitation(), kInt64Max, LANPairingError::denied},
        {"used at int64 min, now int64 max", used(kInt64Min), kInt64Max, LANPairingError::denied},
        {"used at int64 max, now int64 max", used(kInt64Max), kInt64Max, std::nullopt},
        {"used at 1, now int64 max", used(1), kInt64Max, LANPairingError::denied},
        {"used, now int64 min", used(), kInt64Min, LANPairingError::denied},
        {"used record holding a token outside its invitation window", oddRecord, kNow,
         LANPairingError::expired},
    };
    for (const auto& c : cases) {
        auto attempt = LANPairingAttempt::create(read(offerFor(test::nonceText())), c.record, kReceiver,
                                                 c.now, std::nullopt);
        if (c.error) {
            EXPECT_EQ(attempt, fail(*c.error)) << c.why;
        } else {
            EXPECT_TRUE(attempt) << c.why;
        }
    }
}

TEST(LANPairingAttempt, AcceptChecks) {
    struct Case {
        const char* why;
        std::function<void(Json&, const LANPairingAttempt&)> change;
        bool accepted;
    };
    // The lanAuthOK must echo every field of the attempt, carry exactly its members with integer v
    // 1 and type lanAuthOK, and hold the host-role proof under the pairing key in canonical form.
    const Case cases[] = {
        {"the host's proof", [](Json&, const LANPairingAttempt&) {}, true},
        {"our own proof sent back",
         [](Json& m, const LANPairingAttempt& a) { m["proof"] = hostProof(a, "receiver"); }, false},
        {"proof under another key",
         [](Json& m, const LANPairingAttempt& a) {
             m["proof"] = wire::proof(Bytes(32, 1), "host", a.host().id, a.receiver(), a.nonce(),
                                      a.clientNonce(), a.token());
         },
         false},
        {"proof without padding",
         [](Json& m, const LANPairingAttempt&) { m["proof"] = m["proof"].get<std::string>().substr(0, 43); },
         false},
        {"proof as a number", [](Json& m, const LANPairingAttempt&) { m["proof"] = 1; }, false},
        {"v 1.0", [](Json& m, const LANPairingAttempt&) { m["v"] = 1.0; }, false},
        {"v true", [](Json& m, const LANPairingAttempt&) { m["v"] = true; }, false},
        {"type lanAuthProof", [](Json& m, const LANPairingAttempt&) { m["type"] = "lanAuthProof"; }, false},
        {"extra member", [](Json& m, const LANPairingAttempt&) { m["extra"] = ""; }, false},
        {"token missing", [](Json& m, const LANPairingAttempt&) { m.erase("token"); }, false},
        {"another token", [](Json& m, const LANPairingAttempt&) { m["token"] = ""; }, false},
        {"another nonce", [](Json& m, const LANPairingAttempt&) { m["nonce"] = test::nonceText(); }, false},
        {"another clientNonce",
         [](Json& m, const LANPairingAttempt&) { m["clientNonce"] = test::nonceText(); }, false},
        {"another receiver",
         [](Json& m, const LANPairingAttempt&) { m["receiver"] = "8d1e2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"; },
         false},
        {"host as a number", [](Json& m, const LANPairingAttempt&) { m["host"] = 1; }, false},
    };
    for (const auto& c : cases) {
        auto attempt = LANPairingAttempt::create(read(offerFor(test::nonceText())), invitation(), kReceiver,
                                                 kNow, std::nullopt);
        ASSERT_TRUE(attempt);
        Json message = okFor(*attempt, hostProof(*attempt));
        c.change(message, *attempt);
        auto result = attempt->accept(read(message), kNow);
        EXPECT_EQ(result.has_value(), c.accepted) << c.why;
        if (!result) {
            EXPECT_EQ(result.error(), LANPairingError::denied) << c.why;
        }
        // consumed() turns true after any accept call, successful or not, so an attempt never gets
        // a second try.
        EXPECT_TRUE(attempt->consumed()) << c.why;
        EXPECT_EQ(attempt->accepted(), c.accepted) << c.why;
    }
}

TEST(LANPairingAttempt, AcceptIsSingleUseAndNeedsALivePairing) {
    auto attempt = LANPairingAttempt::create(read(offerFor(test::nonceText())), invitation(), kReceiver, kNow,
                                             std::nullopt);
    ASSERT_TRUE(attempt);
    Json wrongToken = okFor(*attempt, hostProof(*attempt));
    wrongToken["token"] = "";
    // A failed accept uses up the attempt: the correct message after it is refused as well.
    EXPECT_EQ(attempt->accept(read(wrongToken), kNow), fail(LANPairingError::denied));
    // The right message on the same attempt is refused too: no retries.
    EXPECT_EQ(attempt->accept(read(okFor(*attempt, hostProof(*attempt))), kNow),
              fail(LANPairingError::denied));
    EXPECT_FALSE(attempt->accepted());

    auto accepted = LANPairingAttempt::create(read(offerFor(test::nonceText())), invitation(), kReceiver,
                                              kNow, std::nullopt);
    ASSERT_TRUE(accepted);
    const Json ok = read(okFor(*accepted, hostProof(*accepted)));
    ASSERT_TRUE(accepted->accept(ok, kNow));
    // A second accept of an already accepted attempt is refused too, while accepted() stays true.
    EXPECT_EQ(accepted->accept(ok, kNow), fail(LANPairingError::denied));
    EXPECT_TRUE(accepted->accepted());

    // The invitation ran out between the offer and the acceptance.
    auto late = LANPairingAttempt::create(read(offerFor(test::nonceText())), invitation(), kReceiver, kNow,
                                          std::nullopt);
    ASSERT_TRUE(late);
    // accept checks the pairing window again at its own time: at kCodeExpiry the invitation is
    // over even though it was live at the offer.
    EXPECT_EQ(late->accept(read(okFor(*late, hostProof(*late))), test::kCodeExpiry), fail(LANPairingError::denied));

    // Every attempt has its own client nonce.
    EXPECT_NE(attempt->clientNonce(), accepted->clientNonce());
}

TEST(LANPairingAttempt, RouteFrames) {
    const std::string routeNonce = test::nonceText();
    Json offer = offerFor(test::nonceText());
    offer["routeProbeV"] = 1;
    offer["routeNonce"] = routeNonce;
    auto attempt = LANPairingAttempt::create(read(offer), used(), kReceiver, kNow, routeNonce);
    ASSERT_TRUE(attempt);
    // routeFrame needs an accepted probe; before accept it is refused.
    EXPECT_EQ(attempt->routeFrame("lanRouteAvailable", "ready"), fail(LANPairingError::denied))
        << "before accept";
    ASSERT_TRUE(attempt->accept(read(okFor(*attempt, hostProof(*attempt))), kNow));
    // Roles shown to work are ready, commit and committed; "available" is refused even after
    // acceptance.
    EXPECT_EQ(attempt->routeFrame("lanRouteAvailable", "available"), fail(LANPairingError::denied));

    auto expectedCommit = attempt->routeFrame("lanRouteCommit", "commit");
    auto readyFrame = attempt->routeFrame("lanRouteCommit", "ready");
    ASSERT_TRUE(expectedCommit && readyFrame);
    EXPECT_TRUE(wire::hasExactly(*expectedCommit, {"type", "v", "host", "receiver", "routeNonce", "proof"}));
    // The proof depends on the role: the same type with the ready role gives a different proof.
    EXPECT_NE((*expectedCommit)["proof"], (*readyFrame)["proof"]);

    struct Case {
        const char* why;
        std::function<void(Json&)> change;
        bool accepted;
    };
    // verifyRoute compares the frame with the commit frame the attempt would build: type, exact
    // members, integer v 1, route nonce, host, receiver and the proof for the role must all match.
    const Case cases[] = {
        {"the commit frame", [](Json&) {}, true},
        {"carrying the ready proof", [&](Json& f) { f["proof"] = (*readyFrame)["proof"]; }, false},
        {"type lanRouteCommitted", [](Json& f) { f["type"] = "lanRouteCommitted"; }, false},
        {"v true", [](Json& f) { f["v"] = true; }, false},
        {"v 1.0", [](Json& f) { f["v"] = 1.0; }, false},
        {"extra member", [](Json& f) { f["extra"] = 1; }, false},
        {"routeNonce missing", [](Json& f) { f.erase("routeNonce"); }, false},
        {"another routeNonce", [](Json& f) { f["routeNonce"] = test::nonceText(); }, false},
        {"another host", [](Json& f) { f["host"] = "1f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11"; }, false},
        {"another receiver", [](Json& f) { f["receiver"] = "8d1e2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"; }, false},
    };
    for (const auto& c : cases) {
        Json frame = *expectedCommit;
        c.change(frame);
        auto result = attempt->verifyRoute(read(frame), "lanRouteCommit", "commit");
        EXPECT_EQ(result.has_value(), c.accepted) << c.why;
        if (!result) {
            EXPECT_EQ(result.error(), LANPairingError::denied) << c.why;
        }
    }
    // Verification also refuses an impossible role.
    EXPECT_EQ(attempt->verifyRoute(read(*expectedCommit), "lanRouteCommit", "available"),
              fail(LANPairingError::denied));
}

// routeMAC gives an empty string unless the key is exactly 32 bytes; with 32 it yields canonical
// base64 of 32 bytes.
TEST(LANPairingAttempt, RouteMACNeedsA32ByteKey) {
    EXPECT_EQ(LANPairingAttempt::routeMAC(viewOf("x"), Bytes(31, 1)), "");
    EXPECT_EQ(LANPairingAttempt::routeMAC(viewOf("x"), Bytes(33, 1)), "");
    EXPECT_TRUE(wire::isCanonical32(LANPairingAttempt::routeMAC(viewOf("x"), Bytes(32, 1))));
}

}  // namespace
}  // namespace slate
