// The secret store as the program opens it at start: items (and stray
// temporary files) found in its folder, and the LAN pairing item decoded by
// the pairing store. The input is the pairing item's content. A decoded
// item must encode and decode back to the same pairings, and the store
// must start from exactly what the item decodes to (or empty).

#include <fstream>

#include "platform/Clock.h"
#include "platform/SecretStore.h"
#include "receiver/LANPairingStore.h"
#include "support/FuzzInput.h"

using namespace slate;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView content(data, size);
    const fs::path folder = fuzz::scratchFolder() / "secrets";
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    {
        SecretStore writer(folder);
        SLATE_FUZZ_CHECK(
            writer.save(LANPairingStore::kService, LANPairingStore::kAccount, content).has_value());
        // A temporary file an interrupted write might have left behind.
        std::ofstream(folder / ".tmp-interrupted", std::ios::binary)
            .write(reinterpret_cast<const char*>(data),
                   static_cast<std::streamsize>(std::min<std::size_t>(size, 64)));
    }

    auto secrets = std::make_shared<SecretStore>(folder);
    auto item = secrets->read(LANPairingStore::kService, LANPairingStore::kAccount);
    SLATE_FUZZ_CHECK(item && std::ranges::equal(*item, content));

    if (auto state = LANPairingStore::decode(content)) {
        auto encoded = LANPairingStore::encode(*state);
        if (encoded) {
            auto again = LANPairingStore::decode(*encoded);
            SLATE_FUZZ_CHECK(again && *again == *state);
        }
    }
    LANPairingStore store(secrets, std::make_shared<VirtualClock>());
    SLATE_FUZZ_CHECK(store.snapshot() == LANPairingStore::decode(content).value_or(LANPairingStore::State{}));
    return 0;
}
