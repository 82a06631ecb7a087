#pragma once
// The end-to-end record stream of one relay connection. Its direction keys
// come from the invitation's room key; the end's role picks which direction
// it sends in, so a `mac` stream and an `ipad` stream from one invitation
// open each other's records and two streams of the same role do not.

#include <memory>
#include <string>

#include "pairing/DuplexSecretStream.h"
#include "pairing/RelayInvitation.h"
#include "pairing/RelayRole.h"

namespace slate {

class SecretStream : public DuplexSecretStream {
public:
    // `crypto` when the crypto library is unusable or the keys cannot be set up.
    static Result<std::unique_ptr<SecretStream>, RelayError> create(RelayRole role,
                                                                    const RelayInvitation& invitation);

    // Opens one record from the far end: `invalidFrame` before the far end's
    // header or for a length outside 17..65,553, `crypto` when the record
    // does not authenticate or carries another tag than the message tag.
    Result<Bytes, RelayError> decrypt(ByteView record);

    // Why the last decrypt failed, for the relay client's diagnostics:
    // "none", "pull-validation" or "unexpected-tag-" and the tag in decimal.
    // Reset to "none" at the start of every decrypt.
    const std::string& lastDecryptFailure() const { return lastDecryptFailure_; }

private:
    SecretStream() = default;

    std::string lastDecryptFailure_ = "none";
};

}  // namespace slate
