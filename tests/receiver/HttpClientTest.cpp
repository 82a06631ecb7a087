/*
 * Drives HttpClient against local TLS servers that all share one test certificate authority, and
 * checks the URL helpers in the http namespace. exchange() turns the callback-style send into a
 * blocking call with a 30 s ceiling, so each test either gets its completion or records a failure
 * instead of hanging. The suite creates the certificates once and frees them after the last test,
 * and every test reaches them through the static pointer. Answers come back as Result values: an
 * HTTP status, 404 included, is a success, while a refusal before or during the exchange arrives
 * as an HttpError kind.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "TestHttpsServer.h"
#include "platform/HttpClient.h"

namespace slate {
namespace {

using Answer = Result<HttpResponse, HttpError>;

class HttpClientTest : public ::testing::Test {
protected:
    // Certificates are built once per suite, not per test; both the servers and the caFile option
    // read this one set, so they agree on the authority.
    static void SetUpTestSuite() { certificates = new test::TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    // Sends and waits for the one completion.
    static Answer exchange(HttpClient& client, HttpRequest request) {
        std::promise<Answer> promise;
        auto future = promise.get_future();
        client.send(std::move(request), [&promise](Answer answer) { promise.set_value(std::move(answer)); });
        // A missing completion becomes a test failure mapped to cancelled, so the caller's
        // assertions still run instead of blocking.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return fail(HttpError::cancelled);
        }
        return future.get();
    }

    // Every request is the same JSON POST with a bearer header and a 20 s timeout, so the server
    // side can check exactly these headers and this body.
    static HttpRequest post(std::string url, std::string body = R"({"platform":"ios"})") {
        HttpRequest request;
        request.method = "POST";
        request.url = std::move(url);
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
        request.body = std::move(body);
        request.timeoutSeconds = 20;
        return request;
    }

    // Owned by the suite: set before the first test, deleted and reset to null after the last.
    static inline test::TestCertificates* certificates = nullptr;
};

TEST_F(HttpClientTest, PostsAndReturnsTheAnswer) {
    test::TestHttpsServer server(*certificates, "server");
    // Answers are keyed by path: /api/x returns 202 with this body, and any other path gets 404,
    // as checked at the end.
    server.setAnswers({{"/api/x", {{{"status", 202}, {"body", R"({"ok":true})"}}}}});
    HttpClient client({.caFile = certificates->caFile()});

    auto answer = exchange(client, post(server.url("/api/x")));
    ASSERT_TRUE(answer) << name(answer.error());
    EXPECT_EQ(answer->status, 202);
    EXPECT_EQ(answer->body, R"({"ok":true})");

    // The server's record keys headers in lower case, so Content-Type is found as content-type; no
    // cookie shows the client adds none of its own.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], R"({"platform":"ios"})");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer abc");
    EXPECT_FALSE(requests[0]["headers"].contains("cookie"));

    // Statuses are the caller's to judge; an unknown path is an answer too.
    auto missing = exchange(client, post(server.url("/elsewhere")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, FailuresAreReportedByKind) {
    test::TestHttpsServer good(*certificates, "server");
    test::TestHttpsServer stranger(*certificates, "stranger");
    test::TestHttpsServer misnamed(*certificates, "misnamed");
    good.setAnswers({{"/big", {{{"status", 200}, {"body", std::string(5000, 'x')}}}}});

    // A port with nobody listening: bind, note the port, close.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed sin_port asks the kernel for a free port; getsockname reads it back, and closing the
    // socket leaves that port with no listener, so connecting is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    std::string closedPort = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    // A 4096-byte limit makes the 5000-byte /big answer overshoot by 904 bytes, which must give
    // tooLarge.
    HttpClient client({.caFile = certificates->caFile(), .maxResponseBytes = 4096});
    struct Case {
        const char* name;
        std::string url;
        HttpError expected;
    };
    // Certificate problems map to tls, a refused connection to transport, and a bad scheme or
    // unparsable URL to invalidRequest.
    const Case cases[] = {
        {"certificate of an unknown authority", stranger.url("/"), HttpError::tls},
        {"certificate for another name", misnamed.url("/"), HttpError::tls},
        {"nobody listening", closedPort, HttpError::transport},
        {"answer over the size limit", good.url("/big"), HttpError::tooLarge},
        {"not an http URL", "ftp://127.0.0.1/file", HttpError::invalidRequest},
        {"not a URL", "::::", HttpError::invalidRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = exchange(client, post(c.url));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected) << name(answer.error());
    }
    // Both TLS refusals happen before any request reaches those servers, so neither records one.
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_TRUE(misnamed.requests().empty());

    // Without the test authority even the good server is refused: the
    // system's list does not know it.
    HttpClient system;
    // With no caFile the client uses the system trust store, which lacks the test authority; the
    // handshake fails before any size check could apply.
    auto refused = exchange(system, post(good.url("/big")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HttpError::tls);
}

TEST_F(HttpClientTest, StoppingCompletesUnfinishedRequestsAsCancelled) {
    // A listener that never accepts: the TLS handshake waits forever.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // listen without accept: the connection completes in the kernel backlog but no TLS server ever
    // answers.
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    auto client = std::make_unique<HttpClient>(HttpClient::Options{.caFile = certificates->caFile()});
    std::promise<Answer> promise;
    auto future = promise.get_future();
    client->send(post(url), [&promise](Answer answer) { promise.set_value(std::move(answer)); });
    // 50 ms with no completion shows the request is really pending before stop.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // stop completes pending requests before it returns: the zero-second wait right after expects
    // the future ready.
    client->stop();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto answer = future.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), HttpError::cancelled);

    // After stop a request is refused at once.
    bool called = false;
    // The callback runs before send returns, which is why a plain local flag captured by reference
    // is enough.
    client->send(post(url), [&called](Answer answer) {
        called = true;
        EXPECT_EQ(answer.error(), HttpError::cancelled);
    });
    EXPECT_TRUE(called);
    client.reset();
    close(fd);
}

// appendingPathComponent adds the component after the path with a single slash whether or not the
// base ends in one, and keeps the query after it: /x?q=1 becomes /x/events?q=1. An unparsable base
// gives nullopt. isHttpsUrl accepts the scheme in any letter case but needs a host after it.
TEST(HttpUrlTest, AppendingAPathComponent) {
    struct Case {
        const char* base;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://service.example/api/display/installations",
         "https://service.example/api/display/installations/events"},
        {"https://service.example/api/display/installations/",
         "https://service.example/api/display/installations/events"},
        {"https://127.0.0.1:8443/x?q=1", "https://127.0.0.1:8443/x/events?q=1"},
        {"https://service.example", "https://service.example/events"},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::appendingPathComponent(c.base, "events"), c.expected) << c.base;
    }
    EXPECT_TRUE(http::isHttpsUrl("https://service.example/api"));
    EXPECT_TRUE(http::isHttpsUrl("HTTPS://127.0.0.1:9/"));
    EXPECT_FALSE(http::isHttpsUrl("http://service.example/api"));
    EXPECT_FALSE(http::isHttpsUrl("https://"));
    EXPECT_FALSE(http::isHttpsUrl("service.example/api"));
}

}  // namespace
}  // namespace slate
