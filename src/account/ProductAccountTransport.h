#pragma once
// How the account client sends its requests: one operation that delivers
// the reply (status and body) or a failure, always on the main queue.

#include <functional>
#include <memory>

#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/Result.h"

namespace slate::account {

// The account service's reply limit: longer bodies are not kept.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

enum class TransportFailure {
    network,   // no HTTP reply: connection, time-out, TLS
    tooLarge,  // the body passed kMaxReplyBytes and was dropped while arriving
};

using TransportCompletion = std::function<void(Result<HttpResponse, TransportFailure>)>;

class ProductAccountHTTPTransport {
public:
    virtual ~ProductAccountHTTPTransport() = default;
    // Calls `completion` exactly once, on the main queue.
    virtual void send(HttpRequest request, TransportCompletion completion) = 0;
};

// How long an exchange may take before it fails as `network`: a request
// that gets no data (no connection, no reply, a stalled body) for `idle`
// seconds, and any exchange after `whole` seconds, so a stalled service
// never holds the account screens for long.
struct AccountTimeLimits {
    double idleSeconds = 15;
    double wholeSeconds = 25;
};

// The transport over libcurl: TLS 1.2 or newer with verification, no
// redirects followed, no cookies or cache, replies capped while they arrive,
// every exchange bounded by the time limits.
class CurlProductAccountTransport final : public ProductAccountHTTPTransport {
public:
    // `caFile` replaces the system's certificate authorities (tests and
    // demonstrations against the test service).
    CurlProductAccountTransport(std::shared_ptr<DispatchQueue> mainQueue,
                                std::optional<std::filesystem::path> caFile = std::nullopt,
                                AccountTimeLimits limits = {});
    // For tests: any HttpTransport, whose replies are trusted to be capped.
    CurlProductAccountTransport(std::shared_ptr<DispatchQueue> mainQueue,
                                std::shared_ptr<HttpTransport> http);

    void send(HttpRequest request, TransportCompletion completion) override;

private:
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<HttpTransport> http_;
    AccountTimeLimits limits_;
};

}  // namespace slate::account
