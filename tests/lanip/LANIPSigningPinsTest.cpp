// Signing-key pins: trust on first use, never replaced, refused when the
// stored record is not a pin of this kind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pairing/lanip/LANIPSigningPins.h"
#include "platform/Encoding.h"
#include "support/TempDir.h"

namespace slate {
namespace {

// Host id under which every pin in this file is stored; a second id, differing only in its first
// character, is used later so the key-size checks never touch this host's record.
const std::string kHost = "0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c";

class SigningPins : public ::testing::Test {
protected:
    // Reads the raw record straight from the shared store under the pins' service and kHost,
    // bypassing LANIPSigningPins, so the test sees exactly what was written; a missing record
    // gives a null json value.
    nlohmann::json stored() {
        auto bytes = store->read(LANIPSigningPins::kService, kHost);
        return bytes ? nlohmann::json::parse(toString(*bytes)) : nlohmann::json();
    }
    test::TempDir dir;
    // Members are built in declaration order, so dir exists before the store path is formed and
    // the store exists before pins receives it; the test and pins share this one store, so raw
    // writes below are what pins reads.
    std::shared_ptr<SecretStore> store = std::make_shared<SecretStore>(dir / "secrets");
    LANIPSigningPins pins{store};
};

TEST_F(SigningPins, FirstUsePinsAndNothingEverReplacesIt) {
    // read yields a result holding an optional: a host with no pin is a successful empty value,
    // not an error.
    EXPECT_EQ(pins.read(kHost).value(), std::nullopt);
    ASSERT_TRUE(pins.save(Bytes(32, 1), kHost, 1000));
    // The saved record holds the key in base64, a fixed boundary string and the created time
    // passed to save.
    EXPECT_EQ(stored(), (nlohmann::json{{"key", encoding::base64(Bytes(32, 1))},
                                        {"boundary", "private-lan-desktop-approval-tofu"},
                                        {"created", 1000}}));
    EXPECT_TRUE(pins.save(Bytes(32, 1), kHost, 2000));  // same key: nothing written
    EXPECT_EQ(stored()["created"], 1000);
    // A different key for an already pinned host is denied rather than written over the first one.
    EXPECT_EQ(pins.save(Bytes(32, 2), kHost, 3000).error(), LANPairingError::denied);
    // A new LANIPSigningPins over a new SecretStore on the same directory still reads the first
    // key, so the pin lives on disk and not in the object.
    EXPECT_EQ(**LANIPSigningPins(std::make_shared<SecretStore>(dir / "secrets")).read(kHost), Bytes(32, 1));

    // A key that is not 32 bytes is never pinned (it would lock the host out).
    const std::string other = "1b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c";
    // Both 31 and 33 bytes are refused as invalid, and the read below shows neither left a record
    // behind.
    EXPECT_EQ(pins.save(Bytes(31, 1), other, 1000).error(), LANPairingError::invalid);
    EXPECT_EQ(pins.save(Bytes(33, 1), other, 1000).error(), LANPairingError::invalid);
    EXPECT_EQ(pins.read(other).value(), std::nullopt);

    EXPECT_TRUE(pins.remove(kHost));
    EXPECT_TRUE(pins.remove(kHost));  // missing counts as removed
    EXPECT_EQ(pins.read(kHost).value(), std::nullopt);
}

// Each record is written raw: a wrong boundary, a missing boundary, a 31-byte key, a too-short
// key, a JSON array and non-JSON text; read and save both report storage, so save will not write a
// pin over such a record.
TEST_F(SigningPins, RecordsThatAreNotPinsAreStorageFailures) {
    const std::string records[] = {
        nlohmann::json{{"key", encoding::base64(Bytes(32, 1))}, {"boundary", "other"}, {"created", 1}}.dump(),
        nlohmann::json{{"key", encoding::base64(Bytes(32, 1))}, {"created", 1}}.dump(),
        nlohmann::json{{"key", encoding::base64(Bytes(31, 1))},
                       {"boundary", "private-lan-desktop-approval-tofu"}}
            .dump(),
        nlohmann::json{{"key", "AQEB"}, {"boundary", "private-lan-desktop-approval-tofu"}}.dump(),
        "[]",
        "garbage",
    };
    for (const auto& record : records) {
        ASSERT_TRUE(store->save(LANIPSigningPins::kService, kHost, viewOf(record)));
        EXPECT_EQ(pins.read(kHost).error(), LANPairingError::storage) << record;
        EXPECT_EQ(pins.save(Bytes(32, 1), kHost, 1).error(), LANPairingError::storage) << record;
    }
    // With every write stage failing, the record is removed first so that save must write a new
    // pin; the failed write surfaces as storage.
    store->setWriteFailureInjector([](file::WriteStage) { return true; });
    ASSERT_TRUE(store->remove(LANIPSigningPins::kService, kHost));
    EXPECT_EQ(pins.save(Bytes(32, 1), kHost, 1).error(), LANPairingError::storage);
}

}  // namespace
}  // namespace slate
