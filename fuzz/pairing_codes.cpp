// The pairing codes a user scans or pastes: "QLLAN1." (LAN pairing),
// "LF1." (relay invitation), "QLPAIR1." (the unified code carrying a LAN
// code and maybe a Windows sign-in code) and "SL1." (the Windows sign-in
// code). The first input byte chooses whether the rest is the code text as
// typed, or the body that gets its prefix (and base64url) here, so mutations
// reach the body's reader directly. An accepted invitation must encode back
// to itself; an accepted LAN code must carry a 32-byte key and an expiry
// inside its window; an accepted unified code's members must each read on
// their own; an accepted sign-in code must write back to one that reads to
// the same host and key.

#include "hosts/UnifiedPairingEnvelope.h"
#include "pairing/RelayInvitation.h"
#include "pairing/SecureLoginPairing.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingQR.h"
#include "receiver/RemoteHostProfiles.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void readLANCode(std::string_view text) {
    auto code = LANPairingQR::parse(text, kNow);
    if (!code) return;
    SLATE_FUZZ_CHECK(code->key.size() == 32);
    SLATE_FUZZ_CHECK(code->expires > kNow && code->expires <= kNow + 5 * 60 * 1000);
}

void readInvitation(std::string_view text) {
    auto invitation = RelayInvitation::parse(text);
    (void)RemoteHostProfiles::invitationRoom(text);
    if (!invitation) return;
    SLATE_FUZZ_CHECK(invitation->key().size() == RelayInvitation::keyLength);
    auto again = RelayInvitation::parse(invitation->encodedCode());
    SLATE_FUZZ_CHECK(again && again->host() == invitation->host() && again->port() == invitation->port());
    SLATE_FUZZ_CHECK(std::ranges::equal(again->key(), invitation->key()));
    SLATE_FUZZ_CHECK(invitation->room().size() == 64);
}

void readSignInCode(std::string_view text) {
    auto code = SecureLoginPairing::parse(text);
    if (!code) return;
    SLATE_FUZZ_CHECK(code->key.size() == 32);
    SLATE_FUZZ_CHECK(code->host.size() == 36 && uuid::upper(code->host) == code->host);
    const std::string written = "SL1." + code->host + "." + encoding::base64Url(code->key.view());
    auto again = SecureLoginPairing::parse(written);
    SLATE_FUZZ_CHECK(again && again->host == code->host);
    SLATE_FUZZ_CHECK(std::ranges::equal(again->key.view(), code->key.view()));
}

void readUnifiedCode(std::string_view text) {
    auto envelope = UnifiedPairingEnvelope::parse(text, kNow);
    if (!envelope) return;
    SLATE_FUZZ_CHECK(LANPairingQR::parse(envelope->lan, kNow).has_value());
    if (!envelope->secureLogin) return;
    auto code = SecureLoginPairing::parse(*envelope->secureLogin);
    SLATE_FUZZ_CHECK(code.has_value());
    // Inside the envelope the sign-in code stands exactly as written.
    SLATE_FUZZ_CHECK(*envelope->secureLogin == "SL1." + envelope->secureLogin->substr(4, 36) + "." +
                                                   encoding::base64Url(code->key.view()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    const ByteView rest = input.rest();
    if (mode == 'Q') {
        readLANCode(std::string(LANPairingQR::kPrefix) + encoding::base64Url(rest));
    } else if (mode == 'L') {
        readInvitation(std::string(RelayInvitation::codePrefix) + encoding::base64Url(rest));
    } else if (mode == 'U') {
        readUnifiedCode(std::string(UnifiedPairingEnvelope::kPrefix) + encoding::base64Url(rest));
    } else if (mode == 'S') {
        readSignInCode(std::string(SecureLoginPairing::kTag) + "." + std::string(fuzz::textOf(rest)));
    } else {
        readLANCode(fuzz::textOf(rest));
        readInvitation(fuzz::textOf(rest));
        readUnifiedCode(fuzz::textOf(rest));
        readSignInCode(fuzz::textOf(rest));
    }
    return 0;
}
