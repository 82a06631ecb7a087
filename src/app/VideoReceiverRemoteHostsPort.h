/*
 * Adapts the receiver to the computers list. Every member but one passes its arguments straight to
 * the receiver method of the same or nearly the same name and returns the result unchanged. The
 * exception, enrollFreeLAN, converts the receiver's own error into the list's
 * ComputerSelectionError through verdict. The port holds only a shared reference, so the receiver
 * stays alive while any list still holds the port.
 */
#pragma once
// The computers list's view of the receiver: its list queries and computer
// commands, with the errors of a scanned or LAN-IP code brought to the
// list's error type.

#include <memory>

#include "hosts/ui/RemoteHostsScreenPort.h"
#include "receiver/VideoReceiver.h"

namespace slate {

class VideoReceiverRemoteHostsPort final : public RemoteHostsScreenPort {
public:
    // Takes shared ownership. Every call dereferences receiver_ without a check, so the receiver
    // passed in must not be null.
    explicit VideoReceiverRemoteHostsPort(std::shared_ptr<VideoReceiver> receiver)
        : receiver_(std::move(receiver)) {}

    std::vector<RemoteHostProfile> unifiedComputerProfiles() override {
        return receiver_->unifiedComputerProfiles();
    }
    ComputerConnectionState computerConnectionState() override {
        return receiver_->computerConnectionState();
    }
    bool keepsConnectedComputer(const std::string& id) override {
        return receiver_->keepsConnectedComputer(id);
    }
    std::optional<std::string> actualConnectionRoute(const std::string& id) override {
        return receiver_->actualConnectionRoute(id);
    }
    std::optional<std::string> currentAuthenticatedRoute() override {
        return receiver_->currentAuthenticatedRoute();
    }
    bool isConnected() override { return receiver_->isConnected(); }
    bool canSelectSavedComputer(const std::string& id) override {
        return receiver_->canSelectSavedComputer(id);
    }
    ComputerReadiness computerReadiness(const std::string& id) override {
        return receiver_->computerReadiness(id);
    }
    bool isFreeLANComputer(const std::string& id) override { return receiver_->isFreeLANComputer(id); }
    bool canPrepareComputer(const std::string& id) override { return receiver_->canPrepareComputer(id); }

    RemoteHostsStatus selectFreeLAN(const std::string& id) override { return receiver_->selectFreeLAN(id); }
    RemoteHostsStatus connectRemoteHost(const std::string& id) override {
        return receiver_->connectRemoteHost(id);
    }
    void useLocalConnection() override { receiver_->useLocalConnection(); }
    void prepareComputer(const std::string& id) override { receiver_->prepareComputer(id); }
    RemoteHostsStatus renameComputer(const std::string& id, const std::string& name) override {
        return receiver_->renameComputer(id, name);
    }
    RemoteHostsStatus removeFreeLAN(const std::string& id) override { return receiver_->removeFreeLAN(id); }
    RemoteHostsStatus removeRemoteHost(const std::string& id) override {
        return receiver_->removeRemoteHost(id);
    }
    RemoteHostsStatus enrollFreeLAN(const std::string& code) override {
        // Only enrolment needs conversion: verdict maps the receiver's error and
        // ComputerSelectionError wraps it. On success the receiver's value is discarded and an
        // empty status is returned.
        auto enrolled = receiver_->enrollFreeLAN(code);
        if (!enrolled) return std::unexpected(ComputerSelectionError(verdict(enrolled.error())));
        return {};
    }
    RemoteHostsStatus saveRemotePairing(const std::string& code) override {
        return receiver_->saveRemotePairing(code);
    }

    std::string installID() override { return receiver_->installID(); }
    std::string deviceName() override { return receiver_->deviceName(); }
    // Exposes the receiver's secretStore; the returned pointer refers to the same store the
    // receiver uses.
    std::shared_ptr<SecretStore> secrets() override { return receiver_->secretStore(); }

private:
    std::shared_ptr<VideoReceiver> receiver_;
};

}  // namespace slate
