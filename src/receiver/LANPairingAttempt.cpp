/*
 * Runs the receiver's side of one LAN handshake. create checks a host's offer against the stored
 * pairing and, for a route probe, against our route nonce, then fixes both nonces and the token.
 * response sends our proof, and accept checks the host's reply once. Only after that can
 * routeFrame and verifyRoute build and compare route frames. Pairing proofs go through
 * LANPairingWire::proof; route proofs go through routeMAC over fields joined by line feeds, both
 * keyed with the pairing key.
 */
#include "receiver/LANPairingAttempt.h"

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingTime.h"
#include "receiver/LANPairingWire.h"
#include "receiver/LANProofLabels.h"

namespace slate {
namespace {

namespace wire = LANPairingWire;
constexpr auto kDenied = LANPairingError::denied;

// A missing member, a value that is not a string, or a different string all count as unequal.
bool stringEquals(const nlohmann::json& object, std::string_view name, std::string_view expected) {
    auto value = wire::string(wire::member(object, name));
    return value && *value == expected;
}

// Only these three roles may enter a route proof; any other role makes routeFrame refuse.
bool isRole(std::string_view role) {
    return role == "ready" || role == "commit" || role == "committed";
}

}  // namespace

Result<LANPairingAttempt, LANPairingError> LANPairingAttempt::create(
    const nlohmann::json& offer, LANPairedHost host, std::string receiver, std::int64_t now,
    std::optional<std::string> expectedRouteNonce) {
    LANPairingAttempt attempt;

    // The set of members picks the case. Exactly these eight members make a route probe; otherwise
    // the offer must be a plain offer or one carrying the three bootstrap members. Any extra or
    // missing member refuses.
    if (wire::hasExactly(offer, {"type", "v", "host", "name", "os", "nonce", "routeProbeV", "routeNonce"})) {
        // A route probe hands a running remote session to the local network:
        // only while we offer a LAN preference, only with our nonce, and never
        // as the first use of a pairing.
        if (wire::integer(wire::member(offer, "routeProbeV")) != 1) return fail(kDenied);
        auto routeNonce = wire::string(wire::member(offer, "routeNonce"));
        if (!routeNonce || !wire::isCanonical32(*routeNonce)) return fail(kDenied);
        if (!expectedRouteNonce || *expectedRouteNonce != *routeNonce) return fail(kDenied);
        // A non-empty token marks a never-used pairing, so a probe cannot be a first use; a used
        // pairing must also still be within its seven days.
        if (!host.token.empty() || !host.isUsedAndLive(now)) return fail(kDenied);
        attempt.routeNonce_ = std::move(*routeNonce);
    } else if (!wire::hasExactly(offer, {"type", "v", "host", "name", "os", "nonce"}) &&
               !wire::hasExactly(offer, {"type", "v", "host", "name", "os", "nonce", "bootstrapToken",
                                         "bootstrapKey", "bootstrapExpires"})) {
        return fail(kDenied);
    }

    // These checks apply to all three offer shapes, after the route-probe checks above.
    if (!stringEquals(offer, "type", "lanAuthOffer")) return fail(kDenied);
    if (wire::integer(wire::member(offer, "v")) != 1) return fail(kDenied);
    auto offeredHost = wire::uuid(wire::member(offer, "host"));
    if (!offeredHost || *offeredHost != host.id) return fail(kDenied);
    // The host's current name is not compared with the stored one: renaming
    // the computer must not break its pairing.
    if (!wire::name(wire::member(offer, "name"))) return fail(kDenied);
    if (!stringEquals(offer, "os", host.os)) return fail(kDenied);
    // The receiver identifier enters every proof as it stands, so it must already be canonical
    // lower case.
    if (!uuid::isCanonicalLower(receiver)) return fail(kDenied);
    auto nonce = wire::string(wire::member(offer, "nonce"));
    if (!nonce || !wire::isCanonical32(*nonce)) return fail(kDenied);
    if (!host.isLive(now)) return fail(kDenied);
    // A pairing that still holds a token and also has a recorded use passes isLive but still needs
    // its invitation window; failing it reports expired rather than denied.
    if (!host.token.empty() && !lan_pairing_time::inInvitationWindow(host.invitationExpires, now)) {
        return fail(LANPairingError::expired);
    }

    attempt.receiver_ = std::move(receiver);
    attempt.nonce_ = std::move(*nonce);
    // Our nonce is 32 new random bytes per attempt, so the proofs differ even when a host repeats
    // its nonce.
    attempt.clientNonce_ = encoding::base64(crypto::randomBytes(32));
    // The token is copied before host is moved into the attempt; read after the move, host.token
    // would no longer be dependable.
    attempt.token_ = host.token;
    attempt.host_ = std::move(host);
    return attempt;
}

std::string LANPairingAttempt::pairingProof(std::string_view role) const {
    // Only the role differs between our proof and the host's, so one cannot be echoed back as the
    // other.
    return wire::proof(host_.key.view(), role, host_.id, receiver_, nonce_, clientNonce_, token_);
}

nlohmann::json LANPairingAttempt::response() const {
    return {
        {"type", "lanAuthProof"}, {"v", 1},
        {"host", host_.id},       {"receiver", receiver_},
        {"nonce", nonce_},        {"clientNonce", clientNonce_},
        {"token", token_},        {"proof", pairingProof("receiver")},
    };
}

Status<LANPairingError> LANPairingAttempt::accept(const nlohmann::json& message, std::int64_t now) {
    if (consumed_) return fail(kDenied);
    // Marked before any check, so a second call is refused even when the first failed.
    consumed_ = true;

    // Liveness is checked again at acceptance, so a pairing whose window closed during the
    // handshake is refused.
    if (!host_.isLive(now)) return fail(kDenied);
    if (!wire::hasExactly(message,
                          {"type", "v", "host", "receiver", "nonce", "clientNonce", "token", "proof"})) {
        return fail(kDenied);
    }
    if (!stringEquals(message, "type", "lanAuthOK")) return fail(kDenied);
    if (wire::integer(wire::member(message, "v")) != 1) return fail(kDenied);
    // Every echoed field must equal what this attempt holds, which ties the reply to this offer,
    // our nonce and the token.
    if (!stringEquals(message, "host", host_.id) || !stringEquals(message, "receiver", receiver_) ||
        !stringEquals(message, "nonce", nonce_) || !stringEquals(message, "clientNonce", clientNonce_) ||
        !stringEquals(message, "token", token_)) {
        return fail(kDenied);
    }
    auto offered = wire::string(wire::member(message, "proof"));
    // The expected proof is recomputed with role "host" and compared through wire::equal.
    if (!offered || !wire::equal(*offered, pairingProof("host"))) return fail(kDenied);

    // Set only here, after every check has passed; routeFrame refuses until it is set.
    accepted_ = true;
    return {};
}

Result<nlohmann::json, LANPairingError> LANPairingAttempt::routeFrame(std::string_view type,
                                                                      std::string_view role) const {
    // Refuses unless an accepted route probe on a used pairing (empty token) asks for one of the
    // three roles.
    if (!accepted_ || !routeNonce_ || !token_.empty() || !isRole(role)) return fail(kDenied);

    // The label comes first, then the role. For role "commit" the fields are the label, "commit",
    // host id, receiver, route nonce, host nonce, client nonce and the empty token.
    const std::string_view fields[] = {
        kLANPreferenceProofLabel, role, host_.id, receiver_, *routeNonce_, nonce_, clientNonce_, token_};
    std::string text;
    for (auto field : fields) {
        // A line feed goes before every field after the first, so the empty token still adds a
        // final line feed.
        if (!text.empty()) text.push_back('\n');
        text.append(field);
    }
    return nlohmann::json{
        {"type", type},
        {"v", 1},
        {"host", host_.id},
        {"receiver", receiver_},
        {"routeNonce", *routeNonce_},
        {"proof", routeMAC(viewOf(text), host_.key.view())},
    };
}

Status<LANPairingError> LANPairingAttempt::verifyRoute(const nlohmann::json& message, std::string_view type,
                                                       std::string_view role) const {
    // The expected frame is built first, so any refusal from routeFrame is returned before the
    // message is read.
    auto expected = routeFrame(type, role);
    if (!expected) return std::unexpected(expected.error());
    if (!wire::hasExactly(message, {"type", "v", "host", "receiver", "routeNonce", "proof"}))
        return fail(kDenied);
    if (wire::integer(wire::member(message, "v")) != 1) return fail(kDenied);
    // These four fields must equal the frame we would send; v is checked above as an integer.
    for (const char* field : {"type", "host", "receiver", "routeNonce"}) {
        if (!stringEquals(message, field, (*expected)[field].get<std::string>())) return fail(kDenied);
    }
    auto offered = wire::string(wire::member(message, "proof"));
    if (!offered || !wire::equal(*offered, (*expected)["proof"].get<std::string>())) return fail(kDenied);
    return {};
}

std::string LANPairingAttempt::routeMAC(ByteView message, ByteView key) {
    // The key size and crypto readiness are checked before hashing; if either fails, the result is
    // an empty string.
    if (key.size() != 32 || !crypto::ready()) return {};
    auto digest = crypto::hmacSha256(key, message);
    std::string out = encoding::base64(digest);
    // The raw digest is wiped once it has been encoded.
    crypto::wipe(digest);
    return out;
}

}  // namespace slate
