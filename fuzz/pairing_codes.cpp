// The two pairing codes a user scans or pastes: "QLLAN1." (LAN pairing) and
// "LF1." (relay invitation). The first input byte chooses whether the rest
// is the code text as typed, or the JSON body that gets its prefix and
// base64url here, so mutations reach the body's reader directly. An
// accepted invitation must encode back to itself; an accepted LAN code must
// carry a 32-byte key and an expiry inside its window.

#include "pairing/RelayInvitation.h"
#include "platform/Encoding.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    const ByteView rest = input.rest();
    if (mode == 'Q') {
        readLANCode(std::string(LANPairingQR::kPrefix) + encoding::base64Url(rest));
    } else if (mode == 'L') {
        readInvitation(std::string(RelayInvitation::codePrefix) + encoding::base64Url(rest));
    } else {
        readLANCode(fuzz::textOf(rest));
        readInvitation(fuzz::textOf(rest));
    }
    return 0;
}
