// TlsConnection against `openssl s_server -rev` (it answers each line
// reversed) on the loopback interface of this program's private network
// namespace, with certificates made at test time.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/DispatchQueue.h"
#include "platform/net/TlsConnection.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace slate::test {
namespace {

using net::ConnectionState;
using net::NetError;
using net::TlsConnection;

// Collects every state a connection reports, in order, plus the error that came with a ready,
// waiting or failed report; a later such report with an error overwrites an earlier one.
struct Outcome {
    std::vector<ConnectionState> states;
    std::optional<NetError> error;
};

// Each test builds its own certificates, server process and queue; members are destroyed in
// reverse order, so queue_ goes first and certificates_ last.
class TlsConnectionTest : public ::testing::Test {
protected:
    // Starts a fresh server for each call on a newly picked free port, so a loop can serve a
    // different certificate each time; assigning server_ drops the previous ChildProcess.
    void serve(const std::string& certificate) {
        port_ = freeTcpPort();
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
            certificates_.certificate(certificate).string(), "-key", certificates_.key(certificate).string(),
            "-rev"});
        // A fatal assertion here returns only from serve, which is why callers wrap serve in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        ASSERT_FALSE(server_->waitForMatch(std::regex("ACCEPT")).empty()) << server_->output();
    }

    // Dials and waits for ready or for the first waiting/failed report.
    std::shared_ptr<TlsConnection> dial(const std::string& host, Outcome& outcome, bool trust = true) {
        net::TlsParameters parameters;
        // Without trust the test authority is not added, so verification rests only on whatever
        // else TlsConnection trusts, which is what the refusal and folder tests rely on.
        if (trust) parameters.extraCaFile = certificates_.caFile();
        auto connection = TlsConnection::connect(host, port_, parameters);
        // Shared so the promise stays alive for reports that come after dial has returned, such as
        // a later cancelled.
        auto settled = std::make_shared<std::promise<void>>();
        connection->setStateUpdateHandler(
            [&outcome, settled](ConnectionState state, const std::optional<NetError>& error) {
                outcome.states.push_back(state);
                if (state == ConnectionState::ready || state == ConnectionState::waiting ||
                    state == ConnectionState::failed) {
                    if (error) outcome.error = error;
                    // A second settling report, for example failed after waiting, would set the
                    // promise again and throw; swallowing that keeps later reports recorded in
                    // outcome.
                    try {
                        settled->set_value();
                    } catch (const std::future_error&) {
                    }
                }
            });
        connection->start(queue_);
        // EXPECT rather than ASSERT, so a timeout still returns the connection and the caller's
        // own checks report what state it reached.
        EXPECT_EQ(settled->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Runs an empty task on the queue and waits, so reports already queued behind the settling
        // one have reached outcome before the caller reads it.
        queue_.sync([] {});
        return connection;
    }

    TestCertificates certificates_;
    std::unique_ptr<ChildProcess> server_;
    std::uint16_t port_ = 0;
    ThreadQueue queue_{"test.tls"};
};

TEST_F(TlsConnectionTest, VerifiedConnectionCarriesBytesBothWays) {
    serve("server");
    Outcome outcome;
    auto connection = dial("localhost", outcome);
    // Exactly two reports: preparing, then ready, with no waiting in between.
    ASSERT_EQ(outcome.states, (std::vector<ConnectionState>{ConnectionState::preparing, ConnectionState::ready}));

    std::promise<std::optional<NetError>> sent;
    // s_server -rev answers each line reversed, so "relay\n" comes back as "yaler\n": six bytes.
    connection->send(toBytes("relay\n"), [&](const std::optional<NetError>& error) { sent.set_value(error); });
    EXPECT_FALSE(sent.get_future().get());
    std::promise<Bytes> answer;
    // Minimum and maximum are both 6, so the callback fires once with the whole answered line.
    connection->receive(6, 6, [&](Bytes data, bool, const std::optional<NetError>& error) {
        EXPECT_FALSE(error);
        answer.set_value(std::move(data));
    });
    EXPECT_EQ(toString(answer.get_future().get()), "yaler\n");
    // Dropped on the queue, so it goes after any report still queued there.
    queue_.sync([&] { connection.reset(); });
}

TEST_F(TlsConnectionTest, RefusedCertificatesAreWaitingWithATlsError) {
    struct Case {
        const char* certificate;
        const char* host;
        bool trust;
        int status;
    };
    // A refused certificate leaves the connection waiting, not failed; the first two cases expect
    // the same TLS status, and the last two each expect their own.
    for (const Case& c : {Case{"stranger", "127.0.0.1", true, -20}, Case{"server", "localhost", false, -20},
                          Case{"misnamed", "127.0.0.1", true, -64}, Case{"ip-only", "localhost", true, -62}}) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.host);
        ASSERT_NO_FATAL_FAILURE(serve(c.certificate));
        Outcome outcome;
        auto connection = dial(c.host, outcome, c.trust);
        ASSERT_EQ(outcome.states.back(), ConnectionState::waiting);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, NetError::Domain::tls);
        EXPECT_EQ(outcome.error->code, c.status);
        EXPECT_STREQ(outcome.error->domainName(), "tls");
        // Cancel and drop happen in two separate queue tasks, so the reports from cancelling have
        // run before the last reference goes.
        queue_.sync([&] { connection->cancel(); });
        queue_.sync([&] { connection.reset(); });
    }
}

// The system's certificate folder (SSL_CERT_DIR, authorities under their
// hashed names) is searched by every connection, the first and the later
// ones, beside the bundle read once per process; it trusts only what it
// holds.
TEST_F(TlsConnectionTest, EveryConnectionSearchesTheSystemsCertificateFolder) {
    // Stands in as SSL_CERT_DIR, holding only the test authority.
    TempDir folder;
    {
        FILE* file = std::fopen(certificates_.caFile().c_str(), "r");
        ASSERT_TRUE(file);
        X509* authority = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        ASSERT_TRUE(authority);
        char name[16];
        // OpenSSL finds certificates in such a folder by the subject-name hash as eight hex digits
        // plus ".0"; that is 11 bytes with the terminator, which fits in 16.
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(authority));
        X509_free(authority);
        std::filesystem::copy_file(certificates_.caFile(), folder / name);
    }
    const char* before = std::getenv("SSL_CERT_DIR");
    // Kept so the variable is restored, or removed again if it was unset, after the loop.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("SSL_CERT_DIR", folder.path().c_str(), 1);
    struct Case {
        const char* certificate;
        ConnectionState state;
    };
    // Dialled without the extra CA file, the test authority can come only from the folder; server
    // must be ready both before and after the stranger is refused.
    for (const Case& c : {Case{"server", ConnectionState::ready}, Case{"stranger", ConnectionState::waiting},
                          Case{"server", ConnectionState::ready}}) {
        SCOPED_TRACE(c.certificate);
        ASSERT_NO_FATAL_FAILURE(serve(c.certificate));
        Outcome outcome;
        auto connection = dial("localhost", outcome, /*trust=*/false);
        EXPECT_EQ(outcome.states.back(), c.state);
        queue_.sync([&] { connection->cancel(); });
        queue_.sync([&] { connection.reset(); });
    }
    if (saved) {
        ::setenv("SSL_CERT_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_DIR");
    }
}

TEST_F(TlsConnectionTest, CancelCompletesPendingReadsAndRefusesLaterOnes) {
    serve("server");
    Outcome outcome;
    auto connection = dial("127.0.0.1", outcome);
    ASSERT_EQ(outcome.states.back(), ConnectionState::ready);
    std::promise<std::optional<NetError>> pending;
    // Nothing has been sent, so this read stays pending until cancel completes it.
    connection->receive(1, 100, [&](Bytes, bool, const std::optional<NetError>& error) { pending.set_value(error); });
    connection->cancel();
    auto error = pending.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled());
    std::promise<std::optional<NetError>> later;
    connection->send(toBytes("x"), [&](const std::optional<NetError>& e) { later.set_value(e); });
    auto refused = later.get_future().get();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->isCancelled());
    // Lets the cancelled state report reach outcome before it is checked.
    queue_.sync([] {});
    EXPECT_EQ(outcome.states.back(), ConnectionState::cancelled);
    queue_.sync([&] { connection.reset(); });
}

}  // namespace
}  // namespace slate::test
