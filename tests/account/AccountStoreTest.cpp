// The account state store: its logic over four recorded calls, and over
// this device's secret store.

#include <gtest/gtest.h>

#include "account/ProductAccountStore.h"
#include "support/TempDir.h"

namespace slate::account {
namespace {

using Store = KeychainProductAccountStore;

// Four calls answering given statuses, recording what was called.
struct Recorded {
    // Status each recorded call returns: 0 means success, and any other value is passed through.
    std::int32_t copyStatus = 0, updateStatus = 0, addStatus = 0, removeStatus = 0;
    // What copy hands back through its out parameter.
    std::optional<Bytes> copied;
    std::vector<std::string> calls;
    // Callbacks in the order copy, update, add, remove; each records its name, then returns its
    // set status. They capture this, so the Recorded object must outlive the store.
    Store::Operations operations() {
        return {[this](std::optional<Bytes>& result) {
                    calls.push_back("copy");
                    result = copied;
                    return copyStatus;
                },
                [this](ByteView) {
                    calls.push_back("update");
                    return updateStatus;
                },
                [this](ByteView) {
                    calls.push_back("add");
                    return addStatus;
                },
                [this] {
                    calls.push_back("remove");
                    return removeStatus;
                }};
    }
};

TEST(AccountStore, ReadOutcomes) {
    struct Case {
        const char* name;
        std::int32_t status;
        std::optional<Bytes> copied;
        bool ok;
        bool present;
    };
    // A not-found status reads as success with no item, and 0 with bytes as an item. 0 without
    // bytes is invalid data, and any other status is an error carrying that status.
    const Case cases[] = {
        {"no item", Store::kItemNotFound, std::nullopt, true, false},
        {"bytes", 0, Bytes{'{', '}'}, true, true},
        {"found without bytes", 0, std::nullopt, false, false},
        {"failure", -25291, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded calls;
        calls.copyStatus = c.status;
        calls.copied = c.copied;
        Store store(calls.operations());
        auto read = store.read();
        // The outer value tells success from failure; on success the inner optional tells whether
        // an item exists.
        ASSERT_EQ(read.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(read->has_value(), c.present);
        } else if (c.status == 0) {
            EXPECT_EQ(read.error().kind, StorageError::Kind::invalidData);
        } else {
            EXPECT_EQ(read.error().status, c.status);
        }
    }
}

TEST(AccountStore, WriteOutcomes) {
    struct Case {
        const char* name;
        bool withBytes;
        std::int32_t update, add, remove;
        bool ok;
        std::vector<std::string> calls;
    };
    const Bytes bytes{'{', '}'};
    // A write tries update first and calls add only when update reports not found. No bytes means
    // remove, where not found also counts as success. The calls list shows that no other step
    // runs.
    const Case cases[] = {
        {"update in place", true, 0, 0, 0, true, {"update"}},
        {"no item: add", true, Store::kItemNotFound, 0, 0, true, {"update", "add"}},
        {"add fails", true, Store::kItemNotFound, -25291, 0, false, {"update", "add"}},
        {"update fails: no add", true, -25291, 0, 0, false, {"update"}},
        {"delete", false, 0, 0, 0, true, {"remove"}},
        {"delete with no item", false, 0, 0, Store::kItemNotFound, true, {"remove"}},
        {"delete fails", false, 0, 0, -25291, false, {"remove"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded calls;
        calls.updateStatus = c.update;
        calls.addStatus = c.add;
        calls.removeStatus = c.remove;
        Store store(calls.operations());
        // An empty optional selects the delete path.
        auto written = c.withBytes ? store.write(ByteView(bytes)) : store.write(std::nullopt);
        EXPECT_EQ(written.has_value(), c.ok);
        EXPECT_EQ(calls.calls, c.calls);
    }
}

TEST(AccountStore, KeepsItsItemInTheSecretStore) {
    test::TempDir dir;
    auto secrets = std::make_shared<SecretStore>(dir / "secrets");
    Store store(Store::Operations::over(secrets));
    // A fresh secret store reads as success with no item.
    EXPECT_FALSE(store.read().value());
    const Bytes first{'1'}, second{'2', '2'};
    ASSERT_TRUE(store.write(ByteView(first)));
    ASSERT_TRUE(store.write(ByteView(second)));
    EXPECT_EQ(store.read().value(), second);
    // The item is kept under the store's service and account names.
    EXPECT_EQ(secrets->read(Store::kService, Store::kAccount).value(), second);
    ASSERT_TRUE(store.write(std::nullopt));
    // Deleting twice succeeds; the second delete finds no item.
    ASSERT_TRUE(store.write(std::nullopt));
    EXPECT_FALSE(store.read().value());
    // A failing disk is a failure, and the old item stays.
    ASSERT_TRUE(store.write(ByteView(first)));
    // The injector fails every write stage, so the write fails and the earlier item stays
    // readable.
    secrets->setWriteFailureInjector([](file::WriteStage) { return true; });
    EXPECT_FALSE(store.write(ByteView(second)));
    EXPECT_EQ(store.read().value(), first);
}

}  // namespace
}  // namespace slate::account
