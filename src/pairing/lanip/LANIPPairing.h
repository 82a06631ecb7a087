#pragma once
// The message layer of pairing by a host's private LAN address: the address
// rule, one attempt with its one-time X25519 key pair and "ipPairRequest"
// object, and the strict checks of the host's "ipPairGrant": the echoed
// request, the host's Ed25519 signature over the transcript, the sealed LAN
// pairing code inside and the comparison with the pinned signing key.
// No input or output here; the client carries the frames.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pairing/lanip/LANIPLabels.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Result.h"
#include "receiver/LANPairingError.h"
#include "receiver/LANPairingQR.h"

namespace slate::LANIPPairing {

using LANIPLabels::kGrantLabel;

inline constexpr std::int64_t kGrantLimit = 16384;
inline constexpr std::int64_t kPlaintextLimit = 10000;
inline constexpr std::size_t kMinCiphertext = 49;
inline constexpr std::size_t kMaxCiphertext = 10000;
inline constexpr std::size_t kMaxNameUnits = 60;

// Four canonical decimal parts in 10/8, 172.16/12 or 192.168/16; nothing
// trimmed, so loopback, link-local and every public address are refused.
bool privateIPv4(std::string_view text);

// The transcript the host signs: length-prefixed fields of the label, the
// request's id, receiver, nonce and recipient key, the host id, its signing
// key and the ciphertext. `invalid` when the request lacks a field or holds
// a malformed one.
Result<Bytes, LANPairingError> transcript(const nlohmann::json& request, std::string_view host, ByteView key,
                                          ByteView cipher);

// The outcome of an accepted grant.
struct Grant {
    std::string code;  // the LAN pairing code exactly as sealed (a secret)
    LANPairingQR parsed;
    Bytes hostKey;  // the host's 32-byte signing key
};

// The pinned key of a host, none for a first use, or the pin store's error.
using PinLookup = std::function<Result<std::optional<Bytes>, LANPairingError>(std::string_view host)>;

class Attempt {
public:
    // `invalid` for a receiver that is not a lowercase UUID, a name that is
    // empty or over 60 UTF-16 units, or a crypto library failure.
    static Result<std::unique_ptr<Attempt>, LANPairingError> create(std::string_view receiver,
                                                                    std::string_view name);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // The "ipPairRequest" object, fixed at creation.
    const nlohmann::json& object() const { return object_; }

    // Checks one grant frame body. Consumes the attempt first, whatever the
    // outcome: a second open is `denied`. The secret key is wiped before it
    // returns, and so is the sealed plaintext.
    Result<Grant, LANPairingError> open(ByteView grant, std::int64_t now, const PinLookup& pin);
    // Consumes the attempt and wipes its secret key.
    void close();

    // Tests: whether the secret key is all zero.
    bool secretKeyWiped() const;

private:
    Attempt() = default;
    Result<Grant, LANPairingError> openLocked(ByteView grant, std::int64_t now, const PinLookup& pin);

    nlohmann::json object_;
    std::array<std::uint8_t, 32> pk_{};
    std::array<std::uint8_t, 32> sk_{};
    bool consumed_ = false;  // guarded by lock_
    mutable std::mutex lock_;
};

}  // namespace slate::LANIPPairing
