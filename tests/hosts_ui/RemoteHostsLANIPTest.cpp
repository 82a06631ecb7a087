// The LAN-IP pairing through the computers list, end to end: the user types
// the sample host's address in the list's dialog, the list's client pairs
// with the host over TCP, and the list pins the host's signing key, has the
// pairing stored and tells the user; a pairing that cannot be stored leaves
// no new pin. The host runs in a network namespace of its own joined to
// this test program's private namespace by a veth pair with 10.x addresses:
// private addresses are the only ones the client dials, and nothing reaches
// the machine's real network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ListRig.h"
#include "e2e/ProgramRun.h"
#include "support/FileAndTime.h"
#include "support/HostNamespace.h"
#include "support/NetworkIsolation.h"

namespace slate {
namespace {

using test::computer;
using test::ListRig;

using test::HostNamespace;

class RemoteHostsLANIP : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        if (!test::isolation().realRoot) GTEST_SKIP() << "needs root to make network namespaces";
        static int next = 0;
        ++next;
        ns = std::make_unique<HostNamespace>("hlip", "10.78." + std::to_string(next), next);
        if (!ns->ok()) GTEST_SKIP() << "cannot make a namespace with a veth pair here";
        // The host stamps its code with the real clock.
        clock->setWallMs(test::realWallMs());
        onMain([&] {
            rig = std::make_unique<ListRig>(main);
            rig->computers.profiles = {computer(std::string(64, 'a'), "Office PC", "windows")};
            rig->show();
        });
    }
    void TearDown() override {
        onMain([&] { rig.reset(); });
        main->stop();
    }
    // The list lives on `main`, a queue with an I/O loop as the program's
    // main queue has; every step of the test runs there.
    template <class F>
    void onMain(F&& step) {
        main->sync(std::forward<F>(step));
    }

    std::unique_ptr<test::ProgramRun> sampleHost(const std::string& answer) {
        auto host = std::make_unique<test::ProgramRun>(ns->inside(
            {std::string(SLATE_BINARY_DIR) + "/bin/samplehost", "--state", (rig->dir / "host").string(),
             "--os", "macos", "--name", "Sample Mac", "--lanip-listen", ns->address() + ":9001",
             "--lanip-answer", answer, "--seconds", "120"}));
        EXPECT_TRUE(host->waitForOutput("lanip: listening")) << host->output();
        return host;
    }

    // Types `address` in the list's LAN-IP dialog (opened from "添加") and
    // asks for the pairing.
    void requestPairing(const std::string& address) {
        onMain([&] {
            rig->tap(*rig->list->addButton());
            ASSERT_TRUE(rig->topAlert());
            ASSERT_TRUE(rig->topAlert()->choose("输入 Mac 局域网 IP"));
            auto dialog = rig->topAlert();
            ASSERT_TRUE(dialog);
            dialog->textFields().at(0)->setText(address);
            ASSERT_TRUE(dialog->choose("请求配对"));
        });
    }

    // Waits until the LAN message shows; its text.
    std::optional<std::string> awaitMessage() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<std::string> text;
            onMain([&] {
                auto top = rig->topAlert();
                if (top && top->title() == RemoteHostsViewController::kLANTitle) {
                    text = top->message();
                    top->choose("知道了");
                }
            });
            if (text) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // The host id the sample host granted, from its output.
    static std::string grantedHost(test::ProgramRun& host) {
        EXPECT_TRUE(host.waitForOutput("lanip: granted host="));
        const auto out = host.output();
        const auto at = out.find("lanip: granted host=") + std::string("lanip: granted host=").size();
        return out.substr(at, 36);
    }

    std::optional<Bytes> pin(const std::string& host) {
        auto read = LANIPSigningPins(rig->secrets).read(host);
        EXPECT_TRUE(read);
        return read ? *read : std::nullopt;
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ThreadQueue> main = std::make_shared<ThreadQueue>("main", clock);
    std::unique_ptr<ListRig> rig;
    std::unique_ptr<HostNamespace> ns;
};

TEST_F(RemoteHostsLANIP, AGrantIsPinnedStoredAndTakenBackWhenStoringFails) {
    // Storing fails and the Mac had no pin: no pin stays.
    auto first = sampleHost("approve");
    rig->computers.failure = LANPairingError::storage;
    requestPairing(ns->address());
    onMain([&] {
        auto waiting = rig->list->waitingAlert();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->title(), "等待 Mac 允许");
        EXPECT_EQ(waiting->message(), "请在 Mac 助手点允许。60 秒后自动结束。");
    });
    EXPECT_EQ(awaitMessage(), RemoteHostsViewController::kSaveFailed) << first->output();
    const std::string host = grantedHost(*first);
    EXPECT_EQ(rig->computers.calls, std::vector<std::string>{"import"});
    EXPECT_EQ(pin(host), std::nullopt);
    onMain([&] { EXPECT_FALSE(rig->list->ipPairingRunning()); });
    first->stop();

    // Stored: the key is pinned and the list refreshed.
    auto second = sampleHost("approve");
    rig->computers.profiles.push_back(computer(host, "Sample Mac", "macos"));
    requestPairing(ns->address());
    EXPECT_EQ(awaitMessage(), RemoteHostsViewController::kSaved) << second->output();
    const auto key = pin(host);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    onMain([&] { EXPECT_NE(rig->list->rowButton(host), nullptr); });
    second->stop();

    // Storing fails again, but the pin was there before: it stays.
    auto third = sampleHost("approve");
    rig->computers.failure = LANPairingError::storage;
    requestPairing(ns->address());
    EXPECT_EQ(awaitMessage(), RemoteHostsViewController::kSaveFailed) << third->output();
    EXPECT_EQ(pin(host), key);
}

TEST_F(RemoteHostsLANIP, ARefusingHostIsReported) {
    auto host = sampleHost("refuse");
    requestPairing(ns->address());
    EXPECT_EQ(awaitMessage(), RemoteHostsViewController::kPairingFailed) << host->output();
    EXPECT_TRUE(rig->computers.calls.empty());
}

TEST_F(RemoteHostsLANIP, CancellingOrLeavingTheApplicationDropsTheGrant) {
    for (bool byResigning : {false, true}) {
        auto host = sampleHost("silent");
        requestPairing(ns->address());
        ASSERT_TRUE(host->waitForOutput("lanip: silent")) << host->output();
        onMain([&] {
            auto waiting = rig->list->waitingAlert();
            ASSERT_TRUE(waiting);
            if (byResigning) {
                rig->runtime.application().transition(ui::ApplicationState::inactive);
            } else {
                ASSERT_TRUE(waiting->choose("取消"));
            }
            EXPECT_FALSE(rig->list->ipPairingRunning());
            EXPECT_EQ(rig->topAlert(), nullptr);
        });
        host->stop();
        clock->advance(61);  // past the client's limit: nothing more comes
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        onMain([&] {
            EXPECT_EQ(rig->topAlert(), nullptr);
            rig->runtime.application().transition(ui::ApplicationState::active);
        });
    }
    // The next pairing works.
    clock->setWallMs(test::realWallMs());
    auto host = sampleHost("approve");
    requestPairing(ns->address());
    EXPECT_EQ(awaitMessage(), RemoteHostsViewController::kSaved) << host->output();
}

}  // namespace
}  // namespace slate
