#include "LANPreference.h"

#include <iostream>
#include <set>

#include "Connection.h"
#include "Handshake.h"
#include "HostWire.h"

namespace samplehost {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kRouteTimeout = std::chrono::seconds(10);

std::expected<void, std::string> checkRouteFrame(const nlohmann::json& frame, const std::string& type,
                                                 const std::string& expectedProof, const std::string& host,
                                                 const std::string& receiver, const std::string& routeNonce) {
    std::set<std::string> names;
    for (const auto& [name, value] : frame.items()) names.insert(name);
    if (names != std::set<std::string>{"type", "v", "host", "receiver", "routeNonce", "proof"})
        return std::unexpected(type + " has the wrong members");
    const auto& v = frame.at("v");
    if (!v.is_number_integer() || v.get<std::int64_t>() != 1) return std::unexpected(type + " has a \"v\" other than 1");
    for (const auto& [name, want] : {std::pair<const char*, const std::string&>{"type", type},
                                     {"host", host},
                                     {"receiver", receiver},
                                     {"routeNonce", routeNonce}}) {
        const auto& value = frame.at(name);
        if (!value.is_string() || value.get<std::string>() != want)
            return std::unexpected(type + " has an unexpected \"" + name + "\"");
    }
    const auto& proof = frame.at("proof");
    if (!proof.is_string() || !sameProof(proof.get<std::string>(), expectedProof))
        return std::unexpected(type + " proof does not verify");
    return {};
}

}  // namespace

bool LANPreferenceHandoff::offered(const nlohmann::json& hello) {
    if (handedOver_) return true;
    const auto version = hello.find("lanPreferenceV");
    const auto nonce = hello.find("lanPreferenceNonce");
    if (version == hello.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
        nonce == hello.end() || !nonce->is_string() || !isCanonical32(nonce->get<std::string>())) {
        return false;
    }
    if (!tried_.insert(nonce->get<std::string>()).second) return false;
    std::cout << "lan preference offered; probing " << receiver_.host << ":" << receiver_.port << std::endl;
    if (auto committed = probeAndCommit(nonce->get<std::string>()); !committed) {
        std::cout << "lan preference probe refused: " << committed.error() << std::endl;
        return false;
    }
    if (hold_) {
        std::cout << "lan preference committed; holding the remote session" << std::endl;
        return false;
    }
    std::cout << "lan preference committed; moving to the LAN" << std::endl;
    handedOver_ = true;
    return true;
}

std::expected<void, std::string> LANPreferenceHandoff::probeAndCommit(const std::string& nonce) {
    auto connection = Connection::dial(receiver_, kDialTimeout);
    if (!connection) return std::unexpected(connection.error());
    auto handshake = performHandshake(*connection, identity_, nonce);
    if (!handshake) return std::unexpected(handshake.error());
    // A route probe is never a first use: the token is the empty string.
    const std::string token;
    const auto proof = [&](const char* role) {
        return routeProof(identity_.key.view(), role, identity_.host, handshake->receiver, nonce,
                          handshake->hostNonce, handshake->clientNonce, token);
    };
    const auto deadline = std::chrono::steady_clock::now() + kRouteTimeout;
    auto available = readHandshakeFrame(*connection, deadline, "lanRouteAvailable");
    if (!available) return std::unexpected(available.error());
    if (auto ok = checkRouteFrame(*available, "lanRouteAvailable", proof("ready"), identity_.host,
                                  handshake->receiver, nonce);
        !ok) {
        return std::unexpected(ok.error());
    }
    const nlohmann::json commit = {
        {"type", "lanRouteCommit"}, {"v", 1},           {"host", identity_.host}, {"receiver", handshake->receiver},
        {"routeNonce", nonce},      {"proof", proof("commit")},
    };
    if (auto sent = connection->writeAll(frameJSON(commit)); !sent)
        return std::unexpected("cannot send lanRouteCommit: " + sent.error().text);
    auto committed = readHandshakeFrame(*connection, deadline, "lanRouteCommitted");
    if (!committed) return std::unexpected(committed.error());
    return checkRouteFrame(*committed, "lanRouteCommitted", proof("committed"), identity_.host, handshake->receiver,
                           nonce);
}

}  // namespace samplehost
