#pragma once
// The Windows sign-in pairing: a 32-byte key per Windows host that keys the
// sign-in stream. The host shows it as a short code,
// "SL1.<host UUID>.<43 base64url characters>", alone or inside the unified
// pairing code; the scanner enrols it after the user confirms, and the
// receiver's control channel looks the key up when a host opens its sign-in
// channel. Keys live only in the secret store, one item per host; enrolling
// a host again replaces its key. There is no removal.

#include <optional>
#include <string>
#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Crypto.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"

namespace slate {

class SecureLoginPairing {
public:
    static constexpr std::string_view kService = "quill.secureLogin71";
    static constexpr std::string_view kHostAccountPrefix = "host.";
    // One older item for a single host, read as a fallback, never written.
    static constexpr std::string_view kFallbackAccount = "pairedHost";
    static constexpr std::string_view kTag = "SL1";
    static constexpr std::size_t kMaxCodeBytes = 256;
    static constexpr std::size_t kKeyTextLength = 43;

    struct Code {
        std::string host;  // canonical upper-case UUID text
        crypto::SecretBytes key;
    };

    // Reads a code: at most 256 bytes before trimming, whitespace around it
    // ignored, three parts. Every broken rule is `invalidFrame`.
    static Result<Code, RelayError> parse(std::string_view text);

    // `store` is shared with the program.
    explicit SecureLoginPairing(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

    // Parses the code and stores its key under "host." + lowercase host id.
    // The parse error passes through; a store failure is `crypto` and leaves
    // an earlier key of that host as it was.
    Status<RelayError> enroll(std::string_view text);
    // The stored key of a host (its id in any case); none for a malformed id,
    // no item, a store failure or a damaged or foreign item.
    std::optional<crypto::SecretBytes> key(std::string_view host) const;

private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace slate
