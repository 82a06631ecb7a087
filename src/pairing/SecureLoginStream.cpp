/*
 * Builds the sign-in record stream from a 32-byte host key and maps the base stream's open
 * failures onto relay errors.
 */
#include "pairing/SecureLoginStream.h"

#include "pairing/SecretStreamLabels.h"

namespace slate {

Result<std::unique_ptr<SecureLoginStream>, RelayError> SecureLoginStream::create(ByteView key) {
    // The length is checked before anything is allocated, so a wrong-sized key never reaches the
    // stream's start.
    if (key.size() != keyLength) return fail(RelayError::crypto);
    std::unique_ptr<SecureLoginStream> stream(new SecureLoginStream());
    if (auto started =
            stream->start(key, streamlabels::secureLoginLabel, streamlabels::secureLoginTabletToWindows,
                          streamlabels::secureLoginWindowsToTablet);
        !started) {
        return fail(started.error());
    }
    return stream;
}

Result<Bytes, RelayError> SecureLoginStream::decrypt(ByteView record) {
    auto opened = open(record);
    if (opened) return std::move(*opened);
    // Only a frame failure becomes invalidFrame; every other open failure, authentication
    // included, becomes crypto.
    return fail(opened.error().failure == OpenFailure::frame ? RelayError::invalidFrame : RelayError::crypto);
}

}  // namespace slate
