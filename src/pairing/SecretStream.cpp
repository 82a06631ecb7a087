/*
 * Sets up a relay connection's record stream from an invitation. Failures to open a record are
 * mapped onto relay errors, and a short reason for the last failed decrypt is kept.
 */
#include "pairing/SecretStream.h"

#include "pairing/SecretStreamLabels.h"

namespace slate {

Result<std::unique_ptr<SecretStream>, RelayError> SecretStream::create(RelayRole role,
                                                                       const RelayInvitation& invitation) {
    std::unique_ptr<SecretStream> stream(new SecretStream());
    const bool host = role == RelayRole::mac;
    // The mac end pushes with "host>tablet" and pulls with "tablet>host", and the ipad end does
    // the opposite, so each end's push key is the other end's pull key.
    auto pushWord = host ? streamlabels::relayHostToTablet : streamlabels::relayTabletToHost;
    auto pullWord = host ? streamlabels::relayTabletToHost : streamlabels::relayHostToTablet;
    if (auto started = stream->start(invitation.key(), streamlabels::relayLabel, pushWord, pullWord);
        !started) {
        return fail(started.error());
    }
    return stream;
}

Result<Bytes, RelayError> SecretStream::decrypt(ByteView record) {
    lastDecryptFailure_ = "none";
    auto opened = open(record);
    if (opened) return std::move(*opened);
    switch (opened.error().failure) {
        // A frame failure leaves the reason at "none".
        case OpenFailure::frame:
            return fail(RelayError::invalidFrame);
        case OpenFailure::validation:
            lastDecryptFailure_ = "pull-validation";
            return fail(RelayError::crypto);
        case OpenFailure::tag:
            lastDecryptFailure_ = "unexpected-tag-" + std::to_string(unsigned(opened.error().tag));
            return fail(RelayError::crypto);
    }
    return fail(RelayError::crypto);
}

}  // namespace slate
