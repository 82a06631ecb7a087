// PathMonitor and connection paths against interfaces that the tests add to
// this program's private network namespace.

#include "platform/net/PathMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform_net/NetFixture.h"

namespace slate::test {
namespace {

using net::InterfaceKind;
using net::Path;
using net::PathStatus;

// Runs `ip` through the shell with its output discarded, and is true only when the shell reports
// exit status 0. The arguments go into the command unquoted, so callers pass fixed text.
bool ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns a pointer into `path` to the first interface with that name, or nullptr. The pointer is
// valid only while that Path lives.
const net::Interface* find(const Path& path, const std::string& name) {
    for (const auto& i : path.availableInterfaces) {
        if (i.name == name) return &i;
    }
    return nullptr;
}

bool hasAddress(const Path& path, const std::string& address) {
    for (const auto& i : path.availableInterfaces) {
        if (std::find(i.addresses.begin(), i.addresses.end(), address) != i.addresses.end()) return true;
    }
    return false;
}

// A veth pair, both ends up, removed again at the end.
class PathMonitorTest : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        // A skip in the base SetUp does not return from this one, so it is checked here before any
        // `ip` command runs.
        if (IsSkipped()) return;
        if (!ip("link add sltA type veth peer name sltB") || !ip("link set sltA up") ||
            !ip("link set sltB up")) {
            GTEST_SKIP() << "cannot create a veth pair in the private namespace";
        }
    }
    void TearDown() override {
        // The queue stops first so that no handler runs while the link goes. Deleting one end of a
        // veth pair removes the other, and a failed delete is ignored.
        NetFixture::TearDown();
        ip("link del sltA");
    }
};

TEST_F(PathMonitorTest, DeliversTheFirstPathThenEveryChange) {
    EventLog<Path> paths;
    auto monitor = net::PathMonitor::create();
    monitor->setUpdateHandler([&paths](const Path& path) { paths.push(path); });
    ASSERT_TRUE(monitor->start(*queue));

    // The first path is delivered on start, with no change needed.
    ASSERT_TRUE(paths.waitForCount(1));
    const Path first = paths.values()[0];
    const auto* loopback = find(first, "lo");
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->kind, InterfaceKind::loopback);
    EXPECT_FALSE(hasAddress(first, "10.77.0.1"));

    ASSERT_TRUE(ip("addr add 10.77.0.1/24 dev sltA"));
    // Only the latest path is checked, so extra deliveries in between do not matter.
    ASSERT_TRUE(paths.waitUntil([](const auto& all) { return hasAddress(all.back(), "10.77.0.1"); }));
    const Path added = paths.values().back();
    const auto* veth = find(added, "sltA");
    ASSERT_NE(veth, nullptr);
    EXPECT_EQ(veth->kind, InterfaceKind::wiredEthernet);
    EXPECT_STREQ(net::interfaceKindName(veth->kind), "wiredEthernet");
    EXPECT_GT(veth->index, 0u);
    EXPECT_EQ(added.status, PathStatus::satisfied);
    EXPECT_TRUE(added.usesInterfaceKind(InterfaceKind::wiredEthernet));
    EXPECT_EQ(monitor->currentPath(), added);

    // Equal consecutive paths are never delivered twice.
    const auto all = paths.values();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]);

    ASSERT_TRUE(ip("addr del 10.77.0.1/24 dev sltA"));
    ASSERT_TRUE(paths.waitUntil([](const auto& all) { return !hasAddress(all.back(), "10.77.0.1"); }));

    // After cancel nothing arrives, while a second monitor sees the change.
    monitor->cancel();
    // An empty sync returns after everything already queued has run, so any delivery posted before
    // the cancel is counted in `delivered`.
    queue->sync([] {});
    const std::size_t delivered = paths.size();
    EventLog<Path> control;
    auto second = net::PathMonitor::create();
    second->setUpdateHandler([&control](const Path& path) { control.push(path); });
    ASSERT_TRUE(second->start(*queue));
    ASSERT_TRUE(control.waitForCount(1));
    ASSERT_TRUE(ip("addr add 10.77.0.9/24 dev sltA"));
    ASSERT_TRUE(control.waitUntil([](const auto& all) { return hasAddress(all.back(), "10.77.0.9"); }));
    queue->sync([] {});
    EXPECT_EQ(paths.size(), delivered);
}

TEST_F(PathMonitorTest, ConnectionLosesViabilityWithItsAddressAndRegainsIt) {
    ASSERT_TRUE(ip("addr add 10.77.1.1/24 dev sltA"));
    ASSERT_TRUE(ip("addr add 10.77.1.2/24 dev sltB"));
    auto listener = listen();
    auto [client, server] = connectPair(*listener, "10.77.1.2");

    auto initial = server->currentPath();
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->status, PathStatus::satisfied);
    ASSERT_EQ(initial->availableInterfaces.size(), 1u);
    EXPECT_EQ(initial->availableInterfaces[0].name, "sltB");
    EXPECT_EQ(initial->availableInterfaces[0].kind, InterfaceKind::wiredEthernet);
    EXPECT_EQ(server->remoteEndpoint()->host(), client->localEndpoint()->host());

    EventLog<bool> viability;
    EventLog<Path> paths;
    server->setViabilityUpdateHandler([&viability](bool viable) { viability.push(viable); });
    server->setPathUpdateHandler([&paths](const Path& path) { paths.push(path); });
    // Let the connection's own monitor take its first look.
    queue->sync([] {});
    queue->sync([] {});

    // Removing the address the connection uses is expected to give one viability report of false
    // and an unsatisfied path with no interfaces.
    ASSERT_TRUE(ip("addr del 10.77.1.2/24 dev sltB"));
    ASSERT_TRUE(viability.waitForCount(1));
    EXPECT_FALSE(viability.values()[0]);
    ASSERT_TRUE(paths.waitForCount(1));
    EXPECT_EQ(paths.values()[0].status, PathStatus::unsatisfied);
    EXPECT_TRUE(paths.values()[0].availableInterfaces.empty());
    EXPECT_EQ(server->currentPath(), paths.values()[0]);

    ASSERT_TRUE(ip("addr add 10.77.1.2/24 dev sltB"));
    ASSERT_TRUE(viability.waitForCount(2));
    EXPECT_TRUE(viability.values()[1]);
    ASSERT_TRUE(paths.waitUntil([](const auto& all) { return all.back().status == PathStatus::satisfied; }));

    // Changes elsewhere do not concern this connection.
    const std::size_t seen = paths.size();
    // This change is on sltA only. The watcher confirms it was reported before the connection's
    // counts are compared.
    ASSERT_TRUE(ip("addr add 10.77.2.1/24 dev sltA"));
    EventLog<Path> control;
    auto watcher = net::PathMonitor::create();
    watcher->setUpdateHandler([&control](const Path& path) { control.push(path); });
    ASSERT_TRUE(watcher->start(*queue));
    ASSERT_TRUE(control.waitUntil(
        [](const auto& all) { return !all.empty() && hasAddress(all.back(), "10.77.2.1"); }));
    queue->sync([] {});
    EXPECT_EQ(paths.size(), seen);
    // Viability stays at the false and true reports from before.
    EXPECT_EQ(viability.size(), 2u);
}

}  // namespace
}  // namespace slate::test
