// The computers list's account marks over the real account client and the
// test account service on 127.0.0.1: a computer is marked when the
// signed-in account lists exactly one macOS or Windows device with its
// paired-host reference, and the marks go with the session.

#include <gtest/gtest.h>

#include "TestAccountService.h"
#include "app/ProductAccountDevices.h"

namespace slate::test {
namespace {

const std::string kMac = "7b6c1f3a-8a8b-4c39-9d6e-2b7f0e4a9c11";
const std::string kPC = "0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11";

class ComputersListMarks : public AccountServiceTest {};

TEST_F(ComputersListMarks, TheSignedInAccountsRegisteredComputerIsMarked) {
    AccountHarness h(service->url(), certificates.caFile(), dir / "secrets");
    auto source = std::make_shared<app::ProductAccountDevices>(h.client);
    int refreshes = 0;
    auto labels = std::make_shared<RemoteHostsAccountLabels>(source, [&] { ++refreshes; });

    // Signed out: no request, no marks.
    labels->reload();
    EXPECT_EQ(service->count("GET devices"), 0);
    EXPECT_FALSE(labels->marked(kMac));

    ASSERT_TRUE(h.signIn(*service, "person@example.test"));
    const auto mac = account::accountPairedHostRef(kMac);
    const auto pc = account::accountPairedHostRef(kPC);
    ASSERT_TRUE(mac && pc);
    const nlohmann::json devices = {
        {{"id", 1}, {"platform", "macos"}, {"name", "Studio Mac"}, {"host_ref", *mac}},
        {{"id", 2}, {"platform", "ios"}, {"name", "iPad"}, {"host_ref", *pc}},
    };
    service->knob(
        {{"method", "GET"}, {"path", "devices"}, {"body", nlohmann::json{{"devices", devices}}.dump()}});
    labels->reload();
    ASSERT_TRUE(h.runUntil([&] { return labels->marked(kMac); }));
    EXPECT_FALSE(labels->marked(kPC));  // only a tablet carries its reference
    EXPECT_FALSE(labels->marked("not-a-uuid"));

    // Signing out is announced to the list, and the marks go with the session.
    int changes = 0;
    auto stop = source->observeChanges([&] { ++changes; });
    ASSERT_TRUE(h.await<bool>([&](auto done) { h.client->logout(done); }));
    EXPECT_GE(changes, 1);
    EXPECT_FALSE(labels->marked(kMac));
    stop();
    EXPECT_GT(refreshes, 0);
}

// Opening the list only reads the account's devices: a list that does not
// hold this device's own installation leaves the installation, the account
// revision and the state observers alone.
TEST_F(ComputersListMarks, ReadingTheMarksNeverChangesTheAccountState) {
    AccountHarness h(service->url(), certificates.caFile(), dir / "secrets");
    ASSERT_TRUE(h.signIn(*service, "reader@example.test"));
    ASSERT_TRUE(h.await<void>([&](auto done) { h.client->registerThisDevice(done); }));
    ASSERT_TRUE(h.client->state().installation);
    ASSERT_TRUE(h.client->state().installation->claimed);
    const auto installation = *h.client->state().installation;
    const auto revision = h.client->accountRevision();

    auto source = std::make_shared<app::ProductAccountDevices>(h.client);
    int changes = 0;
    auto stop = source->observeChanges([&] { ++changes; });
    auto labels = std::make_shared<RemoteHostsAccountLabels>(source, [] {});
    const auto mac = account::accountPairedHostRef(kMac);
    ASSERT_TRUE(mac);
    const nlohmann::json devices = {
        {{"id", installation.id + 1000}, {"platform", "macos"}, {"name", "Studio Mac"}, {"host_ref", *mac}}};
    service->knob(
        {{"method", "GET"}, {"path", "devices"}, {"body", nlohmann::json{{"devices", devices}}.dump()}});
    const auto asked = service->count("GET devices");
    labels->reload();
    ASSERT_TRUE(h.runUntil([&] { return labels->marked(kMac); }));
    EXPECT_EQ(service->count("GET devices"), asked + 1);

    ASSERT_TRUE(h.client->state().installation);
    EXPECT_EQ(h.client->state().installation->id, installation.id);
    EXPECT_EQ(h.client->accountRevision(), revision);
    EXPECT_EQ(changes, 0);
    stop();
}

}  // namespace
}  // namespace slate::test
