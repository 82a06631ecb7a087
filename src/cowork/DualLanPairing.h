#pragma once
// What the LAN side of a two-computer session needs from the LAN pairing
// store and its handshake. The receiver implements it over its own store and
// handshake, so this folder stays below the receiver.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "receiver/LANPairedHost.h"
#include "receiver/LANPairingError.h"

namespace slate {

// One handshake in progress: answers a host's offer, then checks its
// acceptance once.
class DualLanHandshake {
public:
    virtual ~DualLanHandshake() = default;
    virtual nlohmann::json response() const = 0;
    virtual Status<LANPairingError> accept(const nlohmann::json& message, std::int64_t now) = 0;
};

class DualLanPairing {
public:
    virtual ~DualLanPairing() = default;
    // The stored LAN pairings, read again from the secret store on every call
    // (a missing or unreadable item gives none).
    virtual std::vector<LANPairedHost> storedHosts() const = 0;
    // Checks a host's offer against one stored pairing for this receiver.
    virtual Result<std::unique_ptr<DualLanHandshake>, LANPairingError> offer(const nlohmann::json& offer,
                                                                             const LANPairedHost& host,
                                                                             const std::string& receiver,
                                                                             std::int64_t now) const = 0;
    // The strict reader of handshake messages: one JSON object of 1 to
    // `limit` bytes, no repeated top-level key.
    virtual Result<nlohmann::json, LANPairingError> strictObject(ByteView bytes, std::int64_t limit) const = 0;
};

}  // namespace slate
