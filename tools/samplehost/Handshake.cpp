/*
 * Runs the host's three-message LAN handshake over length-prefixed JSON frames. performHandshake
 * writes the offer with a fresh random nonce and reads the reply through readHandshakeFrame. It
 * accepts the reply only if its member set is exact and every value matches what the host sent or
 * holds, including a proof recomputed from the pairing key. It then answers with its own proof
 * over the same inputs and returns the receiver id, both nonces and whether an invitation token
 * was bound. Every failure ends the handshake with a one-line message.
 */
#include "Handshake.h"

#include <set>

#include "HostWire.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace samplehost {
namespace {

// The receiver gives a connection ten seconds to authenticate.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

std::string describe(const IoError& error, const std::string& waitingFor) {
    // Closed and timeout errors get fixed wording; failed leaves the switch and uses the error's
    // own text, giving "<text> while waiting for lanAuthProof".
    switch (error.kind) {
        case IoError::Kind::closed:
            return "receiver closed the connection before " + waitingFor + " (offer refused?)";
        case IoError::Kind::timeout:
            return "timed out waiting for " + waitingFor;
        case IoError::Kind::failed:
            break;
    }
    return error.text + " while waiting for " + waitingFor;
}

bool isIntegerOne(const nlohmann::json& value) {
    // Accepts only a JSON integer equal to 1; 1.0 or the string "1" fail.
    return value.is_number_integer() && value.get<std::int64_t>() == 1;
}

// Returns a pointer into `object`, valid only while it lives; null when the member is missing or
// is not a string.
const std::string* stringMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

}  // namespace

std::expected<nlohmann::json, std::string> readHandshakeFrame(Connection& connection, SteadyTime deadline,
                                                              const std::string& waitingFor) {
    // A frame is a 4-byte big-endian body length followed by the body; both reads share one
    // deadline, so time spent on the header counts against the body.
    auto header = connection.readExact(4, deadline);
    if (!header) return std::unexpected(describe(header.error(), waitingFor));
    const std::uint32_t length = slate::readBE32(header->data());
    // Checked before the body is read, so a bad header never causes a large read; e.g. header
    // bytes 00 00 01 2C give a 300-byte body.
    if (length == 0 || length > kHandshakeMaxBody) {
        return std::unexpected("bad handshake frame length " + std::to_string(length) + " for " + waitingFor);
    }
    auto body = connection.readExact(length, deadline);
    if (!body) return std::unexpected(describe(body.error(), waitingFor));
    auto object = parseObject(*body);
    if (!object) return std::unexpected(waitingFor + " is not a JSON object");
    return *object;
}

std::expected<HandshakeResult, std::string> performHandshake(Connection& connection, const Identity& identity,
                                                             const std::optional<std::string>& routeNonce) {
    // Bounds the wait for the proof; the two writes rely on writeAll's own stall limit instead.
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    HandshakeResult result;

    // 32 random bytes in base64 (44 characters); the receiver must echo it, and it feeds both
    // proofs.
    const std::string nonce = slate::encoding::base64(slate::crypto::randomBytes(32));
    nlohmann::json offer = {
        {"type", "lanAuthOffer"}, {"v", 1},         {"host", identity.host}, {"name", identity.name},
        {"os", identity.os},      {"nonce", nonce},
    };
    if (routeNonce) {
        offer["routeProbeV"] = 1;
        offer["routeNonce"] = *routeNonce;
    }
    if (auto sent = connection.writeAll(frameJSON(offer)); !sent) {
        return std::unexpected("cannot send lanAuthOffer: " + sent.error().text);
    }
    ++result.framesSent;

    auto proof = readHandshakeFrame(connection, deadline, "lanAuthProof");
    if (!proof) return std::unexpected(proof.error());

    std::set<std::string> names;
    for (const auto& [name, value] : proof->items()) names.insert(name);
    const std::set<std::string> expected = {"type",  "v",           "host",  "receiver",
                                            "nonce", "clientNonce", "token", "proof"};
    // Exact set equality: any missing or extra member rejects the proof, and because "v" is then
    // present, at("v") below cannot throw.
    if (names != expected) return std::unexpected("lanAuthProof has the wrong members");

    const auto* type = stringMember(*proof, "type");
    const auto* host = stringMember(*proof, "host");
    const auto* receiver = stringMember(*proof, "receiver");
    const auto* echoedNonce = stringMember(*proof, "nonce");
    const auto* clientNonce = stringMember(*proof, "clientNonce");
    const auto* token = stringMember(*proof, "token");
    const auto* receiverProof = stringMember(*proof, "proof");
    if (!type || *type != "lanAuthProof") return std::unexpected("expected lanAuthProof");
    if (!isIntegerOne(proof->at("v"))) return std::unexpected("lanAuthProof has a \"v\" other than 1");
    if (!host || *host != identity.host) return std::unexpected("lanAuthProof names another host");
    if (!receiver || !slate::uuid::isCanonicalLower(*receiver)) {
        return std::unexpected("lanAuthProof has no valid receiver id");
    }
    if (!echoedNonce || *echoedNonce != nonce) return std::unexpected("lanAuthProof does not echo our nonce");
    if (!clientNonce || !isCanonical32(*clientNonce))
        return std::unexpected("lanAuthProof has a bad clientNonce");
    // The receiver binds the invitation token on first use and the empty
    // string once the pairing has been used.
    if (!token || (!token->empty() && (identity.token.empty() || *token != identity.token))) {
        // Example: with no invitation stored (empty identity.token), a proof naming any non-empty
        // token ends here, while an empty token passes.
        return std::unexpected("lanAuthProof binds an unknown invitation token");
    }
    // Recomputed with the role label "receiver"; the host's own proof in lanAuthOK uses the same
    // inputs with "host".
    const std::string expectedProof =
        pairingProof(identity.key.view(), "receiver", identity.host, *receiver, nonce, *clientNonce, *token);
    if (!receiverProof || !sameProof(*receiverProof, expectedProof)) {
        return std::unexpected("receiver proof does not verify (different pairing key?)");
    }

    // Every value echoed here was checked above; token may be the empty string.
    const nlohmann::json accept = {
        {"type", "lanAuthOK"},
        {"v", 1},
        {"host", identity.host},
        {"receiver", *receiver},
        {"nonce", nonce},
        {"clientNonce", *clientNonce},
        {"token", *token},
        {"proof",
         pairingProof(identity.key.view(), "host", identity.host, *receiver, nonce, *clientNonce, *token)},
    };
    if (auto sent = connection.writeAll(frameJSON(accept)); !sent) {
        return std::unexpected("cannot send lanAuthOK: " + sent.error().text);
    }
    ++result.framesSent;

    result.receiver = *receiver;
    // token is non-null here, because the token check above returned on a missing token.
    result.usedInvitation = !token->empty();
    result.hostNonce = nonce;
    result.clientNonce = *clientNonce;
    return result;
}

}  // namespace samplehost
