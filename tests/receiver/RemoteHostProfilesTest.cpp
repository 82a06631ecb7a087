/*
 * Tests the store of saved remote computers against a real settings file and a real secret store
 * in a temporary directory. Rig builds the store with credential callbacks that keep invitation
 * codes in the secret store, and reopen() rebuilds everything over the same files, as a restart
 * would. EdgeCases runs a table of cases, each on its own fresh Rig. The other tests use the
 * fixture's Rig and cover the eight-computer limit, failed credential writes and deletes, and
 * state that survives a restart. Every mutating call takes a permission flag, and with false it
 * must change nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pairing/RelayInvitation.h"
#include "platform/AtomicFile.h"
#include "platform/Encoding.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/RemoteHostProfiles.h"
#include "support/TempDir.h"

namespace slate {
namespace {

// The rig's callbacks and the tests' direct secret-store reads and writes both use this service
// name, so storedCode() sees exactly what the store wrote.
constexpr std::string_view kService = "test.relay.credentials";

// Each call makes a new invitation, and so a new room, so successive computers never share an id.
// EXPECT rather than ASSERT is used because this helper returns a value.
std::string newCode() {
    auto invitation = RelayInvitation::generate("relay.example.net", 7443);
    EXPECT_TRUE(invitation.has_value());
    return invitation->encodedCode();
}

// Dereferences the result, so call it only with codes that parse. The room is also the profile id,
// as the restart test shows by selecting and enrolling under roomOf(codes[0]).
std::string roomOf(const std::string& code) {
    return *RemoteHostProfiles::invitationRoom(code);
}

// Base64 of `size` bytes that all equal `fill`. A different fill gives a different key; keyOf(1,
// 31) is the too-short key in the malformed-identity case.
std::string keyOf(std::uint8_t fill, std::size_t size = 32) {
    return encoding::base64(Bytes(size, fill));
}

// 64 copies of one character. Lowercase hex digits are accepted as identities, while 64 'A's are
// refused. The ordering test tells profiles apart by this first character.
std::string hexID(char digit) {
    return std::string(64, digit);
}

// add, remove and migrateLegacy return RemoteHostProfilesError, which can hold either a profile
// error or a relay error. This wraps a profile error so EXPECT_EQ compares like types. enrollLAN,
// select and rename return the bare profile error.
RemoteHostProfilesError own(RemoteHostProfileError error) {
    return RemoteHostProfilesError(error);
}

// A store over a real settings file and a real secret store, reopened at will
// as the receiver would be after a restart.
struct Rig {
    // The store exists from construction, so every test can use it at once.
    Rig() { reopen(); }

    // The store is reset first so that it is destroyed before the UserDefaults it was built over
    // is replaced. Both objects are then reloaded from defaults.json, and the clock lambda reads
    // `now` each time it is called.
    void reopen() {
        store.reset();
        defaults = std::make_unique<UserDefaults>(dir / "defaults.json");
        store = std::make_unique<RemoteHostProfiles>(*defaults, credentials(), [this] { return now; });
    }

    // Four callbacks in order: room of a code, save, load and remove. Save refuses an unparsable
    // code with invalidInvitation before it touches the secret store, and maps any secret-store
    // failure to closed. Remove treats notFound as success, which the failed-delete test relies on
    // once the item is gone.
    RemoteHostProfiles::Credentials credentials() {
        return {
            RemoteHostProfiles::invitationRoom,
            [this](std::string_view code, std::string_view account) -> Status<RelayError> {
                if (!RelayInvitation::parse(code)) return fail(RelayError::invalidInvitation);
                if (!secrets.save(kService, account, viewOf(code))) return fail(RelayError::closed);
                return {};
            },
            [this](std::string_view account) -> std::optional<std::string> {
                auto bytes = secrets.read(kService, account);
                if (!bytes) return std::nullopt;
                return toString(*bytes);
            },
            [this](std::string_view account) -> Status<RelayError> {
                auto removed = secrets.remove(kService, account);
                if (!removed && removed.error() != SecretStoreError::notFound) return fail(RelayError::closed);
                return {};
            },
        };
    }

    // Reads the secret store directly, past the store's own checks, so tests see what was really
    // written or deleted.
    std::optional<std::string> storedCode(std::string_view account) {
        auto bytes = secrets.read(kService, account);
        if (!bytes) return std::nullopt;
        return toString(*bytes);
    }

    // Reads the raw settings file, capped at 1 << 20 = 1,048,576 bytes. An absent file reads as an
    // empty string, so before-and-after comparisons catch any write at all.
    std::string settingsText() {
        auto bytes = file::readWhole(dir / "defaults.json", 1 << 20);
        return bytes ? toString(*bytes) : std::string();
    }

    // Adds `count` computers named "Mac 1" ... and returns their codes.
    std::vector<std::string> addComputers(int count) {
        // Codes come back in insertion order, so codes[2] belongs to "Mac 3".
        std::vector<std::string> codes;
        for (int i = 0; i < count; ++i) {
            codes.push_back(newCode());
            EXPECT_TRUE(store->add(codes.back(), "Mac " + std::to_string(i + 1), true));
        }
        return codes;
    }

    // Member order matters. dir is constructed before secrets, which is built under it, and store
    // is destroyed before defaults, which it was built over.
    test::TempDir dir;
    SecretStore secrets{dir / "secrets"};
    // select() stamps lastUsed with this value, which the ordering test compares exactly.
    double now = 1'700'000'000.5;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<RemoteHostProfiles> store;
};

// Inheriting Rig lets test bodies use store, secrets and the helpers directly.
class RemoteHostProfilesTest : public ::testing::Test, public Rig {};

// Each case runs on the fresh Rig made in the loop below, and SCOPED_TRACE labels failures with
// the case name. An ASSERT inside a case returns only from its lambda, so the later cases still
// run.
TEST_F(RemoteHostProfilesTest, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> run;
    };
    const std::vector<Case> cases = {
        {"default name takes the smallest free number",
         [](Rig& t) {
             // This name is treated as no name at all and is replaced by a numbered default with
             // userNamed false.
             auto first = t.store->add(newCode(), "已配对电脑", true);
             ASSERT_TRUE(first);
             EXPECT_EQ(first->name, "电脑 1");
             EXPECT_FALSE(first->userNamed);
             // An explicit name takes number 3. The next default then traces as follows: 1 is
             // used, 2 is free, so it gets "电脑 2", not the count plus one.
             ASSERT_TRUE(t.store->add(newCode(), "电脑 3", true));
             auto third = t.store->add(newCode(), "已配对电脑", true);
             ASSERT_TRUE(third);
             EXPECT_EQ(third->name, "电脑 2");
             EXPECT_FALSE(third->userNamed);
             auto named = t.store->add(newCode(), "Studio", true);
             ASSERT_TRUE(named);
             EXPECT_TRUE(named->userNamed);
         }},
        {"adding a saved room rewrites only its credential, even when full",
         [](Rig& t) {
             auto codes = t.addComputers(8);
             // Another invitation to the same room (same key, other relay).
             auto original = RelayInvitation::parse(codes[2]);
             ASSERT_TRUE(original);
             auto settingsBefore = t.settingsText();
             // Re-adding a saved room returns the existing profile, keeping "Mac 3" and ignoring
             // "New name". The count stays at 8 despite the limit, the settings file is
             // byte-identical, and the code is rewritten under the room's account.
             auto profile = t.store->add(codes[2], "New name", true);
             ASSERT_TRUE(profile);
             EXPECT_EQ(profile->name, "Mac 3");
             EXPECT_EQ(t.store->profiles().size(), 8u);
             EXPECT_EQ(t.settingsText(), settingsBefore);
             EXPECT_EQ(t.storedCode(RemoteHostProfiles::account(roomOf(codes[2]))), codes[2]);
         }},
        {"a ninth computer's name is checked before the limit",
         [](Rig& t) {
             t.addComputers(8);
             // Names are checked before the limit: 61 characters gives invalidName even with eight
             // saved, and a valid name then gives limitReached.
             EXPECT_EQ(t.store->add(newCode(), std::string(61, 'x'), true).error(),
                       own(RemoteHostProfileError::invalidName));
             EXPECT_EQ(t.store->add(newCode(), "Ninth", true).error(),
                       own(RemoteHostProfileError::limitReached));
         }},
        {"enrollLAN never replaces a pinned key and keeps a user's name",
         [](Rig& t) {
             auto id = hexID('a');
             ASSERT_TRUE(t.store->enrollLAN(id, "Office PC", "windows", keyOf(1), true));
             auto before = t.store->profiles();
             // A different key for an enrolled id is refused and leaves the whole list equal to
             // `before`, so the first key stays pinned.
             EXPECT_EQ(t.store->enrollLAN(id, "Office PC", "windows", keyOf(2), true).error(),
                       RemoteHostProfileError::invalidIdentity);
             EXPECT_EQ(t.store->profiles(), before);

             // The same key with a new host name updates the name while the profile is not
             // user-named. After rename() marks it, a later host name no longer replaces it.
             auto renamedByHost = t.store->enrollLAN(id, "Office PC 2", "windows", keyOf(1), true);
             ASSERT_TRUE(renamedByHost);
             EXPECT_EQ(renamedByHost->name, "Office PC 2");
             ASSERT_TRUE(t.store->rename(id, "Mine", true));
             auto kept = t.store->enrollLAN(id, "Host name", "windows", keyOf(1), true);
             ASSERT_TRUE(kept);
             EXPECT_EQ(kept->name, "Mine");

             // An invitation-only computer gets its key pinned by a later enrolment.
             auto code = newCode();
             auto added = t.store->add(code, "Laptop", true);
             ASSERT_TRUE(added);
             // The invitation-only profile has no key yet. Enrolment adds its OS and key but keeps
             // the name given at add().
             auto enrolled = t.store->enrollLAN(added->id, "MacBook", "macos", keyOf(3), true);
             ASSERT_TRUE(enrolled);
             EXPECT_EQ(enrolled->hostOS, "macos");
             EXPECT_EQ(enrolled->publicKey, keyOf(3));
             EXPECT_EQ(enrolled->name, "Laptop");  // the user named it when adding
         }},
        {"enrollLAN refuses malformed identities",
         [](Rig& t) {
             struct Bad {
                 std::string id, os, key;
             };
             // Refused in turn: uppercase hex, 65 characters, the OS "linux", a 31-byte key and
             // text that isn't base64. None of them is saved.
             for (const auto& bad : std::vector<Bad>{{std::string(64, 'A'), "macos", keyOf(1)},
                                                     {hexID('b') + "0", "macos", keyOf(1)},
                                                     {hexID('b'), "linux", keyOf(1)},
                                                     {hexID('b'), "macos", keyOf(1, 31)},
                                                     {hexID('b'), "macos", "not base64"}}) {
                 EXPECT_EQ(t.store->enrollLAN(bad.id, "PC", bad.os, bad.key, true).error(),
                           RemoteHostProfileError::invalidIdentity)
                     << bad.id << " " << bad.os << " " << bad.key;
             }
             EXPECT_TRUE(t.store->profiles().empty());
         }},
        {"rename trims and refuses control characters and lengths",
         [](Rig& t) {
             auto id = t.store->add(newCode(), "PC", true)->id;
             // Surrounding spaces are trimmed and the profile is marked user-named.
             ASSERT_TRUE(t.store->rename(id, "  Den  ", true));
             EXPECT_EQ(t.store->profiles()[0].name, "Den");
             EXPECT_TRUE(t.store->profiles()[0].userNamed);
             // Each is refused: a tab, a trailing newline, empty, spaces only (empty once trimmed)
             // and a zero-width space.
             for (std::string bad : {"Tab\there", "Trailing\n", "", "   ", "zero\u200Bwidth"}) {
                 EXPECT_EQ(t.store->rename(id, bad, true).error(), RemoteHostProfileError::invalidName)
                     << bad;
             }
             std::string sixty;
             for (int i = 0; i < 60; ++i) sixty += "电";
             // The limit counts characters, not bytes: 60 of these take 180 UTF-8 bytes and pass,
             // while 61 are refused.
             EXPECT_TRUE(t.store->rename(id, sixty, true));
             EXPECT_EQ(t.store->rename(id, sixty + "脑", true).error(), RemoteHostProfileError::invalidName);
             // A flag is one character however many bytes it takes.
             std::string flags;
             // 60 flags are 120 code points and 480 bytes yet still pass, so the count is of whole
             // characters, not code points.
             for (int i = 0; i < 60; ++i) flags += "\U0001F1E8\U0001F1F3";
             EXPECT_TRUE(t.store->rename(id, flags, true));
             // The name is checked before the id.
             EXPECT_EQ(t.store->rename(hexID('c'), "", true).error(), RemoteHostProfileError::invalidName);
             // With a valid name, an unknown id gives notFound.
             EXPECT_EQ(t.store->rename(hexID('c'), "Fine", true).error(), RemoteHostProfileError::notFound);
         }},
        {"removing the selected computer clears the selection, another leaves it",
         [](Rig& t) {
             auto a = t.store->add(newCode(), "A", true)->id;
             auto b = t.store->add(newCode(), "B", true)->id;
             ASSERT_TRUE(t.store->select(a, true));
             // Removing an unselected computer keeps the selection and the resume flag, and it
             // deletes only that computer's credential.
             ASSERT_TRUE(t.store->remove(b, true));
             EXPECT_EQ(t.store->selectedID(), a);
             EXPECT_TRUE(t.store->canResumeManagedConnection());
             EXPECT_EQ(t.storedCode(RemoteHostProfiles::account(b)), std::nullopt);
             ASSERT_TRUE(t.store->remove(a, true));
             EXPECT_EQ(t.store->selectedID(), std::nullopt);
             EXPECT_FALSE(t.store->canResumeManagedConnection());
             // A second removal of the same id gives notFound wrapped in the store-level error
             // type.
             EXPECT_EQ(t.store->remove(a, true).error(), RemoteHostProfilesError(RemoteHostProfileError::notFound));
         }},
        {"missing switches and userNamed read with their defaults and are written back",
         [](Rig& t) {
             // The document lacks the switch, userNamed, canResumeManagedConnection and the host
             // fields. After reopen these read as automatic switching on and userNamed false.
             std::string document = R"({"profiles":[{"id":")" + hexID('d') +
                                    R"(","name":"Old","autoConnect":true,"lastUsed":12}],"migrated":true})";
             ASSERT_TRUE(t.defaults->setData(RemoteHostProfiles::kDefaultsKey, viewOf(document)));
             t.reopen();
             EXPECT_TRUE(t.store->automaticSwitchEnabled());
             ASSERT_EQ(t.store->profiles().size(), 1u);
             EXPECT_FALSE(t.store->profiles()[0].userNamed);
             EXPECT_EQ(t.store->profiles()[0].lastUsed, 12);
             // setSelectedForAttempt writes the whole state back with the defaults filled in. It
             // does not stamp lastUsed, so 12 survives.
             ASSERT_TRUE(t.store->setSelectedForAttempt(hexID('d'), true));
             auto written = RemoteHostProfiles::decode(*t.defaults->data(RemoteHostProfiles::kDefaultsKey));
             ASSERT_TRUE(written);
             EXPECT_TRUE(written->automaticSwitchEnabled);
             EXPECT_TRUE(written->migrated);
             EXPECT_FALSE(written->canResumeManagedConnection);  // only select() allows resuming
             EXPECT_EQ(written->profiles[0].lastUsed, 12);
         }},
        {"one malformed profile makes the stored state unreadable",
         [](Rig& t) {
             // The bad profiles: missing lastUsed, autoConnect as a number and hostOS as a number.
             // Each sits beside a valid profile, and the whole list still reads as empty, not just
             // the bad entry dropped.
             for (std::string profile :
                  {R"({"id":"x","name":"n","autoConnect":true})",
                   R"({"id":"x","name":"n","autoConnect":1,"lastUsed":0})",
                   R"({"id":"x","name":"n","autoConnect":true,"lastUsed":0,"hostOS":7})"}) {
                 std::string document =
                     R"({"profiles":[{"id":"y","name":"ok","autoConnect":true,"lastUsed":0},)" + profile +
                     "]}";
                 ASSERT_TRUE(t.defaults->setData(RemoteHostProfiles::kDefaultsKey, viewOf(document)));
                 t.reopen();
                 EXPECT_TRUE(t.store->profiles().empty()) << profile;
             }
         }},
        {"canConnectLocally needs a pinned key or a code that names the computer",
         [](Rig& t) {
             ASSERT_TRUE(t.store->enrollLAN(hexID('e'), "Enrolled", "macos", keyOf(5), true));
             EXPECT_TRUE(t.store->canConnectLocally(hexID('e')));
             // An enrolled computer connects by its pinned key and has no code.
             EXPECT_EQ(t.store->code(hexID('e'), true), std::nullopt);

             auto code = newCode();
             auto id = t.store->add(code, "Invited", true)->id;
             EXPECT_TRUE(t.store->canConnectLocally(id));
             EXPECT_EQ(t.store->code(id, true), code);
             // With the permission flag false, no code is handed out.
             EXPECT_EQ(t.store->code(id, false), std::nullopt);
             // A code under the account that names another room is not handed out.
             ASSERT_TRUE(t.secrets.save(kService, RemoteHostProfiles::account(id), viewOf(newCode())));
             EXPECT_FALSE(t.store->canConnectLocally(id));
             EXPECT_EQ(t.store->code(id, true), std::nullopt);
             (void)t.secrets.remove(kService, RemoteHostProfiles::account(id));
             // With the code gone and no pinned key, the invited computer can't connect locally,
             // and neither can an unknown id.
             EXPECT_FALSE(t.store->canConnectLocally(id));
             EXPECT_FALSE(t.store->canConnectLocally(hexID('f')));
         }},
        {"equal last use lists the smaller id first; select stamps the time",
         [](Rig& t) {
             ASSERT_TRUE(t.store->enrollLAN(hexID('9'), "Nine", "macos", keyOf(9), true));
             ASSERT_TRUE(t.store->enrollLAN(hexID('1'), "One", "macos", keyOf(1), true));
             ASSERT_TRUE(t.store->enrollLAN(hexID('5'), "Five", "macos", keyOf(5), true));
             auto ids = [&t] {
                 std::vector<std::string> out;
                 for (const auto& p : t.store->profiles()) out.push_back(p.id.substr(0, 1));
                 return out;
             };
             // None has been selected, so their lastUsed values are equal and the list orders by
             // id ascending: 1, 5, 9.
             EXPECT_EQ(ids(), (std::vector<std::string>{"1", "5", "9"}));
             // select() stamps `now`, which moves 9 to the front.
             ASSERT_TRUE(t.store->select(hexID('9'), true));
             EXPECT_EQ(ids(), (std::vector<std::string>{"9", "1", "5"}));
             EXPECT_EQ(t.store->profiles()[0].lastUsed, t.now);
             // setSelectedForAttempt changes the selection but not lastUsed, so the order stays as
             // it was.
             ASSERT_TRUE(t.store->setSelectedForAttempt(hexID('5'), true));
             EXPECT_EQ(t.store->selectedID(), hexID('5'));
             EXPECT_EQ(ids(), (std::vector<std::string>{"9", "1", "5"}));
         }},
        {"without permission nothing changes",
         [](Rig& t) {
             auto id = t.store->add(newCode(), "PC", true)->id;
             auto before = t.settingsText();
             // Denial comes before any other check: even a fresh valid code is refused, the
             // settings file stays byte-identical and one profile remains.
             EXPECT_EQ(t.store->add(newCode(), "X", false).error(), own(RemoteHostProfileError::denied));
             EXPECT_EQ(t.store->enrollLAN(hexID('a'), "X", "macos", keyOf(1), false).error(),
                       RemoteHostProfileError::denied);
             EXPECT_EQ(t.store->select(id, false).error(), RemoteHostProfileError::denied);
             EXPECT_EQ(t.store->setSelectedForAttempt(id, false).error(), RemoteHostProfileError::denied);
             EXPECT_EQ(t.store->rename(id, "Y", false).error(), RemoteHostProfileError::denied);
             EXPECT_EQ(t.store->remove(id, false).error(), RemoteHostProfilesError(RemoteHostProfileError::denied));
             EXPECT_EQ(t.store->migrateLegacy(false).error(), own(RemoteHostProfileError::denied));
             EXPECT_EQ(t.settingsText(), before);
             EXPECT_EQ(t.store->profiles().size(), 1u);
         }},
        {"an unparsable code passes the invitation error through",
         [](Rig& t) {
             // The relay's invitation error is returned inside the store-level error, not mapped
             // to a profile error.
             EXPECT_EQ(t.store->add("LF1.nonsense", "PC", true).error(),
                       RemoteHostProfilesError(RelayError::invalidInvitation));
         }},
        {"the old single credential moves into a profile once",
         [](Rig& t) {
             EXPECT_TRUE(t.store->migrateLegacy(true));  // nothing stored: not marked migrated
             auto legacy = newCode();
             ASSERT_TRUE(t.secrets.save(kService, RemoteHostProfiles::kLegacyAccount, viewOf(legacy)));
             // The legacy code becomes one profile whose id is its room. It gets a fixed default
             // name, is selected without resume permission and is readable through code().
             ASSERT_TRUE(t.store->migrateLegacy(true));
             auto id = roomOf(legacy);
             ASSERT_EQ(t.store->profiles().size(), 1u);
             EXPECT_EQ(t.store->profiles()[0].name, "历史配对电脑");
             EXPECT_FALSE(t.store->profiles()[0].userNamed);
             EXPECT_EQ(t.store->selectedID(), id);
             EXPECT_FALSE(t.store->canResumeManagedConnection());
             EXPECT_EQ(t.store->code(id, true), legacy);
             EXPECT_EQ(t.storedCode(RemoteHostProfiles::kLegacyAccount), legacy);  // left in place
             // Once migrated, a later old credential is not moved again.
             ASSERT_TRUE(t.store->remove(id, true));
             // Removal deletes the legacy item because it names the removed room. The store is now
             // marked migrated, so the next legacy code is ignored and the list stays empty.
             EXPECT_EQ(t.storedCode(RemoteHostProfiles::kLegacyAccount),
                       std::nullopt);  // it named the removed one
             ASSERT_TRUE(t.secrets.save(kService, RemoteHostProfiles::kLegacyAccount, viewOf(newCode())));
             ASSERT_TRUE(t.store->migrateLegacy(true));
             EXPECT_TRUE(t.store->profiles().empty());
         }},
        {"removing keeps an old credential that names another computer or does not parse",
         [](Rig& t) {
             auto id = t.store->add(newCode(), "PC", true)->id;
             // The legacy item doesn't parse, so removing a computer leaves it in place.
             ASSERT_TRUE(t.secrets.save(kService, RemoteHostProfiles::kLegacyAccount, viewOf("garbage")));
             ASSERT_TRUE(t.store->remove(id, true));
             EXPECT_EQ(t.storedCode(RemoteHostProfiles::kLegacyAccount), "garbage");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig fresh;
        c.run(fresh);
    }
}

TEST_F(RemoteHostProfilesTest, HoldsAtMostEightComputers) {
    // The limit counts both kinds: seven invited computers plus one enrolled make eight.
    addComputers(7);
    ASSERT_TRUE(store->enrollLAN(hexID('a'), "Eighth", "macos", keyOf(1), true));
    EXPECT_EQ(store->profiles().size(), 8u);

    EXPECT_EQ(store->add(newCode(), "Ninth", true).error(), own(RemoteHostProfileError::limitReached));
    EXPECT_EQ(store->enrollLAN(hexID('b'), "Ninth", "macos", keyOf(2), true).error(),
              RemoteHostProfileError::limitReached);
    auto legacy = newCode();
    ASSERT_TRUE(secrets.save(kService, RemoteHostProfiles::kLegacyAccount, viewOf(legacy)));
    // A refused migration writes nothing under the room's account, so the limit is checked before
    // the credential is saved.
    EXPECT_EQ(store->migrateLegacy(true).error(), own(RemoteHostProfileError::limitReached));
    // Nothing of the refused computers reached the secret store.
    EXPECT_EQ(storedCode(RemoteHostProfiles::account(roomOf(legacy))), std::nullopt);

    // Updating a saved computer is never refused for the limit.
    EXPECT_TRUE(store->enrollLAN(hexID('a'), "Eighth", "windows", keyOf(1), true));
    EXPECT_EQ(store->profiles().size(), 8u);
    // After a removal there is room again.
    ASSERT_TRUE(store->remove(hexID('a'), true));
    EXPECT_TRUE(store->add(newCode(), "Eighth again", true));
}

TEST_F(RemoteHostProfilesTest, RefusedCredentialWriteLeavesTheListUnchanged) {
    auto kept = addComputers(1);
    auto settingsBefore = settingsText();
    // Saves fail at the write stage, so the rig's save callback reports closed.
    secrets.setWriteFailureInjector([](file::WriteStage stage) { return stage == file::WriteStage::write; });

    auto code = newCode();
    EXPECT_EQ(store->add(code, "Refused", true).error(), RemoteHostProfilesError(RelayError::closed));
    auto legacy = newCode();
    // The injector is cleared only long enough to plant a legacy code. Migration then fails at the
    // rename stage.
    secrets.setWriteFailureInjector({});
    ASSERT_TRUE(secrets.save(kService, RemoteHostProfiles::kLegacyAccount, viewOf(legacy)));
    secrets.setWriteFailureInjector([](file::WriteStage stage) { return stage == file::WriteStage::rename; });
    EXPECT_EQ(store->migrateLegacy(true).error(), RemoteHostProfilesError(RelayError::closed));

    // Neither failed attempt changed the list, the selection, the settings file or the secret
    // store.
    ASSERT_EQ(store->profiles().size(), 1u);
    EXPECT_EQ(store->profiles()[0].name, "Mac 1");
    EXPECT_EQ(store->selectedID(), std::nullopt);
    EXPECT_EQ(settingsText(), settingsBefore);
    EXPECT_EQ(storedCode(RemoteHostProfiles::account(roomOf(code))), std::nullopt);

    // The failed migration is tried again once the store accepts writes.
    secrets.setWriteFailureInjector({});
    // After reopen, the state read back from the file is still not marked migrated, so the retry
    // brings in the legacy computer.
    reopen();
    ASSERT_TRUE(store->migrateLegacy(true));
    EXPECT_EQ(store->profiles().size(), 2u);
}

TEST_F(RemoteHostProfilesTest, StateSurvivesARestartWithoutCredentialsInTheSettings) {
    auto codes = addComputers(2);
    auto first = roomOf(codes[0]);
    // Enrolling the first computer pins its key. Its name stays "Mac 1" because addComputers gave
    // it explicitly.
    ASSERT_TRUE(store->enrollLAN(first, "Host name", "windows", keyOf(4), true));
    ASSERT_TRUE(store->select(first, true));
    ASSERT_TRUE(store->rename(roomOf(codes[1]), "Den", true));
    auto profiles = store->profiles();

    reopen();
    // Profiles, selection, resume permission and the code itself all come back after reopen, the
    // code from the secret store.
    EXPECT_EQ(store->profiles(), profiles);
    EXPECT_EQ(store->selectedID(), first);
    EXPECT_TRUE(store->canResumeManagedConnection());
    EXPECT_EQ(store->code(first, true), codes[0]);

    // The stored document holds the rooms, never the invitation codes or keys.
    auto stored = defaults->data(RemoteHostProfiles::kDefaultsKey);
    ASSERT_TRUE(stored);
    auto text = toString(*stored);
    EXPECT_NE(text.find(first), std::string::npos);
    for (const auto& code : codes) {
        // Neither a 24-character slice from inside each code nor the base64 room key appears in
        // the settings, while the room id does.
        EXPECT_EQ(text.find(code.substr(4, 24)), std::string::npos);
        auto invitation = RelayInvitation::parse(code);
        ASSERT_TRUE(invitation);
        EXPECT_EQ(text.find(encoding::base64(Bytes(invitation->key().begin(), invitation->key().end()))),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace slate

namespace slate {
namespace {

// A credential that cannot be deleted is never reported as removed: the
// computer stays saved (with its code) and the error comes back.
TEST_F(RemoteHostProfilesTest, AFailedCredentialDeleteKeepsTheComputer) {
    auto codes = addComputers(1);
    const std::string id = roomOf(codes[0]);
    // Takes the first entry in the secrets directory. addComputers(1) saved one credential there,
    // and an empty path means none was found.
    const auto item = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir / "secrets")) return entry.path();
        return std::filesystem::path();
    }();
    ASSERT_FALSE(item.empty());
    std::filesystem::remove(item);
    std::filesystem::create_directories(item / "held");  // unlink now fails
    // Deletion fails with an error other than notFound, which the rig maps to closed. The profile
    // is kept.
    EXPECT_EQ(store->remove(id, true).error(), RemoteHostProfilesError(RelayError::closed));
    ASSERT_EQ(store->profiles().size(), 1u);
    EXPECT_EQ(store->profiles()[0].id, id);

    // With the item gone, the secret store reports notFound, which the rig's remove callback
    // treats as success, so the profile is dropped.
    std::filesystem::remove_all(item);
    EXPECT_TRUE(store->remove(id, true));  // a missing item counts as deleted
    EXPECT_TRUE(store->profiles().empty());
}

}  // namespace
}  // namespace slate
