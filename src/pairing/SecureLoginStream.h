#pragma once
// The record stream of the Windows sign-in channel: the password or PIN the
// user types for a Windows host's sign-in screen goes out sealed, the host's
// screen images and lock state come back sealed. Its direction keys come
// from the sign-in key stored for that host; the tablet always sends in the
// tablet-to-Windows direction.

#include <memory>

#include "pairing/DuplexSecretStream.h"

namespace slate {

class SecureLoginStream : public DuplexSecretStream {
public:
    // `crypto` when the key is not 32 bytes or the crypto library fails.
    static Result<std::unique_ptr<SecureLoginStream>, RelayError> create(ByteView key);

    // `invalidFrame` before the host's header or for a length outside
    // 17..65,553; `crypto` when the record does not authenticate or carries
    // another tag than the message tag.
    Result<Bytes, RelayError> decrypt(ByteView record);

private:
    SecureLoginStream() = default;
};

}  // namespace slate
