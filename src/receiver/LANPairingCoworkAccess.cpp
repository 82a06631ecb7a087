/*
 * Adapts the receiver's LAN pairing code to the DualLanPairing interface used by two-computer
 * sessions. storedHosts reads and decodes the secret store item on every call. offer wraps a
 * checked LANPairingAttempt in a CoworkHandshake, and strictObject runs the strict JSON reader and
 * reduces its error to a single LANPairingError.
 */
#include "receiver/LANPairingCoworkAccess.h"

#include "receiver/LANPairingAttempt.h"
#include "receiver/LANPairingStore.h"
#include "receiver/LANPairingWire.h"

namespace slate {
namespace {

// Forwards response and accept to the owned attempt, so acceptance stays single use through this
// wrapper.
class CoworkHandshake final : public DualLanHandshake {
public:
    explicit CoworkHandshake(LANPairingAttempt attempt) : attempt_(std::move(attempt)) {}
    nlohmann::json response() const override { return attempt_.response(); }
    Status<LANPairingError> accept(const nlohmann::json& message, std::int64_t now) override {
        return attempt_.accept(message, now);
    }

private:
    LANPairingAttempt attempt_;
};

}  // namespace

LANPairingCoworkAccess::LANPairingCoworkAccess(std::shared_ptr<SecretStore> secrets) : secrets_(std::move(secrets)) {}

std::vector<LANPairedHost> LANPairingCoworkAccess::storedHosts() const {
    const auto bytes = LANPairingStore::readKeychain(*secrets_);
    // An unreadable item, or one that does not decode, yields no hosts rather than an error.
    if (!bytes) return {};
    auto state = LANPairingStore::decode(*bytes);
    if (!state) return {};
    return std::move(state->hosts);
}

Result<std::unique_ptr<DualLanHandshake>, LANPairingError> LANPairingCoworkAccess::offer(
    const nlohmann::json& offer, const LANPairedHost& host, const std::string& receiver, std::int64_t now) const {
    // No route nonce is passed, so any route-probe offer is refused here as denied.
    auto attempt = LANPairingAttempt::create(offer, host, receiver, now, std::nullopt);
    if (!attempt) return fail(attempt.error());
    return std::unique_ptr<DualLanHandshake>(std::make_unique<CoworkHandshake>(std::move(*attempt)));
}

Result<nlohmann::json, LANPairingError> LANPairingCoworkAccess::strictObject(ByteView bytes,
                                                                             std::int64_t limit) const {
    auto object = LANPairingWire::object(bytes, limit);
    // verdict turns the JSON reader's own error into invalid, dropping its message text.
    if (!object) return fail(verdict(object.error()));
    return std::move(*object);
}

}  // namespace slate
