// Account marks of the computers list: only the latest request's answer for
// the account still signed in counts.

#include <gtest/gtest.h>

#include "hosts/RemoteHostsAccountLabels.h"

namespace slate {
namespace {

using Devices = std::vector<ProductAccountDevice>;
using Done = std::function<void(std::optional<Devices>)>;

// FakeAccount holds restore(), the session account and the revision in plain fields that a test
// flips. requestDevices only queues each callback in pending, so the test decides when each
// request is answered, and with what.
class FakeAccount final : public ProductAccountDeviceSource {
public:
    bool restores = true;
    std::optional<std::int64_t> account = 41;
    int revision = 1;
    std::vector<Done> pending;

    bool restore() override { return restores; }
    std::optional<std::int64_t> sessionAccountID() const override { return account; }
    int accountRevision() const override { return revision; }
    void requestDevices(Done done) override { pending.push_back(std::move(done)); }
    // Every id maps to "ref-" + id, so host "mac" maps to "ref-mac", which is the one reference in
    // kMine.
    std::optional<std::string> pairedHostRef(const std::string& id) const override { return "ref-" + id; }
};

// One macos device whose reference matches host "mac"; "pc" would need "ref-pc", so it stays
// unmarked.
const Devices kMine = {{"macos", "ref-mac"}};

// Fields initialize in declaration order, so account exists before labels is built on it; the
// refresh lambda captures this, so refreshes counts only for the object it was built in.
struct Labels {
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    int refreshes = 0;
    std::shared_ptr<RemoteHostsAccountLabels> labels =
        std::make_shared<RemoteHostsAccountLabels>(account, [this] { ++refreshes; });
};

TEST(RemoteHostsAccountLabels, TheLatestAnswerForTheSignedInAccountMarks) {
    Labels l;
    // A reload refreshes at once and queues exactly one device request.
    l.labels->reload();
    EXPECT_EQ(l.refreshes, 1) << "refreshed at once, without marks";
    EXPECT_FALSE(l.labels->marked("mac"));
    ASSERT_EQ(l.account->pending.size(), 1u);
    // Answering the single request with kMine causes the second refresh and marks "mac".
    l.account->pending[0](kMine);
    EXPECT_EQ(l.refreshes, 2);
    EXPECT_TRUE(l.labels->marked("mac"));
    EXPECT_FALSE(l.labels->marked("pc"));
    // The answer was taken at revision 1; marked compares against the revision at query time, so
    // bumping it to 2 drops the mark.
    l.account->revision = 2;
    EXPECT_FALSE(l.labels->marked("mac")) << "the account changed since the answer";
}

TEST(RemoteHostsAccountLabels, StaleForeignAndFailedAnswersGiveNoMarks) {
    struct Case {
        const char* what;
        std::function<void(Labels&)> answer;
    };
    // Each case starts from one reload with its request still pending, then answers in a way that
    // must leave "mac" unmarked.
    const Case cases[] = {
        {"answer of an earlier reload",
         [](Labels& l) {
             // The second reload queues pending[1], which makes pending[0] the earlier, stale
             // request.
             l.labels->reload();
             l.account->pending[0](kMine);
         }},
        {"another account signed in meanwhile",
         [](Labels& l) {
             // The session switches from account 41 to 42 before the answer arrives.
             l.account->account = 42;
             l.account->pending[0](kMine);
         }},
        {"failed request", [](Labels& l) { l.account->pending[0](std::nullopt); }},
        {"account changed after the answer",
         [](Labels& l) {
             l.account->pending[0](kMine);
             l.labels->accountChanged();
         }},
    };
    for (const auto& c : cases) {
        // A fresh Labels for each case, so no answer or count carries over.
        Labels l;
        l.labels->reload();
        c.answer(l);
        EXPECT_FALSE(l.labels->marked("mac")) << c.what;
    }
}

TEST(RemoteHostsAccountLabels, NoSessionOrNoRestoreAsksNothing) {
    // With no session account, neither restore result may lead to a request; only the one
    // immediate refresh happens.
    for (const bool restores : {false, true}) {
        Labels l;
        l.account->restores = restores;
        l.account->account.reset();
        l.labels->reload();
        EXPECT_TRUE(l.account->pending.empty());
        EXPECT_EQ(l.refreshes, 1);
    }
}

}  // namespace
}  // namespace slate
