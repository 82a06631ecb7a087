/*
 * Forwards each RemoteSessionClient call to the shared P2PRemoteClient and adds two things of its
 * own: sendPlainData converts the client's error variant to a RelayError through narrow, and
 * destruction stops the client.
 */
#include "receiver/RelaySessionClient.h"

#include <variant>

namespace slate {

RelaySessionClient::RelaySessionClient(std::shared_ptr<P2PRemoteClient> client)
    : client_(std::move(client)) {}

// A session dropped without stop() still ends: its relay connections would
// otherwise stay open until their own timeouts.
RelaySessionClient::~RelaySessionClient() {
    client_->stop();
}

void RelaySessionClient::stop() {
    client_->stop();
}

void RelaySessionClient::sendPlainData(Bytes frame,
                                       std::function<void(std::optional<RelayError>)> completion) {
    client_->sendPlainData(std::move(frame),
                           [completion = std::move(completion)](std::optional<RelayClientError> error) {
                               // A send without a completion still goes out, and its result is
                               // dropped.
                               if (!completion) return;
                               if (error) {
                                   completion(narrow(*error));
                               } else {
                                   completion(std::nullopt);
                               }
                           });
}

bool RelaySessionClient::isClosed() const {
    // Only the closed state counts here; any other client state reads as open.
    return client_->state() == P2PRemoteClient::State::closed;
}

bool RelaySessionClient::isClosedForRecovery() const {
    return client_->isClosedForRecovery();
}

std::string RelaySessionClient::selectedRoute() const {
    return client_->selectedRoute();
}

void RelaySessionClient::setRelayUpgradeAllowed(bool allowed) {
    client_->setRelayUpgradeAllowed(allowed);
}

RelayError RelaySessionClient::narrow(const RelayClientError& error) {
    // A RelayError alternative passes through unchanged, and every other alternative of the
    // variant becomes closed.
    if (const auto* relay = std::get_if<RelayError>(&error)) return *relay;
    return RelayError::closed;
}

}  // namespace slate
