#pragma once
// The signing keys of hosts paired by their LAN address, pinned on first
// use: one secret store item per host holding
// {"key": base64 of the host's 32-byte Ed25519 key, "boundary": the kind tag,
//  "created": ms since 1970}. A pin is never replaced; it goes only when the
// receiver forgets the computer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"
#include "receiver/LANPairingError.h"

namespace slate {

class LANIPSigningPins {
public:
    static constexpr std::string_view kService = "QuillMark.LANIPSigningPins.v1";
    static constexpr std::string_view kBoundary = "private-lan-desktop-approval-tofu";
    static constexpr std::size_t kKeyLength = 32;

    explicit LANIPSigningPins(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

    // The pinned key of `host`, none when it has no pin; `storage` when the
    // store fails or the item is not a well-formed pin of this kind.
    Result<std::optional<Bytes>, LANPairingError> read(std::string_view host) const;
    // Pins `key` for `host` on first use: a no-op for the same key, `denied`
    // for another one, `storage` when the store fails. A key that is not 32
    // bytes is `invalid` and writes nothing (every later read would refuse
    // such a pin and so lock the host out).
    Status<LANPairingError> save(ByteView key, std::string_view host, std::int64_t nowMs);
    // Deletes a pin; a missing one counts as deleted, any other failure is
    // `storage`.
    Status<LANPairingError> remove(std::string_view host);

private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace slate
