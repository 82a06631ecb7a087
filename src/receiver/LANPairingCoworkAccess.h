#pragma once
// The LAN side of a two-computer session reads the stored pairings and runs
// the LAN handshake through this: the secret store's item, read again on
// every call, and the receiver's own handshake and strict reader.

#include <memory>

#include "cowork/DualLanPairing.h"
#include "platform/SecretStore.h"

namespace slate {

class LANPairingCoworkAccess final : public DualLanPairing {
public:
    explicit LANPairingCoworkAccess(std::shared_ptr<SecretStore> secrets);

    std::vector<LANPairedHost> storedHosts() const override;
    Result<std::unique_ptr<DualLanHandshake>, LANPairingError> offer(const nlohmann::json& offer,
                                                                     const LANPairedHost& host,
                                                                     const std::string& receiver,
                                                                     std::int64_t now) const override;
    Result<nlohmann::json, LANPairingError> strictObject(ByteView bytes, std::int64_t limit) const override;

private:
    std::shared_ptr<SecretStore> secrets_;
};

}  // namespace slate
