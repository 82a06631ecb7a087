#pragma once
// The host's end of remote pairing over the LAN host link. The host's
// remote identity is the relay invitation kept in its state folder
// (its key made once, at random): its room, and the Ed25519 key pair seeded
// by the invitation key. Once the session is up it states that identity in
// "featureAccess", proven under the LAN session's binding unless told
// otherwise; a "remotePairRequest" is answered with "remotePairStatus" and a
// "remotePairGrant" that seals the invitation to the request's one-time key
// and is signed over the request transcript. It prints the comparison code
// it computed, so a person (or a test) can compare it with the tablet's.
//
// For tests it can answer wrongly: a tampered signature, an invitation of
// another room, a stale request id, a grant without the binding, a refusal
// or no answer at all.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Handshake.h"
#include "HostState.h"
#include "RemotePairingModes.h"
#include "pairing/LANRemoteBinding.h"
#include "pairing/RelayInvitation.h"
#include "platform/Bytes.h"

namespace samplehost {

// The host's remote invitation: the relay kept in the state folder
// (HostState::invitationRelay) and the room key kept beside it, made at
// random on first use. The same every run until either changes.
std::expected<slate::RelayInvitation, std::string> hostInvitation(const HostState& state);

class RemotePairingHost {
public:
    static std::expected<std::unique_ptr<RemotePairingHost>, std::string> create(
        const HostState& state, const HandshakeResult& handshake, RemotePairAnswer answer,
        FeatureAccessMode feature);

    // The "featureAccess" messages to send once the session is up.
    std::vector<nlohmann::json> featureAccess() const;
    // The answers to one "remotePairRequest", in order.
    std::vector<nlohmann::json> answer(const nlohmann::json& request);
    // Notes the receiver's "remotePairAck".
    void acknowledged(const nlohmann::json& ack);

    // What happened, for the run's report (never the invitation or a key).
    nlohmann::json report() const { return report_; }

private:
    RemotePairingHost(slate::RelayInvitation invitation, std::unique_ptr<slate::LANRemoteBinding> binding,
                      const Identity& identity, RemotePairAnswer answer, FeatureAccessMode feature);
    nlohmann::json identityMessage(const std::string& room, slate::ByteView key, bool bound) const;

    slate::RelayInvitation invitation_;
    std::unique_ptr<slate::LANRemoteBinding> binding_;
    std::string name_;
    std::string os_;
    RemotePairAnswer answer_;
    FeatureAccessMode feature_;
    slate::Bytes publicKey_;
    slate::crypto::SecretBytes secretKey_;
    nlohmann::json report_ = nlohmann::json::object();
};

}  // namespace samplehost
