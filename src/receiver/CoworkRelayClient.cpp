/*
 * Adapts a RelaySessionClient to the cowork remote-client interface. The constructor points the
 * session client's event callbacks at a shared Current holder, and every other method hands its
 * work straight to the session. The installed callbacks hold only a weak pointer to Current, so
 * once this object is gone the session's events are dropped. setCallbacks may be called at any
 * time, and later events use the new set.
 */
#include "receiver/CoworkRelayClient.h"

namespace slate {

CoworkRelayClient::CoworkRelayClient(std::shared_ptr<RelaySessionClient> session)
    : session_(std::move(session)) {
    auto& client = session_->client();
    // Weak, so the session client's callbacks never keep Current alive past this object.
    const std::weak_ptr<Current> weak = current_;
    client.onReady = [weak] {
        auto current = weak.lock();
        if (!current) return;
        // The callback is copied into `call` before it runs, so replacing the set from inside it
        // leaves the running function intact.
        if (auto call = current->callbacks.onReady) call();
    };
    client.onPath = [weak](const std::string&) {
        auto current = weak.lock();
        if (!current) return;
        if (auto call = current->callbacks.onPath) call();
    };
    client.onData = [weak](Bytes bytes) {
        auto current = weak.lock();
        if (!current) return;
        if (auto call = current->callbacks.onData) call(std::move(bytes));
    };
    client.onClosed = [weak](std::optional<RelayClientError>) {
        auto current = weak.lock();
        if (!current) return;
        if (auto call = current->callbacks.onClosed) call();
    };
    // No handlers for direct bytes or diagnostics are installed, and any earlier ones are cleared.
    client.onDirectBytes = nullptr;
    client.onDiagnostic = nullptr;
}

// The session ends with its last owner (RelaySessionClient stops it).
CoworkRelayClient::~CoworkRelayClient() = default;

void CoworkRelayClient::setCallbacks(Callbacks callbacks) {
    current_->callbacks = std::move(callbacks);
}

void CoworkRelayClient::start() {
    session_->client().start();
}

void CoworkRelayClient::stop() {
    session_->stop();
}

void CoworkRelayClient::sendPlainData(Bytes data, SendCompletion completion) {
    session_->sendPlainData(std::move(data), std::move(completion));
}

std::string CoworkRelayClient::selectedRoute() const {
    return session_->selectedRoute();
}

bool CoworkRelayClient::longStartDeadline() const {
    return session_->client().diagnosticLongICEProbeEnabled();
}

// The client's address serves as an opaque identity for the session.
const void* CoworkRelayClient::session() const {
    return &session_->client();
}

}  // namespace slate
