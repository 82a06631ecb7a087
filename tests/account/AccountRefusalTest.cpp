// How the account client treats replies it must refuse and the renewal of
// its session, against the test account service's knobs over real HTTPS.

#include <gtest/gtest.h>

#include <chrono>

#include "TestAccountService.h"

namespace slate::test {
namespace {

using account::ProductAccountChallenge;
using account::ProductAccountDevice;
using account::ProductAccountError;
using account::ProductAccountRelayUsage;
using Devices = std::vector<ProductAccountDevice>;

// Every test starts from a client that is already signed in. Its GET devices calls go through
// listDevices.
class AccountRefusalTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        // An ASSERT fails only the function it is in, so without this check SetUp would go on and
        // build a harness after the base setup had failed.
        if (HasFatalFailure()) return;
        // The harness must exist before signIn, and each test then reaches it through h.
        h = std::make_unique<AccountHarness>(service->url(), certificates.caFile(), dir / "secrets");
        ASSERT_TRUE(h->client->restore());
        ASSERT_TRUE(h->signIn(*service, "refusals@example.test"));
    }
    account::AccountResult<Devices> listDevices() {
        return h->await<Devices>([&](auto done) { h->client->devices(done); });
    }

    std::unique_ptr<AccountHarness> h;
};

// Each case sets what GET devices replies and checks which error the client maps that reply to.
TEST_F(AccountRefusalTest, RepliesMapToTheirErrors) {
    struct Case {
        const char* name;
        nlohmann::json knob;
        std::optional<ProductAccountError> expected;  // none: success
    };
    // 429 means rateLimited whatever its code. A code the client does not know, an error that is
    // not text, or a body that is not JSON all mean unavailable.
    const Case cases[] = {
        {"429 whatever its code",
         {{"status", 429}, {"error", "invalid_challenge"}},
         ProductAccountError::rateLimited},
        {"400 invalid_identifier",
         {{"status", 400}, {"error", "invalid_identifier"}},
         ProductAccountError::invalidEmail},
        {"400 invalid_challenge",
         {{"status", 400}, {"error", "invalid_challenge"}},
         ProductAccountError::invalidCode},
        {"404 device_not_available",
         {{"status", 404}, {"error", "device_not_available"}},
         ProductAccountError::deviceUnavailable},
        {"403 unknown code", {{"status", 403}, {"error", "nope"}}, ProductAccountError::unavailable},
        {"500 error not text",
         {{"status", 500}, {"body", R"({"error":5})"}},
         ProductAccountError::unavailable},
        {"500 not JSON", {{"status", 500}, {"body", "<html>"}}, ProductAccountError::unavailable},
        {"302 not followed", {{"redirect", true}}, ProductAccountError::unavailable},
        {"302 carrying a code",
         {{"redirect", true}, {"body", R"({"error":"invalid_identifier"})"}},
         ProductAccountError::invalidEmail},
        {"200 body of 1 MiB + 1", {{"body_bytes", (1 << 20) + 1}}, ProductAccountError::unavailable},
        {"200 unreadable record",
         {{"body", R"({"devices":[{"id":"1","platform":"macos"}]})"}},
         ProductAccountError::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The knob from the table is copied so the path can be added, leaving the const table as
        // it is.
        auto knob = c.knob;
        knob["path"] = "devices";
        service->knob(knob);
        auto result = listDevices();
        ASSERT_FALSE(result.has_value());
        // Every case in this table carries an error, so *c.expected always has a value.
        EXPECT_EQ(result.error(), *c.expected);
        // None of these failures ends the session.
        EXPECT_TRUE(h->client->state().session);  // none of these signs out
    }
    // A body of exactly 1 MiB is read.
    auto usage = h->await<ProductAccountRelayUsage>([&](auto done) { h->client->fetchRelayUsage(done); });
    // body_bytes of 1 << 20, which is 1,048,576, makes the body exactly 1 MiB.
    service->knob(
        {{"path", "relay-usage"}, {"body", R"({"balance_bytes":1,"entries":[]})"}, {"body_bytes", 1 << 20}});
    usage = h->await<ProductAccountRelayUsage>([&](auto done) { h->client->fetchRelayUsage(done); });
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->balanceBytes, 1);
    // One byte more is refused while it arrives.
    service->knob({{"path", "relay-usage"},
                   {"body", R"({"balance_bytes":1,"entries":[]})"},
                   {"body_bytes", (1 << 20) + 1}});
    // At 1,048,577 bytes the reply is refused as unavailable.
    usage = h->await<ProductAccountRelayUsage>([&](auto done) { h->client->fetchRelayUsage(done); });
    EXPECT_EQ(usage.error(), ProductAccountError::unavailable);
}

TEST_F(AccountRefusalTest, AGrantNeeds201AndAGrant) {
    // A 200 carrying a grant is refused, because a grant needs status 201.
    service->knob({{"path", "relay-usage/grants"}, {"status", 200}, {"body", R"({"grant":"g"})"}});
    auto grant = h->await<std::string>([&](auto done) { h->client->fetchRelayGrant("r", "b", done); });
    EXPECT_EQ(grant.error(), ProductAccountError::unavailable);
    // Even with 201, an empty grant is refused.
    service->knob({{"path", "relay-usage/grants"}, {"status", 201}, {"body", R"({"grant":""})"}});
    grant = h->await<std::string>([&](auto done) { h->client->fetchRelayGrant("r", "b", done); });
    EXPECT_EQ(grant.error(), ProductAccountError::unavailable);
}

TEST_F(AccountRefusalTest, ManyCallsWithAnExpiringTokenShareOneRefresh) {
    // Move the client's clock to 10 s before the token ends.
    *h->now = h->client->state().session->expires - 10;
    // The old access token is kept so the test can show that a renewal replaced it.
    std::string oldAccess = h->client->state().session->access;
    // Each callback writes to its own slot, so the vector is sized to 8 once and never grows while
    // calls are pending.
    std::vector<std::optional<account::AccountResult<Devices>>> results(8);
    // All eight calls start before any reply arrives, so they find the same expiring token.
    for (auto& slot : results) {
        h->client->devices([&slot](account::AccountResult<Devices> result) { slot = std::move(result); });
    }
    // runUntil keeps the client's work running until every slot is filled.
    ASSERT_TRUE(h->runUntil([&] {
        return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    }));
    for (const auto& r : results) EXPECT_TRUE(r->has_value());
    // The eight calls waited on a single refresh and then each sent its own GET.
    EXPECT_EQ(service->count("POST sessions/refresh"), 1);
    EXPECT_EQ(service->count("GET devices"), 8);
    EXPECT_NE(h->client->state().session->access, oldAccess);
    // The renewal kept the same account session.
    EXPECT_EQ(h->client->accountSessionRevision(), 1);
}

TEST_F(AccountRefusalTest, ARefusedTokenIsRenewedAndTheRequestSentOnce) {
    // Without times the knob refuses one request, so the retry after the renewal succeeds. That
    // gives one refresh and two GETs.
    service->knob({{"path", "devices"}, {"status", 401}, {"error", "display_unauthenticated"}});
    ASSERT_TRUE(listDevices());
    EXPECT_EQ(service->count("POST sessions/refresh"), 1);
    EXPECT_EQ(service->count("GET devices"), 2);
    // Refused again after the renewal: signedOut, no second retry, the
    // renewed session stays.
    service->knob({{"path", "devices"}, {"status", 401}, {"error", "display_unauthenticated"}, {"times", 2}});
    // With times 2 the retry is refused as well. The client stops after one retry, giving two
    // refreshes and four GETs in all.
    EXPECT_EQ(listDevices().error(), ProductAccountError::signedOut);
    EXPECT_EQ(service->count("POST sessions/refresh"), 2);
    EXPECT_EQ(service->count("GET devices"), 4);
    EXPECT_TRUE(h->client->state().session);
}

TEST_F(AccountRefusalTest, ARefusedRefreshTokenSignsOutEveryWaiter) {
    // An installation is registered so the test can show it outlives the forced sign-out.
    ASSERT_TRUE(h->await<void>([&](auto done) { h->client->registerThisDevice(done); }));
    *h->now = h->client->state().session->expires;
    // The clock sits at expiry, so both calls below wait on the same refresh, which the service
    // refuses.
    service->knob({{"path", "sessions/refresh"}, {"status", 401}, {"error", "invalid_refresh"}});
    std::optional<account::AccountResult<Devices>> first, second;
    h->client->devices([&](auto r) { first = std::move(r); });
    h->client->devices([&](auto r) { second = std::move(r); });
    ASSERT_TRUE(h->runUntil([&] { return first && second; }));
    // Every waiter on the refused refresh gets signedOut.
    EXPECT_EQ(first->error(), ProductAccountError::signedOut);
    EXPECT_EQ(second->error(), ProductAccountError::signedOut);
    // The session is dropped while the installation stays, and the revision goes from 1 to 2 for
    // the sign-out.
    EXPECT_FALSE(h->client->state().session);
    EXPECT_TRUE(h->client->state().installation);
    EXPECT_EQ(h->client->accountSessionRevision(), 2);
    // Only one refresh was sent for both waiters.
    EXPECT_EQ(service->count("POST sessions/refresh"), 1);
}

TEST_F(AccountRefusalTest, ARefreshReplyThatFailsItsChecksKeepsTheSession) {
    // These replies are refused: a lifetime of 0 or above 86400 s, or a token with a space or a
    // non-ASCII byte.
    const char* bodies[] = {
        R"({"access_token":"a","refresh_token":"r","expires_in":0})",
        R"({"access_token":"a","refresh_token":"r","expires_in":86401})",
        R"({"access_token":"a b","refresh_token":"r","expires_in":60})",
        R"({"access_token":"a","refresh_token":"r\u00e9","expires_in":60})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto before = *h->client->state().session;
        *h->now = before.expires;
        service->knob({{"path", "sessions/refresh"}, {"body", body}});
        EXPECT_EQ(listDevices().error(), ProductAccountError::unavailable);
        // A refused reply leaves the session exactly as it was before the call.
        EXPECT_EQ(h->client->state().session, before);
    }
    *h->now = h->client->state().session->expires;
    service->knob({{"path", "sessions/refresh"},
                   {"body", R"({"access_token":"a","refresh_token":"r","expires_in":86400})"}});
    // The devices reply is set too, so the GET after the renewal has a fixed answer.
    service->knob({{"path", "devices"}, {"body", R"({"devices":[]})"}});
    ASSERT_TRUE(listDevices());
    EXPECT_EQ(h->client->state().session->access, "a");
    // An accepted renewal sets expiry to the client's clock plus expires_in, here now + 86400.
    EXPECT_DOUBLE_EQ(h->client->state().session->expires, *h->now + 86400);
}

TEST_F(AccountRefusalTest, RelayUsageAnsweredAfterSignOutIsSignedOut) {
    // The service keeps the usage reply (an unreadable "{}") back until the
    // sign-out has finished, so it surely arrives after it.
    service->knob({{"path", "relay-usage"}, {"hold", "usage"}});
    std::optional<account::AccountResult<ProductAccountRelayUsage>> usage;
    // The call starts, but its reply is held back by the service.
    h->client->fetchRelayUsage([&](auto r) { usage = std::move(r); });
    auto out = h->await<bool>([&](auto done) { h->client->logout(done); });
    ASSERT_TRUE(out);
    // Signing out completes without the held usage call having finished.
    EXPECT_FALSE(usage.has_value());
    // Releasing the hold lets the reply arrive after the sign-out has finished.
    service->release("usage");
    ASSERT_TRUE(h->runUntil([&] { return usage.has_value(); }));
    // A reply that arrives after sign-out is reported as signedOut, not as whatever its body
    // holds.
    EXPECT_EQ(usage->error(), ProductAccountError::signedOut);
}

// Bad input is refused before anything is sent.
TEST_F(AccountRefusalTest, ChecksBeforeSendingSendNothing) {
    struct Case {
        std::string email, challenge, code;
        ProductAccountError expected;
    };
    // An email of 255 bytes or in a bad form fails as invalidEmail. A code that is not six ASCII
    // digits, or an empty challenge, fails as invalidCode.
    const Case cases[] = {
        {std::string(243, 'a') + "@example.com", "c", "123456",
         ProductAccountError::invalidEmail},  // 255 bytes
        {"a@b", "c", "123456", ProductAccountError::invalidEmail},
        {"a\u00a0b@c.d", "c", "123456", ProductAccountError::invalidEmail},
        {"a@b.c\u3000", "c", "123456", ProductAccountError::invalidEmail},
        {"a@b.c", "c", "12345", ProductAccountError::invalidCode},
        {"a@b.c", "c", "1234567", ProductAccountError::invalidCode},
        {"a@b.c", "c", "12345a", ProductAccountError::invalidCode},
        {"a@b.c", "c", "12345\u0661", ProductAccountError::invalidCode},
        {"a@b.c", "", "123456", ProductAccountError::invalidCode},
    };
    // Counts the requests either call would send first, so any request at all shows up in the
    // final check.
    auto sent = service->count("GET capabilities") + service->count("POST register");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email + " / " + c.code);
        std::optional<account::AccountResult<void>> result;
        // Email cases go through requestCode, and the others through login with a valid address.
        if (c.expected == ProductAccountError::invalidEmail) {
            h->client->requestCode(c.email, [&](auto r) {
                // Only the error matters here, so requestCode's challenge result is reduced to a
                // void result.
                result = r ? account::AccountResult<void>() : std::unexpected(r.error());
            });
        } else {
            h->client->login(c.email, c.challenge, c.code, [&](auto r) { result = r; });
        }
        ASSERT_TRUE(result.has_value());  // completed before the call returned
        EXPECT_EQ(result->error(), c.expected);
    }
    // No capabilities or register request went out for any case.
    EXPECT_EQ(service->count("GET capabilities") + service->count("POST register"), sent);
}

TEST_F(AccountRefusalTest, NoCodeIsAskedForWhenTheServiceOffersNone) {
    // When capabilities says no code is available, requestCode fails as unavailable.
    service->knob({{"path", "capabilities"}, {"body", R"({"otp_available":false})"}});
    auto challenge =
        h->await<ProductAccountChallenge>([&](auto done) { h->client->requestCode("x@y.z", done); });
    EXPECT_EQ(challenge.error(), ProductAccountError::unavailable);
    // No challenge was posted, because the one counted came from SetUp's sign-in.
    EXPECT_EQ(service->count("POST challenges"), 1);  // only the sign-in of SetUp
}

// A fixture with only a temp directory, since each transport test starts its own service.
class AccountTransportTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(AccountTransportTest, AServiceOfferingOnlyTls11IsRefused) {
    TestCertificates certificates;
    // This service offers only TLS 1.1, and the client refuses to connect to it.
    TestAccountService old(dir.path(), certificates, {.tls11Only = true});
    ASSERT_TRUE(old.running());
    AccountHarness h(old.url(), certificates.caFile(), dir / "secrets");
    auto challenge =
        h.await<ProductAccountChallenge>([&](auto done) { h.client->requestCode("x@y.z", done); });
    // The failed handshake is reported as network.
    EXPECT_EQ(challenge.error(), ProductAccountError::network);
    EXPECT_EQ(old.count("GET capabilities"), -1);  // the admin side is TLS 1.1 too
}

TEST_F(AccountTransportTest, AServiceWithAnUntrustedCertificateIsRefused) {
    TestCertificates certificates;
    TestAccountService service(dir.path(), certificates, {});
    ASSERT_TRUE(service.running());
    // Trusting only an authority that did not sign the service's certificate.
    AccountHarness h(service.url(), certificates.certificate("other-ca"), dir / "secrets");
    auto challenge =
        h.await<ProductAccountChallenge>([&](auto done) { h.client->requestCode("x@y.z", done); });
    // A certificate that does not chain to the trusted authority fails as network.
    EXPECT_EQ(challenge.error(), ProductAccountError::network);
}

// A stalled service does not hold the account screens: an exchange that
// gets no data for the idle limit fails as `network`, and so does one that
// still trickles in at the whole limit. The limits are set short here; the
// program's are 15 s and 25 s.
TEST_F(AccountServiceTest, AStalledExchangeFailsAtItsTimeLimits) {
    // Limits of 1 s idle and 4 s whole: a reply after 300 ms passes, a reply after 3500 ms fails
    // after about 1 s, and data arriving every 250 ms fails at about 4 s.
    const account::AccountTimeLimits limits{1, 4};
    // This harness gets the short limits, unlike the other tests' harnesses, which use the
    // program's defaults.
    AccountHarness h(service->url(), certificates.caFile(), dir / "secrets", limits);
    const std::string challenge = R"({"challenge_id":"ch-quick","expires_in":600})";
    struct Case {
        const char* name;
        nlohmann::json knob;
        bool succeeds;
        double atLeast, below;  // seconds the exchange took
    };
    const Case cases[] = {
        {"a reply within the limits", {{"delay_ms", 300}}, true, 0.3, 3},
        {"no data for longer than the idle limit", {{"delay_ms", 3500}}, false, 0.9, 3},
        {"data that keeps trickling past the whole limit", {{"trickle_ms", 250}}, false, 3.9, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json knob = c.knob;
        knob["method"] = "POST";
        knob["path"] = "challenges";
        knob["body"] = challenge;
        service->knob(knob);
        // The steady clock measures each exchange, so wall-clock changes cannot affect the timing.
        const auto started = std::chrono::steady_clock::now();
        auto result = h.await<ProductAccountChallenge>([&](auto done) { h.client->requestCode("x@y.z", done); });
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (c.succeeds) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), ProductAccountError::network);
        }
        // The lower bound shows which limit ended the exchange, and the upper bound shows that it
        // did not run past that limit.
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

TEST(AccountBaseURL, OnlyHttpsServiceURLsAreAccepted) {
    using account::ProductAccountClient;
    // The base URL adds api/display/ after the origin and keeps the port.
    EXPECT_EQ(ProductAccountClient::baseURLFrom("https://accounts.example:8443"),
              "https://accounts.example:8443/api/display/");
    // A trailing slash on the origin does not lead to a doubled slash.
    EXPECT_EQ(ProductAccountClient::baseURLFrom("https://accounts.example/"),
              "https://accounts.example/api/display/");
    // Refused: any scheme other than https, no scheme at all, an empty string, no host, and a URL
    // with a query.
    for (const char* refused : {"http://accounts.example", "ftp://x", "accounts.example", "", "https://",
                                "https://a.example/?q=1"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(ProductAccountClient::baseURLFrom(refused));
    }
}

}  // namespace
}  // namespace slate::test
