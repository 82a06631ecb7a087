/*
 * Answers a receiver's offer of the local route while a remote session runs. LinkSession passes
 * each "hello" to offered, asks nextDue when to wake, and calls answer once that time has come.
 * answer runs probeAndCommit, which dials the receiver directly, does a route-probe handshake,
 * verifies lanRouteAvailable, sends lanRouteCommit and verifies lanRouteCommitted. A failed dial
 * keeps the offer pending and retries it a second later; any other failure drops it. The set of
 * tried nonces means each nonce is probed at most once.
 */
#include "LANPreference.h"

#include <iostream>
#include <set>

#include "Connection.h"
#include "Handshake.h"
#include "HostWire.h"

namespace samplehost {
namespace {

// Limits for the dial, for both route replies together, and the gap between redials while the
// receiver cannot be reached.
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kRouteTimeout = std::chrono::seconds(10);
constexpr auto kRedialInterval = std::chrono::seconds(1);

std::expected<void, std::string> checkRouteFrame(const nlohmann::json& frame, const std::string& type,
                                                 const std::string& expectedProof, const std::string& host,
                                                 const std::string& receiver, const std::string& routeNonce) {
    // Members are compared as a whole set, so a missing or an extra member fails here, before any
    // at() below could throw.
    std::set<std::string> names;
    for (const auto& [name, value] : frame.items()) names.insert(name);
    if (names != std::set<std::string>{"type", "v", "host", "receiver", "routeNonce", "proof"})
        return std::unexpected(type + " has the wrong members");
    const auto& v = frame.at("v");
    if (!v.is_number_integer() || v.get<std::int64_t>() != 1)
        return std::unexpected(type + " has a \"v\" other than 1");
    // Each of these must be a string equal to what this probe expects, so a reply naming another
    // host, receiver or route nonce is refused.
    for (const auto& [name, want] : {std::pair<const char*, const std::string&>{"type", type},
                                     {"host", host},
                                     {"receiver", receiver},
                                     {"routeNonce", routeNonce}}) {
        const auto& value = frame.at(name);
        if (!value.is_string() || value.get<std::string>() != want)
            return std::unexpected(type + " has an unexpected \"" + name + "\"");
    }
    // The caller computes the expected proof for the role this frame plays; sameProof also refuses
    // a proof that is not canonical 32-byte base64.
    const auto& proof = frame.at("proof");
    if (!proof.is_string() || !sameProof(proof.get<std::string>(), expectedProof))
        return std::unexpected(type + " proof does not verify");
    return {};
}

}  // namespace

void LANPreferenceHandoff::offered(const nlohmann::json& hello) {
    // After a hand-off, every later hello is ignored.
    if (handedOver_) return;
    const auto version = hello.find("lanPreferenceV");
    const auto nonce = hello.find("lanPreferenceNonce");
    if (version == hello.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
        nonce == hello.end() || !nonce->is_string() || !isCanonical32(nonce->get<std::string>())) {
        return;
    }
    // A nonce already taken, whether committed or refused, is not probed again, even though each
    // later hello repeats it. A new nonce replaces any pending one.
    if (!tried_.insert(nonce->get<std::string>()).second) return;
    pending_ = nonce->get<std::string>();
    due_ = std::chrono::steady_clock::now();
}

bool LANPreferenceHandoff::answer() {
    // Nothing pending: true only after a hand-off. Otherwise nothing is to be done.
    if (!pending_) return handedOver_;
    const std::string nonce = *pending_;
    if (auto committed = probeAndCommit(nonce); !committed) {
        // The first unreachable report is printed, later ones are not. The nonce stays pending and
        // becomes due again a second from now.
        if (committed.error().unreachable) {
            if (!reportedUnreachable_) {
                std::cout << "lan preference offered; the receiver is not reachable on the LAN yet: "
                          << committed.error().text << std::endl;
                reportedUnreachable_ = true;
            }
            due_ = std::chrono::steady_clock::now() + kRedialInterval;
            return false;
        }
        // A refusal drops the offer for good; the nonce is already in tried_.
        pending_.reset();
        std::cout << "lan preference probe refused: " << committed.error().text << std::endl;
        return false;
    }
    pending_.reset();
    // With hold the route is committed but handedOver_ stays false, so the remote session goes on
    // and later offers can still be probed.
    if (hold_) {
        std::cout << "lan preference committed; holding the remote session" << std::endl;
        return false;
    }
    std::cout << "lan preference committed; moving to the LAN" << std::endl;
    handedOver_ = true;
    return true;
}

std::expected<void, LANPreferenceHandoff::ProbeFailure> LANPreferenceHandoff::probeAndCommit(
    const std::string& nonce) {
    const auto refused = [](std::string text) {
        return std::unexpected(ProbeFailure{false, std::move(text)});
    };
    // Only a failed dial counts as unreachable; every failure after the connection is made is a
    // refusal.
    auto connection = Connection::dial(receiver_, kDialTimeout);
    if (!connection) return std::unexpected(ProbeFailure{true, connection.error()});
    std::cout << "lan preference offered; probing " << receiver_.host << ":" << receiver_.port << std::endl;
    // Passing the offered nonce makes this handshake a route probe rather than an ordinary offer.
    auto handshake = performHandshake(*connection, identity_, nonce);
    if (!handshake) return refused(handshake.error());
    // A route probe is never a first use: the token is the empty string.
    const std::string token;
    // The three roles share every input but the role, so each step's proof is bound to this
    // receiver, this route nonce and both handshake nonces.
    const auto proof = [&](const char* role) {
        return routeProof(identity_.key.view(), role, identity_.host, handshake->receiver, nonce,
                          handshake->hostNonce, handshake->clientNonce, token);
    };
    // One deadline covers both replies: lanRouteAvailable and lanRouteCommitted together must
    // arrive within 10 seconds of here.
    const auto deadline = std::chrono::steady_clock::now() + kRouteTimeout;
    auto available = readHandshakeFrame(*connection, deadline, "lanRouteAvailable");
    if (!available) return refused(available.error());
    if (auto ok = checkRouteFrame(*available, "lanRouteAvailable", proof("ready"), identity_.host,
                                  handshake->receiver, nonce);
        !ok) {
        return refused(ok.error());
    }
    // The commit is sent only after the receiver's ready proof has verified, and it echoes the
    // same host, receiver and route nonce the receiver is checking.
    const nlohmann::json commit = {
        {"type", "lanRouteCommit"}, {"v", 1},
        {"host", identity_.host},   {"receiver", handshake->receiver},
        {"routeNonce", nonce},      {"proof", proof("commit")},
    };
    if (auto sent = connection->writeAll(frameJSON(commit)); !sent)
        return refused("cannot send lanRouteCommit: " + sent.error().text);
    auto committed = readHandshakeFrame(*connection, deadline, "lanRouteCommitted");
    if (!committed) return refused(committed.error());
    if (auto ok = checkRouteFrame(*committed, "lanRouteCommitted", proof("committed"), identity_.host,
                                  handshake->receiver, nonce);
        !ok) {
        return refused(ok.error());
    }
    return {};
}

}  // namespace samplehost
