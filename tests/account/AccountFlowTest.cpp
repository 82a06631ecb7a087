// The account client against the test account service over real HTTPS on
// 127.0.0.1: the whole life of an account, and the state surviving a restart.

#include <gtest/gtest.h>

#include "TestAccountService.h"
#include "platform/Log.h"

namespace slate::test {
namespace {

using account::ProductAccountChallenge;
using account::ProductAccountDevice;
using account::ProductAccountError;
using account::ProductAccountRelayUsage;

// Every test builds its clients through harness(), so each one runs against the fixture's service
// and uses the same secrets directory.
class AccountFlowTest : public AccountServiceTest {
protected:
    std::unique_ptr<AccountHarness> harness() {
        // Each call makes a new client that trusts only the test CA file. Because the secrets path
        // is the same for every call, a second harness in one test reads what the first one saved.
        return std::make_unique<AccountHarness>(service->url(), certificates.caFile(), dir / "secrets");
    }
};

// The steps run in one order on one client, and each step depends on the session, installation or
// challenge that the step before it left.
TEST_F(AccountFlowTest, SignInRegisterListRemoveSignOutAndDelete) {
    auto h = harness();
    // restore is called first, as in every test here, before any other call on the client.
    ASSERT_TRUE(h->client->restore());
    int changes = 0;
    // The observer counts state changes, and the first sign-in must fire it exactly once.
    h->client->addStateObserver([&] { ++changes; });

    ASSERT_TRUE(h->signIn(*service, "person@example.test"));
    ASSERT_TRUE(h->client->state().session);
    EXPECT_EQ(h->client->state().session->identity.identifier, "person@example.test");
    // The session revision goes up with each sign-in and sign-out: one sign-in gives 1, while
    // sign-in, sign-out, sign-in gives 3.
    EXPECT_EQ(h->client->accountSessionRevision(), 1);
    EXPECT_EQ(changes, 1);

    // Registration creates the installation, then claims it.
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    // After registration the installation is held locally and marked claimed, and its id is later
    // matched against the device list.
    ASSERT_TRUE(h->client->state().installation);
    EXPECT_TRUE(h->client->state().installation->claimed);
    std::int64_t mine = h->client->state().installation->id;
    // The service counts requests by method and path, so these counts show exactly which requests
    // went out.
    EXPECT_EQ(service->count("POST installations"), 1);
    EXPECT_EQ(service->count("POST devices/claim"), 1);
    // A second registration of a claimed installation sends nothing.
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    // The counts are unchanged: a claimed installation makes registerThisDevice finish without a
    // request.
    EXPECT_EQ(service->count("POST installations"), 1);
    EXPECT_EQ(service->count("POST devices/claim"), 1);

    auto devices = h->await<std::vector<ProductAccountDevice>>([&](auto done) { h->client->devices(done); });
    ASSERT_TRUE(devices);
    // Three entries come back, with this tablet's installation last and reported as ios. The front
    // entry is a different device.
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ(devices->back().id, mine);
    EXPECT_EQ(devices->back().platform, "ios");

    // Removing another device keeps this tablet's installation.
    std::int64_t other = devices->front().id;
    // Revoking another device's id leaves the local installation alone, and the list shrinks from
    // three to two.
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->revokeDevice(other, done); }));
    EXPECT_TRUE(h->client->state().installation);
    devices = h->await<std::vector<ProductAccountDevice>>([&](auto done) { h->client->devices(done); });
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 2u);

    // Relay usage from the service must show a positive balance and at least one entry.
    auto usage = h->await<ProductAccountRelayUsage>([&](auto done) { h->client->fetchRelayUsage(done); });
    ASSERT_TRUE(usage);
    EXPECT_GT(usage->balanceBytes, 0);
    EXPECT_FALSE(usage->entries.empty());
    // A grant for a room and billing reference must be a non-empty string.
    auto grant =
        h->await<std::string>([&](auto done) { h->client->fetchRelayGrant("room", "billing-1", done); });
    ASSERT_TRUE(grant);
    EXPECT_FALSE(grant->empty());

    // Removing this tablet forgets its installation.
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->revokeDevice(mine, done); }));
    // Revoking this tablet's own id clears the local installation immediately.
    EXPECT_FALSE(h->client->state().installation);

    // Sign-out drops the session; the service confirmed it.
    auto out = h->await<bool>([&](auto done) { h->client->logout(done); });
    // logout yields a bool: true means the service confirmed the sign-out.
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
    EXPECT_FALSE(h->client->state().session);
    // Without a session, sign-out still succeeds locally but is unconfirmed.
    out = h->await<bool>([&](auto done) { h->client->logout(done); });
    // The result still has a value, so the call did not fail; false only means there was no
    // session to end on the service.
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);

    // Deletion, confirmed by a fresh code, removes the stored item.
    ASSERT_TRUE(h->signIn(*service, "person@example.test"));
    // The account was signed out above, so deletion needs a fresh sign-in first.
    auto challenge =
        h->await<ProductAccountChallenge>([&](auto done) { h->client->requestDeletionCode(done); });
    ASSERT_TRUE(challenge);
    // lastCode returns the last code the service issued, with its purpose and its digits.
    auto code = service->lastCode();
    EXPECT_EQ(code["purpose"], "delete");
    auto wrong = h->await<void>([&](auto done) {
        // The code is chosen to differ from the real one: if the real code is 000000 it sends
        // 111111, otherwise it sends 000000.
        h->client->deleteAccount(challenge->challengeID, "000000" == code["code"] ? "111111" : "000000",
                                 done);
    });
    EXPECT_EQ(wrong.error(), ProductAccountError::invalidCode);
    // A wrong code used the challenge up; ask again.
    challenge = h->await<ProductAccountChallenge>([&](auto done) { h->client->requestDeletionCode(done); });
    // A new challenge is required because the wrong attempt used the old one up.
    ASSERT_TRUE(challenge);
    code = service->lastCode();
    ASSERT_TRUE(h->await<void>([&](auto done) {
        h->client->deleteAccount(challenge->challengeID, code["code"].get<std::string>(), done);
    }));
    // A successful deletion leaves the state equal to a default-constructed one, with no session
    // and no installation.
    EXPECT_EQ(h->client->state(), account::ProductAccountState{});
    // The stored item is also gone, so reading it under the store's service and account names
    // fails with notFound.
    EXPECT_EQ(h->secrets
                  ->read(account::KeychainProductAccountStore::kService,
                         account::KeychainProductAccountStore::kAccount)
                  .error(),
              SecretStoreError::notFound);
}

TEST_F(AccountFlowTest, StateSurvivesARestartOfTheReceiver) {
    // The installation id is kept outside the block, so it can be compared after the first client
    // is gone.
    std::int64_t installation = 0;
    {
        // This harness lives only inside the block. It is destroyed before the second harness
        // reads the same secrets directory, as a restart would be.
        auto h = harness();
        ASSERT_TRUE(h->client->restore());
        ASSERT_TRUE(h->signIn(*service, "keeper@example.test"));
        ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
        installation = h->client->state().installation->id;
    }
    auto h = harness();
    // A new client holds no session until restore reads the stored item.
    EXPECT_FALSE(h->client->state().session);
    ASSERT_TRUE(h->client->restore());
    ASSERT_TRUE(h->client->state().session);
    EXPECT_EQ(h->client->state().session->identity.identifier, "keeper@example.test");
    ASSERT_TRUE(h->client->state().installation);
    EXPECT_EQ(h->client->state().installation->id, installation);
    // The restored session works as it is.
    auto devices = h->await<std::vector<ProductAccountDevice>>([&](auto done) { h->client->devices(done); });
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->back().id, installation);
    // No refresh was sent, which shows the restored access token was used as it was.
    EXPECT_EQ(service->count("POST sessions/refresh"), 0);
}

TEST_F(AccountFlowTest, ADeviceListWithoutThisTabletForgetsItsInstallation) {
    auto h = harness();
    ASSERT_TRUE(h->client->restore());
    ASSERT_TRUE(h->signIn(*service, "gone@example.test"));
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    // From now on GET devices answers with a single macos device, so this tablet's id is missing
    // from the list.
    service->knob(
        {{"path", "devices"}, {"method", "GET"}, {"body", R"({"devices":[{"id":1,"platform":"macos"}]})"}});
    auto revision = h->client->accountRevision();
    auto devices = h->await<std::vector<ProductAccountDevice>>([&](auto done) { h->client->devices(done); });
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 1u);
    EXPECT_FALSE(h->client->state().installation);
    // Dropping the installation is an account change and raises accountRevision by exactly one.
    EXPECT_EQ(h->client->accountRevision(), revision + 1);
    // The next registration starts over.
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    // Registration now posts a new installation, so the total count is two.
    EXPECT_EQ(service->count("POST installations"), 2);
}

TEST_F(AccountFlowTest, AClaimTheServiceRefusesForgetsTheInstallation) {
    auto h = harness();
    ASSERT_TRUE(h->client->restore());
    ASSERT_TRUE(h->signIn(*service, "claim@example.test"));
    // A 404 device_not_available on the claim becomes deviceUnavailable, and the freshly created
    // installation is dropped.
    service->knob({{"path", "devices/claim"}, {"status", 404}, {"error", "device_not_available"}});
    auto result = h->await<void>([&](auto done) { h->client->registerThisDevice(done); });
    EXPECT_EQ(result.error(), ProductAccountError::deviceUnavailable);
    EXPECT_FALSE(h->client->state().installation);
    // Another failure keeps the unclaimed installation to claim again.
    service->knob({{"path", "devices/claim"}, {"status", 500}});
    // A 500 becomes unavailable, but this time the unclaimed installation is kept.
    result = h->await<void>([&](auto done) { h->client->registerThisDevice(done); });
    EXPECT_EQ(result.error(), ProductAccountError::unavailable);
    ASSERT_TRUE(h->client->state().installation);
    EXPECT_FALSE(h->client->state().installation->claimed);
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    EXPECT_TRUE(h->client->state().installation->claimed);
    // Two installations were posted: one before the 404 and one before the 500. The third
    // registration only claimed.
    EXPECT_EQ(service->count("POST installations"), 2);
}

TEST_F(AccountFlowTest, SigningInAsAnotherAccountDropsTheInstallation) {
    auto h = harness();
    ASSERT_TRUE(h->client->restore());
    ASSERT_TRUE(h->signIn(*service, "first@example.test"));
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    ASSERT_TRUE(h->await<bool>([&](auto done) { h->client->logout(done); }));
    // Signing out keeps the installation in case the same account signs in again.
    ASSERT_TRUE(h->client->state().installation);  // kept for the next sign-in
    ASSERT_TRUE(h->signIn(*service, "second@example.test"));
    // Signing in as a different identity drops the installation that was registered for the first
    // one.
    EXPECT_FALSE(h->client->state().installation);
    // The revision is 3 from three session changes: sign-in, sign-out, sign-in.
    EXPECT_EQ(h->client->accountSessionRevision(), 3);
}

TEST_F(AccountFlowTest, TokensCodesAndRepliesStayOutOfTheLog) {
    // Collects every log line written during the test, so the lines can be searched for each
    // secret.
    log::CaptureSink capture(false);
    auto h = harness();
    ASSERT_TRUE(h->client->restore());
    ASSERT_TRUE(h->signIn(*service, "quiet@example.test"));
    // The secrets to look for are the sign-in code, the challenge id and both session tokens.
    std::vector<std::string> secrets{service->lastCode()["code"].get<std::string>(),
                                     service->lastCode()["challenge_id"].get<std::string>(),
                                     h->client->state().session->access, h->client->state().session->refresh};
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    // The installation token is added once registration has created it.
    secrets.push_back(h->client->state().installation->token);
    *h->now = h->client->state().session->expires;  // renew on the next call
    // With the clock set to the session's expiry, this call renews first. The renewal adds a
    // second pair of tokens that must also stay out of the log.
    ASSERT_TRUE(h->await<std::vector<ProductAccountDevice>>([&](auto done) { h->client->devices(done); }));
    secrets.push_back(h->client->state().session->access);
    secrets.push_back(h->client->state().session->refresh);
    // The failing reply has a body whose texts must not reach the log either.
    service->knob(
        {{"path", "devices"}, {"status", 500}, {"body", R"({"error":"boom","detail":"reply-text"})"}});
    (void)h->await<std::vector<ProductAccountDevice>>([&](auto done) { h->client->devices(done); });
    // Signing out is logged as well, so it is part of the check.
    ASSERT_TRUE(h->await<bool>([&](auto done) { h->client->logout(done); }));
    // If the capture were empty the searches below would prove nothing, so at least one line must
    // be present.
    EXPECT_FALSE(capture.lines().empty());  // the requests are logged, without their content
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(capture.contains(secret));
    }
    // Texts taken from service reply bodies, including the 500 body above, must not appear in any
    // line.
    for (const char* reply : {"Studio Mac", "reply-text", "boom"}) EXPECT_FALSE(capture.contains(reply));
}

TEST_F(AccountFlowTest, StorageFailuresLeaveTheStateAsItWas) {
    auto h = harness();
    // A damaged item: restore fails and reads again next time.
    const std::string damaged = "{\"session\":5}";
    // The saved item's session is a number instead of an object, so the saved state cannot be
    // read.
    ASSERT_TRUE(h->secrets->save(
        account::KeychainProductAccountStore::kService, account::KeychainProductAccountStore::kAccount,
        ByteView(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size())));
    // A state that cannot be read fails as storage, and the client stays unloaded.
    EXPECT_EQ(h->client->restore().error(), ProductAccountError::storage);
    EXPECT_FALSE(h->client->loaded());
    ASSERT_TRUE(h->secrets->remove(account::KeychainProductAccountStore::kService,
                                   account::KeychainProductAccountStore::kAccount));
    // A failed restore does not stick: once the item is removed, the next restore succeeds.
    ASSERT_TRUE(h->client->restore());
    EXPECT_TRUE(h->client->loaded());

    // A sign-in whose save fails reports storage and changes nothing but the
    // save counter.
    int changes = 0;
    // The observer is added after restore, so only the sign-ins below can fire it.
    h->client->addStateObserver([&] { ++changes; });
    // The injector returns true for every write stage, so every secret-store write fails.
    h->secrets->setWriteFailureInjector([](file::WriteStage) { return true; });
    EXPECT_EQ(h->signIn(*service, "disk@example.test").error(), ProductAccountError::storage);
    // State, session revision and observers show nothing happened. accountRevision reaching 1 is
    // the only change.
    EXPECT_EQ(h->client->state(), account::ProductAccountState{});
    EXPECT_EQ(h->client->accountRevision(), 1);
    EXPECT_EQ(h->client->accountSessionRevision(), 0);
    EXPECT_EQ(changes, 0);
    // An empty injector makes writes succeed again, and the same sign-in then fires the observer
    // once.
    h->secrets->setWriteFailureInjector({});
    ASSERT_TRUE(h->signIn(*service, "disk@example.test"));
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace slate::test
