#pragma once
// HTTP(S) requests over libcurl, in place of the system's URL sessions.
//
// One HttpClient owns one worker thread that runs every transfer it was given
// (libcurl's multi interface), so send() never blocks. Each request ends in
// exactly one completion call, made on the worker thread: callers hop to
// their own queue from there. Certificates and host names are always
// verified, over TLS 1.2 or newer; a test may name its own certificate authority file, which then
// replaces the system's list. Redirects are not followed and cookies are
// neither stored nor sent, so every request stands alone.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace slate {

enum class HttpError {
    invalidRequest,  // a URL libcurl refuses, or a scheme other than http/https
    transport,       // resolving, connecting, sending or receiving failed
    timeout,         // the request's time limit ran out
    tls,             // the TLS handshake failed, including a certificate that does not verify
    tooLarge,        // the answer's body passed the client's limit
    cancelled,       // the client stopped before the request finished
};

std::string_view name(HttpError error);

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST" or "DELETE"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // sent for POST, and for DELETE when not empty
    double timeoutSeconds = 60;  // whole request, connection included
    // Longest wait for the connection or for more data once connected;
    // 0: only the whole request's limit applies.
    double idleTimeoutSeconds = 0;
};

// Any answer that arrived: the status code is the caller's to judge.
struct HttpResponse {
    long status = 0;
    std::string body;
};

using HttpCompletion = std::function<void(Result<HttpResponse, HttpError>)>;

// What a component needs to send requests; HttpClient is the real one.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Starts the request; `completion` runs exactly once, on the transport's
    // own thread, except that a transport that is stopped or saturated
    // refuses the request inside send().
    virtual void send(HttpRequest request, HttpCompletion completion) = 0;
};

struct HttpClientOptions {
    // Certificate authorities to trust instead of the system's (tests).
    std::optional<std::filesystem::path> caFile;
    // Answers with a longer body fail with tooLarge.
    std::size_t maxResponseBytes = 1 << 20;
    // Requests given to the client but not yet finished; more fail at once
    // with transport rather than piling up.
    std::size_t maxPendingRequests = 64;
};

class HttpClient final : public HttpTransport {
public:
    using Options = HttpClientOptions;

    explicit HttpClient(Options options = {});
    // Stops: unfinished requests complete with cancelled.
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void send(HttpRequest request, HttpCompletion completion) override;

    // Ends every transfer (their completions run with cancelled) and joins
    // the worker. Later sends complete with cancelled. Idempotent; must not
    // be called from a completion.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace http {

// True when `url` parses as an absolute https URL with a host.
bool isHttpsUrl(std::string_view url);

// `url` with one path segment added, as a file-system path would get it:
// "https://h/api/x" + "events" gives "https://h/api/x/events" (no second
// "/" when the path already ends in one). Query and fragment are kept.
// None when `url` does not parse.
std::optional<std::string> appendingPathComponent(std::string_view url, std::string_view component);

}  // namespace http

}  // namespace slate
