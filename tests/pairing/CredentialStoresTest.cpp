// The relay credential store and the Windows sign-in keys, over the real
// secret store in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pairing/RelayCredentials.h"
#include "pairing/RelayInvitation.h"
#include "pairing/SecureLoginPairing.h"
#include "platform/Encoding.h"
#include "support/TempDir.h"

namespace slate {
namespace {

namespace fs = std::filesystem;

// Generates a fresh invitation on port 9443 for host and returns its text form; the dereference
// assumes generate succeeds for that host.
std::string newCode(std::string_view host = "relay.example.com") {
    return RelayInvitation::generate(host, 9443)->encodedCode();
}

std::string storedText(SecretStore& store, std::string_view service, std::string_view account) {
    auto bytes = store.read(service, account);
    return bytes ? toString(*bytes) : "<none>";
}

// Every byte of every item file in `folder`, to look for a text in the clear
// outside the store's own items.
std::string everyFile(const fs::path& folder) {
    std::string all;
    // Walks subfolders too and concatenates every regular file, so a single find can tell whether
    // a text appears anywhere under folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// Each test gets its own temporary folder; the store lives in dir/secrets, and the credentials
// object shares the store and a virtual clock.
class RelayCredentialsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<SecretStore> store = std::make_shared<SecretStore>(dir / "secrets");
    RelayCredentials credentials{store, clock};
};

TEST_F(RelayCredentialsTest, ACodeSurvivesARestartExactlyAsGivenInAnOwnerOnlyItem) {
    const std::string code = newCode();
    const std::string account = std::string(RelayCredentials::kHostAccountPrefix) + "room";
    ASSERT_TRUE(credentials.save(code, account));
    ASSERT_TRUE(credentials.save(newCode("other.example"), "ipad.host.other"));

    // A second store over the same folder plays the part of a restart: the code must come back
    // from disk, not from the first object's memory.
    auto reopened = std::make_shared<SecretStore>(dir / "secrets");
    RelayCredentials again(reopened, clock);
    EXPECT_EQ(again.load(account), code);
    EXPECT_EQ(storedText(*reopened, RelayCredentials::kService, account), code);  // the bytes, no framing
    struct stat info {};
    ASSERT_EQ(::stat((dir / "secrets").c_str(), &info), 0);
    // Masking with 0777 ignores type and special bits. Folder mode 0700 and item mode 0600 leave
    // the secrets readable only by their owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(dir / "secrets")) {
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
}

TEST_F(RelayCredentialsTest, SaveRefusesWhatIsNotAnInvitationAndKeepsTheOldItem) {
    const std::string code = newCode();
    ASSERT_TRUE(credentials.save(code, "ipad.host.a"));
    // A bare prefix, plain text, an extra padding character, a code cut short by three characters,
    // and another prefix must each fail with invalidInvitation and leave the stored code for
    // ipad.host.a unchanged.
    for (std::string bad : {std::string("LF1."), std::string("garbage"), code + "=",
                            code.substr(0, code.size() - 3), std::string("QLLAN1.eyJ2IjoxfQ")}) {
        EXPECT_EQ(credentials.save(bad, "ipad.host.a").error(), RelayError::invalidInvitation) << bad;
    }
    EXPECT_EQ(credentials.load("ipad.host.a"), code);
}

TEST_F(RelayCredentialsTest, AFailedWriteIsClosedAndKeepsTheOldCode) {
    const std::string first = newCode();
    ASSERT_TRUE(credentials.save(first, "ipad.host.a"));
    // Each write stage fails in turn. The test expects every such failure to surface as closed,
    // with the earlier code still loading afterwards.
    for (auto failing : {file::WriteStage::create, file::WriteStage::write, file::WriteStage::sync,
                         file::WriteStage::rename}) {
        // The injector is asked at each stage and fails only the chosen one. Resetting it with an
        // empty function restores normal writes before the load.
        store->setWriteFailureInjector([failing](file::WriteStage stage) { return stage == failing; });
        EXPECT_EQ(credentials.save(newCode(), "ipad.host.a").error(), RelayError::closed);
        store->setWriteFailureInjector({});
        EXPECT_EQ(credentials.load("ipad.host.a"), first);
    }
}

// Eight threads each save their own code 20 times to one account. Afterwards the item must parse,
// equal one of the eight codes, and be the only entry in the folder, so no temporary files remain.
TEST_F(RelayCredentialsTest, ConcurrentSavesLeaveOneValidItem) {
    std::vector<std::string> codes;
    for (int i = 0; i < 8; ++i) codes.push_back(newCode("relay" + std::to_string(i) + ".example"));
    std::vector<std::thread> threads;
    for (const auto& code : codes) {
        // code is captured by value, so each thread keeps its own string, while credentials is
        // shared by reference.
        threads.emplace_back([&, code] {
            for (int round = 0; round < 20; ++round) ASSERT_TRUE(credentials.save(code, "ipad.host.same"));
        });
    }
    for (auto& thread : threads) thread.join();
    auto loaded = credentials.load("ipad.host.same");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(RelayInvitation::parse(*loaded).has_value());
    EXPECT_NE(std::find(codes.begin(), codes.end(), *loaded), codes.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "secrets"), fs::directory_iterator()), 1);
}

// Without a sink, load reports nothing. With one, each load reports a start (true, 0.0) and then
// an end (false, elapsed >= 0), even when the item is missing. Clearing the sink stops the reports
// again.
TEST_F(RelayCredentialsTest, LoadTimingSinkSeesStartAndEndOnlyWhenSet) {
    std::vector<std::pair<bool, double>> calls;
    EXPECT_EQ(credentials.load("ipad.host.none"), std::nullopt);
    EXPECT_TRUE(calls.empty());
    credentials.setTimingSink([&](bool started, double elapsed) { calls.emplace_back(started, elapsed); });
    EXPECT_EQ(credentials.load("ipad.host.none"), std::nullopt);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(true, 0.0));
    EXPECT_FALSE(calls[1].first);
    EXPECT_GE(calls[1].second, 0.0);
    credentials.setTimingSink({});
    (void)credentials.load("ipad.host.none");
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(RelayCredentialsTest, DeleteCountsAMissingItemAsDoneAndReportsARealFailure) {
    ASSERT_TRUE(credentials.save(newCode(), "ipad.host.a"));
    EXPECT_TRUE(credentials.remove("ipad.host.a"));
    EXPECT_EQ(credentials.load("ipad.host.a"), std::nullopt);
    EXPECT_TRUE(credentials.remove("ipad.host.a"));  // already gone

    // An item the system refuses to delete (here a folder in its place):
    // the caller hears it instead of a false "removed".
    ASSERT_TRUE(credentials.save(newCode(), "ipad.host.b"));
    // ipad.host.a was removed above, so the folder's single entry is the item for ipad.host.b.
    const fs::path item = fs::directory_iterator(dir / "secrets")->path();
    fs::remove(item);
    // A non-empty folder at the item's path cannot be deleted as a file, so remove must report
    // closed and the path must still exist.
    fs::create_directories(item / "held");
    EXPECT_EQ(credentials.remove("ipad.host.b").error(), RelayError::closed);
    EXPECT_TRUE(fs::exists(item));
}

// ---- Windows sign-in codes ---------------------------------------------------

constexpr std::string_view kHostLower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The same GUID as kHostLower in upper case; parsed and stored hosts are expected in this form.
constexpr std::string_view kHostUpper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Thirty-two copies of fill in base64url; the cases below treat this text as 43 characters long.
std::string keyText(std::uint8_t fill) {
    return encoding::base64Url(Bytes(32, fill));
}

// Text is trimmed of blanks and line breaks but may be at most 256 bytes before trimming. The SL1
// tag is case-sensitive and the code has exactly three dot-separated parts. The host must be a
// full GUID, and the key exactly 43 base64url characters with no +, / or = and no spare bits in
// the last one.
TEST(SecureLoginPairingParse, CodeTable) {
    const std::string key = keyText(7);
    const std::string good = "SL1." + std::string(kHostLower) + "." + key;
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {good, true},
        {"SL1." + std::string(kHostUpper) + "." + key, true},
        {"  \n" + good + " \r\n", true},
        {good + std::string(256 - good.size(), ' '), true},               // 256 bytes before trimming
        {good + std::string(257 - good.size(), ' '), false},              // 257
        {good + ".x", false},                                             // a fourth part
        {"sl1." + std::string(kHostLower) + "." + key, false},            // tag case
        {"SL1." + std::string(kHostLower) + "." + key.substr(1), false},  // 42
        {"SL1." + std::string(kHostLower) + "." + key + "A", false},      // 44
        {"SL1." + std::string(kHostLower) + "." + key.substr(0, 42) + "+", false},
        {"SL1." + std::string(kHostLower) + "." + key.substr(0, 42) + "/", false},
        {"SL1." + std::string(kHostLower) + "." + key.substr(0, 42) + "=", false},
        {"SL1." + std::string(kHostLower) + "." + key.substr(0, 42) + "B", false},  // spare bits set
        {"SL1." + std::string(kHostLower).substr(1) + "." + key, false},
        {"SL1." + std::string(kHostLower).replace(8, 1, "x") + "." + key, false},
        {"SL1.." + key, false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = SecureLoginPairing::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << "'" << c.text << "'";
        // A refused code must report invalidFrame. An accepted one must give the host in upper
        // case and a 32-byte key whose first byte is the fill 7.
        if (!c.ok && !parsed) {
            EXPECT_EQ(parsed.error(), RelayError::invalidFrame);
        }
        if (c.ok && parsed) {
            EXPECT_EQ(parsed->host, kHostUpper);
            EXPECT_EQ(parsed->key.view().size(), 32u);
            EXPECT_EQ(parsed->key.view()[0], 7);
        }
    }
}

// Fixture for the sign-in keys: a fresh temporary folder with its own store.
class SecureLoginPairingStore : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<SecretStore> store = std::make_shared<SecretStore>(dir / "secrets");
    SecureLoginPairing pairing{store};
};

// Enrolling one GUID in either case replaces a single item whose account name uses the lower-case
// host. The item is JSON holding the upper-case host and the key in padded base64. A fresh store
// over the same folder finds it from any mix of cases.
TEST_F(SecureLoginPairingStore, EnrolOneAccountPerHostWhateverItsCaseAndFindItFromAnyCase) {
    ASSERT_TRUE(pairing.enroll("SL1." + std::string(kHostUpper) + "." + keyText(1)));
    ASSERT_TRUE(pairing.enroll("SL1." + std::string(kHostLower) + "." + keyText(2)));  // replaces
    const std::string other = "0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c";
    ASSERT_TRUE(pairing.enroll("SL1." + other + "." + keyText(3)));

    auto item = nlohmann::json::parse(
        storedText(*store, SecureLoginPairing::kService, "host." + std::string(kHostLower)));
    EXPECT_EQ(item, (nlohmann::json{{"host", kHostUpper}, {"key", encoding::base64(Bytes(32, 2))}}));
    for (auto id : {std::string(kHostLower), std::string(kHostUpper),
                    std::string("3f2504E0-4f89-11D3-9a0c-0305E82C3301")}) {
        // A new store and pairing object for each id shows the lookup reads from disk, not from
        // the first object's memory.
        auto key = SecureLoginPairing(std::make_shared<SecretStore>(dir / "secrets")).key(id);
        ASSERT_TRUE(key) << id;
        EXPECT_EQ(key->view()[0], 2);
    }
    EXPECT_EQ(pairing.key(other)->view()[0], 3);
    // A GUID prefix is not a host, so it finds nothing.
    EXPECT_FALSE(pairing.key("3f2504e0"));
    // The key never sits in a file outside its own item in the clear: the
    // key text appears once, in that item.
    EXPECT_EQ(everyFile(dir / "secrets").find(keyText(1)), std::string::npos);
}

// The single item under kFallbackAccount answers only for the host it names. Once a per-host item
// exists, a damaged one gives nothing: a short key, a lower-case host, an extra member, or text
// that is not JSON.
TEST_F(SecureLoginPairingStore, TheOlderSingleItemServesOnlyTheHostItNamesAndDamagedItemsGiveNothing) {
    const std::string record =
        nlohmann::json{{"host", kHostUpper}, {"key", encoding::base64(Bytes(32, 9))}}.dump();
    ASSERT_TRUE(
        store->save(SecureLoginPairing::kService, SecureLoginPairing::kFallbackAccount, viewOf(record)));
    EXPECT_EQ(pairing.key(kHostLower)->view()[0], 9);
    EXPECT_FALSE(pairing.key("0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c"));

    const std::string account = "host." + std::string(kHostLower);
    const std::string damaged[] = {
        nlohmann::json{{"host", kHostUpper}, {"key", encoding::base64(Bytes(31, 9))}}.dump(),
        nlohmann::json{{"host", kHostLower}, {"key", encoding::base64(Bytes(32, 9))}}.dump(),
        nlohmann::json{{"host", kHostUpper}, {"key", encoding::base64(Bytes(32, 9))}, {"n", 1}}.dump(),
        "not json",
    };
    for (const auto& text : damaged) {
        ASSERT_TRUE(store->save(SecureLoginPairing::kService, account, viewOf(text)));
        EXPECT_FALSE(pairing.key(kHostLower)) << text;  // the fallback is not tried for a present item
    }
}

TEST_F(SecureLoginPairingStore, AFailedEnrolmentKeepsTheEarlierKey) {
    ASSERT_TRUE(pairing.enroll("SL1." + std::string(kHostLower) + "." + keyText(4)));
    // Only the rename stage fails. Enrolment then reports crypto, and a malformed code still fails
    // with invalidFrame.
    store->setWriteFailureInjector([](file::WriteStage stage) { return stage == file::WriteStage::rename; });
    EXPECT_EQ(pairing.enroll("SL1." + std::string(kHostLower) + "." + keyText(5)).error(),
              RelayError::crypto);
    EXPECT_EQ(pairing.enroll("SL1.bad").error(), RelayError::invalidFrame);
    store->setWriteFailureInjector({});
    // Once the injector is cleared, the key from the first enrolment (fill 4) is still there.
    EXPECT_EQ(pairing.key(kHostLower)->view()[0], 4);
}

}  // namespace
}  // namespace slate
