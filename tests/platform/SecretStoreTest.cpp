/*
 * Checks SecretStore, which keeps byte items under a service and account pair, one file per item
 * inside a single folder. The tests reopen a store over the same folder to see what persisted.
 * They inspect the folder for file modes, names and leftovers. Two hooks reach paths that ordinary
 * calls cannot: a write-failure injector and a read timing hook. Results come back as
 * expected-style values whose error() is a SecretStoreError.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/SecretStore.h"
#include "support/FileAndTime.h"
#include "support/TempDir.h"

namespace slate {
namespace {

namespace fs = std::filesystem;
using Stage = file::WriteStage;

using test::fileMode;

// Lists the folder's direct entries in directory order. Tests compare counts, or folders holding a
// single entry.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

std::string readText(const SecretStore& store, std::string_view service, std::string_view account) {
    auto bytes = store.read(service, account);
    // A failed read shows as "<error>", a text no test stores.
    return bytes ? toString(*bytes) : "<error>";
}

TEST(SecretStore, ItemsSurviveARestartInOwnerOnlyFilesNamedByDigest) {
    test::TempDir dir;
    fs::path folder = dir / "data" / "secrets";
    // A permissive umask must not loosen the modes.
    mode_t previous = ::umask(0);
    {
        SecretStore store(folder);
        // The umask is 0 at this point, so any mode narrower than 0777 comes from the store
        // itself.
        ASSERT_TRUE(store.save("QuillMark.LANPairing", "host-7f3a@example", toBytes("pairing-key-1")));
    }
    ::umask(previous);

    // A second store over the same folder reads what the first one wrote.
    SecretStore reopened(folder);
    EXPECT_EQ(readText(reopened, "QuillMark.LANPairing", "host-7f3a@example"), "pairing-key-1");
    EXPECT_EQ(fileMode(folder), 0700u);
    auto files = entries(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fileMode(files[0]), 0600u);
    std::string name = files[0].filename().string();
    // File names are 64 lower-case hex characters rather than the service or account, so caller
    // text never becomes part of a path.
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
}

TEST(SecretStore, TightensALooserFolderAndItem) {
    test::TempDir dir;
    fs::path folder = dir / "secrets";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    // Opening the store narrows the 0755 folder to 0700.
    SecretStore store(folder);
    EXPECT_EQ(fileMode(folder), 0700u);

    ASSERT_TRUE(store.save("s", "a", toBytes("x")));
    fs::path item = entries(folder).at(0);
    ::chmod(item.c_str(), 0644);
    // Reading an item loosened to 0644 narrows it back to 0600.
    EXPECT_EQ(readText(store, "s", "a"), "x");
    EXPECT_EQ(fileMode(item), 0600u);
}

TEST(SecretStore, AddUpdateSaveRemoveFollowKeychainSemantics) {
    test::TempDir dir;
    SecretStore store(dir / "secrets");
    // On an empty store, read, update and remove all report notFound.
    EXPECT_EQ(store.read("svc", "acct").error(), SecretStoreError::notFound);
    EXPECT_EQ(store.update("svc", "acct", toBytes("v0")).error(), SecretStoreError::notFound);
    EXPECT_EQ(store.remove("svc", "acct").error(), SecretStoreError::notFound);

    EXPECT_TRUE(store.add("svc", "acct", toBytes("v1")));
    // add refuses a key that already exists and keeps the first value. update needs an existing
    // item, and save writes whether the item exists or not.
    EXPECT_EQ(store.add("svc", "acct", toBytes("v2")).error(), SecretStoreError::duplicate);
    EXPECT_EQ(readText(store, "svc", "acct"), "v1");
    EXPECT_TRUE(store.update("svc", "acct", toBytes("v3")));
    EXPECT_EQ(readText(store, "svc", "acct"), "v3");
    EXPECT_TRUE(store.save("svc", "acct", toBytes("v4")));
    EXPECT_TRUE(store.save("svc", "other", toBytes("w1")));
    EXPECT_EQ(readText(store, "svc", "acct"), "v4");
    EXPECT_EQ(readText(store, "svc", "other"), "w1");

    EXPECT_TRUE(store.remove("svc", "acct"));
    EXPECT_EQ(store.read("svc", "acct").error(), SecretStoreError::notFound);
    EXPECT_EQ(readText(store, "svc", "other"), "w1");

    // Empty items are items.
    EXPECT_TRUE(store.add("svc", "empty", {}));
    // A zero-byte item reads back as present and empty, not as notFound.
    EXPECT_TRUE(store.read("svc", "empty").has_value());
    EXPECT_TRUE(store.read("svc", "empty")->empty());
}

TEST(SecretStore, KeysThatConcatenateAlikeStayApartAndPathsNeverComeFromCallers) {
    test::TempDir dir;
    SecretStore store(dir / "secrets");
    // The first five pairs all join to "abc" without a separator, so the store must keep service
    // and account apart. The last two contain path parts.
    const std::pair<const char*, const char*> keys[] = {
        {"ab", "c"},  {"a", "bc"}, {"c", "ab"}, {"", "abc"}, {"abc", ""}, {"../../etc", "passwd"},
        {"x/y", "."},
    };
    for (auto [service, account] : keys) {
        ASSERT_TRUE(store.add(service, account, toBytes(std::string(service) + "|" + account))) << service;
    }
    for (auto [service, account] : keys) {
        EXPECT_EQ(readText(store, service, account), std::string(service) + "|" + account);
    }
    // Seven keys give seven files, and the temporary folder holds only the secrets folder.
    EXPECT_EQ(entries(dir / "secrets").size(), std::size(keys));
    EXPECT_EQ(entries(dir.path()).size(), 1u);  // nothing escaped the folder
}

TEST(SecretStore, AFailedWriteAtAnyStageKeepsThePreviousItem) {
    // Each pass fails a different stage of the file write: create, write, sync or rename.
    for (Stage failing : {Stage::create, Stage::write, Stage::sync, Stage::rename}) {
        test::TempDir dir;
        fs::path folder = dir / "secrets";
        SecretStore store(folder);
        ASSERT_TRUE(store.save("svc", "acct", toBytes("previous")));
        // The injector returns true for the stage that must fail.
        store.setWriteFailureInjector([failing](Stage stage) { return stage == failing; });

        EXPECT_EQ(store.save("svc", "acct", toBytes("replacement")).error(), SecretStoreError::io);
        EXPECT_EQ(store.add("svc", "fresh", toBytes("new")).error(), SecretStoreError::io);
        // A fresh store over the folder shows what is on disk.
        EXPECT_EQ(readText(SecretStore(folder), "svc", "acct"), "previous") << int(failing);
        EXPECT_EQ(store.read("svc", "fresh").error(), SecretStoreError::notFound);
        EXPECT_EQ(entries(folder).size(), 1u) << "no temporary file left behind";

        // An empty injector turns failures off, and the same save then succeeds.
        store.setWriteFailureInjector({});
        EXPECT_TRUE(store.save("svc", "acct", toBytes("replacement")));
        EXPECT_EQ(readText(store, "svc", "acct"), "replacement");
    }
}

TEST(SecretStore, RemovesTemporariesOfAnInterruptedWrite) {
    test::TempDir dir;
    fs::path folder = dir / "secrets";
    {
        SecretStore store(folder);
        ASSERT_TRUE(store.save("svc", "acct", toBytes("kept")));
    }
    fs::path item = entries(folder).at(0);
    // Imitates a write cut short: a hidden file named after the item, with a .tmp- suffix and 16
    // hex digits.
    std::ofstream(folder / ("." + item.filename().string() + ".tmp-0011223344556677")) << "half";
    // Opening the store deletes the leftover and keeps the item.
    SecretStore store(folder);
    EXPECT_EQ(entries(folder), std::vector<fs::path>{item});
    EXPECT_EQ(readText(store, "svc", "acct"), "kept");
}

// The read timings bracket every read, found or not, and only reads; the
// hook can read the store itself (it runs outside the store's lock), and a
// new hook replaces the old one.
TEST(SecretStore, TheReadTimingHookBracketsEachReadOutsideTheLock) {
    test::TempDir dir;
    SecretStore store(dir / "secrets");
    ASSERT_TRUE(store.add("svc", "present", toBytes("value")));

    std::vector<std::string> calls;
    bool nested = false;
    // The hook is called with true before a read and false after it.
    store.setReadTimingHook([&](bool started) {
        calls.push_back(started ? "start" : "end");
        // A read from the hook would deadlock under the store's lock.
        if (started && !nested) {
            nested = true;
            // The nested read brings its own start and end inside the outer pair, giving start,
            // start, end, end. nested limits this to one level.
            EXPECT_EQ(readText(store, "svc", "present"), "value");
        }
    });
    EXPECT_EQ(readText(store, "svc", "present"), "value");
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "start", "end", "end"}));

    calls.clear();
    // A missing item still brings one start and one end, while save and remove bring none.
    EXPECT_FALSE(store.read("svc", "absent"));
    ASSERT_TRUE(store.save("svc", "present", toBytes("other")));
    ASSERT_TRUE(store.remove("svc", "present"));
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "end"}));

    int replaced = 0;
    // The new hook replaces the recording one, so one read gives it two calls. After it is
    // cleared, the next read calls nothing, and calls stays at 2.
    store.setReadTimingHook([&](bool) { ++replaced; });
    (void)store.read("svc", "absent");
    store.setReadTimingHook({});
    (void)store.read("svc", "absent");
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(calls.size(), 2u);
}

TEST(SecretStore, NeverLogsContentsOrAccounts) {
    // Captures log lines so the test can search them.
    log::CaptureSink capture(false);
    test::TempDir dir;
    fs::path folder = dir / "secrets";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    // Tightening the 0777 folder, a failed sync and an item one byte over kMaxItemBytes all give
    // the store cause to log.
    SecretStore store(folder);
    ASSERT_TRUE(store.save("svc", "alice@example.com", toBytes("hunter2-secret")));
    store.setWriteFailureInjector([](Stage stage) { return stage == Stage::sync; });
    EXPECT_FALSE(store.save("svc", "alice@example.com", toBytes("hunter3-secret")));
    EXPECT_FALSE(store.save("svc", "alice@example.com", Bytes(SecretStore::kMaxItemBytes + 1, 'z')));

    EXPECT_FALSE(capture.lines().empty()) << "failures are reported";
    // No line may contain either secret value, the account name, or a run of the oversized
    // payload.
    for (const char* text : {"hunter2", "hunter3", "alice", "zzzz"})
        EXPECT_FALSE(capture.contains(text)) << text;
}

}  // namespace
}  // namespace slate
