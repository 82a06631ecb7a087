/*
 * Runs HTTP requests on one worker thread that drives a libcurl multi handle. send() validates and
 * configures a Transfer on the caller's thread, queues it under the mutex and wakes the worker.
 * The worker adds queued transfers to the multi handle, pumps it, and passes each finished
 * transfer's status and body, or an HttpError, to its completion on the worker thread; only
 * refusals made inside send() are answered on the caller's thread. stop() flags the worker, which
 * fails queued and in-flight transfers as cancelled before it exits. The http helpers reuse
 * libcurl's URL parser.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Log.h"

namespace slate {

namespace {

constexpr const char* kLogHttpClient = "Http";

// libcurl's global set-up is not safe to race; every client goes through here.
void ensureCurlGlobal() {
    static std::once_flag once;
    // call_once also makes concurrent callers wait until the first call of curl_global_init has
    // returned.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters release each libcurl handle, header list, URL and libcurl-allocated string on
// every return path.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The URL's scheme in lower case, or none when libcurl cannot parse it.
std::optional<std::string> schemeOf(CURLU* url) {
    char* raw = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    // curl_url_get allocated the scheme text, so it is handed to CurlString at once and curl_free
    // runs.
    CurlString scheme(raw);
    std::string text(scheme.get());
    // Passing tolower an unsigned char keeps bytes above 127 in its valid input range.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

UrlPtr parseUrl(std::string_view text) {
    UrlPtr url(curl_url());
    if (!url) return nullptr;
    // curl_url_set needs a NUL-terminated string, and a string_view need not be one.
    std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

// overLimit is checked before the code because onData's refusal surfaces as a write error, which
// would otherwise map to transport.
HttpError errorOf(CURLcode code, bool overLimit) {
    if (overLimit) return HttpError::tooLarge;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::timeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::invalidRequest;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return HttpError::tls;
        // This also covers CURLE_ABORTED_BY_CALLBACK; collectFinished turns an idle abort into
        // timeout before calling here.
        default:
            return HttpError::transport;
    }
}

}  // namespace

std::string_view name(HttpError error) {
    switch (error) {
        case HttpError::invalidRequest:
            return "invalidRequest";
        case HttpError::transport:
            return "transport";
        case HttpError::timeout:
            return "timeout";
        case HttpError::tls:
            return "tls";
        case HttpError::tooLarge:
            return "tooLarge";
        case HttpError::cancelled:
            return "cancelled";
    }
    // Reached only for a value outside the named enumerators, such as one cast from an integer.
    return "unknown";
}

// One request from send() to its completion. Everything libcurl points into
// (headers, body, error text) lives here for as long as the easy handle.
struct Transfer {
    EasyPtr easy;
    SlistPtr headers;
    std::string requestBody;
    std::string responseBody;
    std::size_t maxResponseBytes = 0;
    bool overLimit = false;
    std::optional<HttpError> refused;  // failed before reaching libcurl
    HttpCompletion completion;
    // The idle limit (0: none), and when bytes last moved.
    double idleSeconds = 0;
    std::chrono::steady_clock::time_point lastActivity;
    // Running byte totals from the previous progress call; any change counts as activity.
    curl_off_t lastDown = 0, lastUp = 0;
    bool idleExpired = false;

    // libcurl calls this repeatedly during the transfer with running totals. A change in either
    // total resets the idle clock. Otherwise the transfer is aborted once idleSeconds have passed
    // since the last change. For example, with idleSeconds 10 and nothing moving after t=3 s, the
    // first call at or after t=13 s aborts it.
    static int onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* self = static_cast<Transfer*>(context);
        const auto now = std::chrono::steady_clock::now();
        if (down != self->lastDown || up != self->lastUp) {
            self->lastDown = down;
            self->lastUp = up;
            self->lastActivity = now;
            return 0;
        }
        if (std::chrono::duration<double>(now - self->lastActivity).count() < self->idleSeconds) return 0;
        self->idleExpired = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* context) {
        auto* self = static_cast<Transfer*>(context);
        std::size_t bytes = size * count;
        // The check comes before appending, so the stored body never exceeds the limit. For
        // example, with a limit of 1000, 900 bytes stored and 200 arriving, the chunk is refused
        // and none of it is kept.
        if (self->responseBody.size() + bytes > self->maxResponseBytes) {
            self->overLimit = true;
            return 0;  // makes libcurl end the transfer with a write error
        }
        self->responseBody.append(data, bytes);
        return bytes;
    }
};

struct HttpClient::Impl {
    Options options;
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
    // Counts each transfer from its hand-over in send() until finish(), whether queued or active;
    // send() refuses new requests at maxPendingRequests.
    std::size_t unfinished = 0;                      // guarded by mutex
    bool stopping = false;                           // guarded by mutex

    // Worker thread only.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
    std::thread worker;

    explicit Impl(Options opts) : options(std::move(opts)) {
        ensureCurlGlobal();
        multi = curl_multi_init();
        // Started last, after the multi handle exists, because run() uses it straight away.
        worker = std::thread([this] { run(); });
    }

    ~Impl() {
        stop();
        // stop() has joined the worker, so no thread is using the multi handle when it is cleaned
        // up.
        if (multi) curl_multi_cleanup(multi);
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            // A later stop() after the worker has been joined returns here.
            if (stopping && !worker.joinable()) return;
            stopping = true;
        }
        // Breaks the worker out of curl_multi_poll, so it sees stopping without waiting out the
        // one-second poll.
        if (multi) curl_multi_wakeup(multi);
        if (worker.joinable()) worker.join();
    }

    // Runs on the caller's thread. Problems found here are recorded in refused rather than
    // reported directly. The worker then reports them through the completion, once the Transfer
    // reaches it.
    std::unique_ptr<Transfer> prepare(HttpRequest request, HttpCompletion completion) {
        auto transfer = std::make_unique<Transfer>();
        transfer->completion = std::move(completion);
        transfer->maxResponseBytes = options.maxResponseBytes;

        auto url = parseUrl(request.url);
        auto scheme = url ? schemeOf(url.get()) : std::nullopt;
        bool post = request.method == "POST";
        bool del = request.method == "DELETE";
        // Only http and https URLs with GET, POST or DELETE get past this; for example, an ftp URL
        // or a PUT request becomes invalidRequest.
        if (!scheme || (*scheme != "http" && *scheme != "https") ||
            (!post && !del && request.method != "GET")) {
            transfer->refused = HttpError::invalidRequest;
            return transfer;
        }

        transfer->easy.reset(curl_easy_init());
        CURL* easy = transfer->easy.get();
        if (!easy) {
            transfer->refused = HttpError::transport;
            return transfer;
        }
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Limits libcurl to http and https and follows no redirects. NOSIGNAL keeps libcurl from
        // using signals for timeouts, which a multi-threaded process needs.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Both the peer certificate and the host name are verified, with TLS 1.2 as the lowest
        // version allowed.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        // When a CA file is given, the default CA directory is cleared, so certificates are
        // checked against that file alone.
        if (options.caFile) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile->c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        // Non-finite, zero or negative timeouts fall back to 60 s. The one-day cap keeps the
        // millisecond count within a long. For example, 2.5 s becomes 2500 ms.
        double timeout = std::isfinite(request.timeoutSeconds) && request.timeoutSeconds > 0
                             ? request.timeoutSeconds
                             : 60.0;
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::min(timeout, 86400.0) * 1000));
        if (std::isfinite(request.idleTimeoutSeconds) && request.idleTimeoutSeconds > 0) {
            // A stalled exchange: no byte moved either way for that long,
            // while connecting, waiting for the reply or inside its body.
            // (curl's own slow-speed check averages over several seconds,
            // so the bytes of the request itself would hide a silent reply.)
            transfer->idleSeconds = std::min(request.idleTimeoutSeconds, 86400.0);
            transfer->lastActivity = std::chrono::steady_clock::now();
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
            // libcurl calls the progress callback only with NOPROGRESS off, so requests without an
            // idle limit never reach onProgress.
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
        // WRITEDATA and PRIVATE point into the Transfer. It lives on the heap and does not move
        // while its unique_ptr passes from send() to incoming and then to active.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

        curl_slist* list = nullptr;
        for (const auto& [field, value] : request.headers) {
            std::string line = field + ": " + value;
            curl_slist* next = curl_slist_append(list, line.c_str());
            // The partial list is freed here because headers does not own it yet.
            if (!next) {
                curl_slist_free_all(list);
                transfer->refused = HttpError::transport;
                return transfer;
            }
            list = next;
        }
        // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
        if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
        // libcurl reads the header list during the transfer, so the Transfer owns it for as long
        // as the easy handle.
        transfer->headers.reset(list);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

        if (post) {
            // POSTFIELDS does not copy the data; it points into requestBody, which the Transfer
            // keeps alive for the whole exchange.
            transfer->requestBody = std::move(request.body);
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->requestBody.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->requestBody.size()));
        } else if (del) {
            // DELETE is sent as a custom verb; a body, when present, is attached the same way as
            // for POST.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            if (!request.body.empty()) {
                transfer->requestBody = std::move(request.body);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->requestBody.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->requestBody.size()));
            }
        }
        return transfer;
    }

    // Lowers the pending count first, so a completion that calls send() again is not counted
    // against itself. It then frees the Transfer and its easy handle before handing control to the
    // completion.
    void finish(std::unique_ptr<Transfer> transfer, Result<HttpResponse, HttpError> result) {
        {
            std::lock_guard lock(mutex);
            --unfinished;
        }
        auto completion = std::move(transfer->completion);
        transfer.reset();
        if (completion) completion(std::move(result));
    }

    // Each pass takes every queued transfer under the lock, then works without the lock. Queued
    // transfers are failed as cancelled once stopping is set, refused ones get their recorded
    // error, and the rest join the multi handle. libcurl then advances what it can, finished
    // transfers are collected, and the thread waits in curl_multi_poll for up to 1 s or until a
    // wakeup.
    void run() {
        while (true) {
            std::deque<std::unique_ptr<Transfer>> arrived;
            bool stop;
            {
                std::lock_guard lock(mutex);
                arrived.swap(incoming);
                stop = stopping;
            }
            for (auto& transfer : arrived) {
                if (stop) {
                    finish(std::move(transfer), fail(HttpError::cancelled));
                } else if (transfer->refused) {
                    auto error = *transfer->refused;
                    finish(std::move(transfer), fail(error));
                } else if (curl_multi_add_handle(multi, transfer->easy.get()) != CURLM_OK) {
                    finish(std::move(transfer), fail(HttpError::transport));
                } else {
                    CURL* easy = transfer->easy.get();
                    active.emplace(easy, std::move(transfer));
                }
            }
            // The break comes after arrived is drained, so transfers taken in the same pass are
            // answered rather than dropped.
            if (stop) break;

            int running = 0;
            curl_multi_perform(multi, &running);
            collectFinished();
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Transfers still in flight at stop are detached from the multi handle before finish()
        // frees their easy handles.
        for (auto& [easy, transfer] : active) {
            curl_multi_remove_handle(multi, easy);
            finish(std::move(transfer), fail(HttpError::cancelled));
        }
        active.clear();
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto it = active.find(easy);
            if (it == active.end()) continue;
            auto transfer = std::move(it->second);
            active.erase(it);
            // Removal does not free the handle: the Transfer still owns it, so the getinfo call
            // below still works.
            curl_multi_remove_handle(multi, easy);
            if (code != CURLE_OK) {
                // An idle abort arrives as CURLE_ABORTED_BY_CALLBACK; the flag set in onProgress
                // turns it into timeout.
                auto error = transfer->idleExpired ? HttpError::timeout : errorOf(code, transfer->overLimit);
                log::debug(kLogHttpClient, "request failed: %s (%s)", std::string(name(error)).c_str(),
                           curl_easy_strerror(code));
                finish(std::move(transfer), fail(error));
                continue;
            }
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            // Any HTTP status, including 4xx and 5xx, is a success here; the caller gets the
            // status and body as they came.
            HttpResponse response{status, std::move(transfer->responseBody)};
            finish(std::move(transfer), std::move(response));
        }
    }
};

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::send(HttpRequest request, HttpCompletion completion) {
    // Preparation happens before taking the lock, so the libcurl set-up does not hold up the
    // worker or other senders.
    auto transfer = impl_->prepare(std::move(request), std::move(completion));
    std::optional<HttpError> refused;
    {
        // The check and the hand-over happen under one hold of the lock, so
        // a stop() cannot slip between them and strand the request.
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) {
            refused = HttpError::cancelled;
        } else if (impl_->unfinished >= impl_->options.maxPendingRequests) {
            refused = HttpError::transport;
        } else {
            ++impl_->unfinished;
            impl_->incoming.push_back(std::move(transfer));
        }
    }
    if (refused) {
        // The worker is gone or saturated; nobody else will answer.
        if (*refused == HttpError::transport)
            log::warning(kLogHttpClient, "too many unfinished requests; refusing one");
        // transfer is still owned here because it was never moved into incoming.
        if (transfer->completion) transfer->completion(fail(*refused));
        return;
    }
    // Wakes the worker from curl_multi_poll, so the new transfer starts without waiting out the
    // poll.
    curl_multi_wakeup(impl_->multi);
}

void HttpClient::stop() {
    impl_->stop();
}

namespace http {

// Parses and checks the scheme the same way prepare() does, and also requires a non-empty host.
bool isHttpsUrl(std::string_view text) {
    auto url = parseUrl(text);
    if (!url) return false;
    auto scheme = schemeOf(url.get());
    if (!scheme || *scheme != "https") return false;
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
    CurlString host(raw);
    return host && host.get()[0] != '\0';
}

// Only the path part is replaced, so the original URL's query and fragment survive in the rebuilt
// URL.
std::optional<std::string> appendingPathComponent(std::string_view text, std::string_view component) {
    auto url = parseUrl(text);
    if (!url) return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::string path;
    {
        CurlString current(raw);
        path = current ? current.get() : "";
    }
    // Exactly one separator is ensured before the component. For example, path "/v1" with
    // component "items" gives "/v1/items", and "/v1/" gives the same.
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
    CurlString result(raw);
    return std::string(result.get());
}

}  // namespace http

}  // namespace slate
