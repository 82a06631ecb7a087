// Credentials read back from the secret store: a Windows host's sign-in key
// record (under its own account or the older single account) and a saved
// computer's relay invitation code. The input's first byte picks the
// sign-in account and the case the host id is asked in; the next 32 bytes
// are a key to enrol; the rest is the stored item's content. Properties: a
// record that reads gives a 32-byte key; a relay item reads back exactly
// when it is UTF-8, and a code that parses saves and reads back unchanged;
// enrolling a key over whatever was stored reads back that key.

#include <filesystem>

#include "pairing/RelayCredentials.h"
#include "pairing/RelayInvitation.h"
#include "pairing/SecureLoginPairing.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/SecretStore.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"
#include "support/FuzzInput.h"

using namespace slate;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHost = "4f0c9d2e-6a1b-4c3d-8e5f-7a6b5c4d3e2f";
constexpr std::string_view kRoomAccount = "ipad.host.room-1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    Bytes key(32, 0);
    const ByteView keyBytes = input.take(32);
    std::ranges::copy(keyBytes, key.begin());
    const ByteView content = input.rest();

    const fs::path folder = fuzz::scratchFolder() / "secrets";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    auto store = std::make_shared<SecretStore>(folder);

    const bool fallback = flags & 1;
    const std::string host = flags & 2 ? uuid::upper(kHost) : std::string(kHost);
    const std::string account =
        fallback ? std::string(SecureLoginPairing::kFallbackAccount)
                 : std::string(SecureLoginPairing::kHostAccountPrefix) + std::string(kHost);
    SLATE_FUZZ_CHECK(store->save(SecureLoginPairing::kService, account, content).has_value());
    SLATE_FUZZ_CHECK(store->save(RelayCredentials::kService, kRoomAccount, content).has_value());

    SecureLoginPairing signIn(store);
    if (auto stored = signIn.key(host)) SLATE_FUZZ_CHECK(stored->size() == 32);

    RelayCredentials relay(store, std::make_shared<VirtualClock>());
    const std::string_view text = fuzz::textOf(content);
    auto loaded = relay.load(kRoomAccount);
    SLATE_FUZZ_CHECK(loaded.has_value() == unicode::isValidUtf8(text));
    if (loaded) {
        SLATE_FUZZ_CHECK(*loaded == text);
        if (RelayInvitation::parse(*loaded)) {
            SLATE_FUZZ_CHECK(relay.save(*loaded, "ipad.host.room-2").has_value());
            SLATE_FUZZ_CHECK(relay.load("ipad.host.room-2") == loaded);
        }
    }

    const std::string code = "SL1." + host + "." + encoding::base64Url(key);
    SLATE_FUZZ_CHECK(signIn.enroll(code).has_value());
    auto enrolled = signIn.key(host);
    SLATE_FUZZ_CHECK(enrolled && std::ranges::equal(enrolled->view(), key));
    return 0;
}
