/*
 * Sends account requests through an `HttpClient` that caps replies at `kMaxReplyBytes`, or through
 * an injected `HttpTransport`. Each request gets the idle and whole-exchange limits, each
 * `HttpError` is folded into a `TransportFailure`, and the completion is posted to the main queue.
 */
#include "account/ProductAccountTransport.h"

namespace slate::account {

CurlProductAccountTransport::CurlProductAccountTransport(std::shared_ptr<DispatchQueue> mainQueue,
                                                         std::optional<std::filesystem::path> caFile,
                                                         AccountTimeLimits limits)
    : mainQueue_(std::move(mainQueue)), limits_(limits) {
    HttpClient::Options options;
    options.caFile = std::move(caFile);
    options.maxResponseBytes = kMaxReplyBytes;
    http_ = std::make_shared<HttpClient>(std::move(options));
}

// `limits_` is not set here, so the default 15-second idle and 25-second whole limits apply.
CurlProductAccountTransport::CurlProductAccountTransport(std::shared_ptr<DispatchQueue> mainQueue,
                                                         std::shared_ptr<HttpTransport> http)
    : mainQueue_(std::move(mainQueue)), http_(std::move(http)) {}

void CurlProductAccountTransport::send(HttpRequest request, TransportCompletion completion) {
    // The limits overwrite any time-outs the caller put on the request.
    request.timeoutSeconds = limits_.wholeSeconds;
    request.idleTimeoutSeconds = limits_.idleSeconds;
    // Held weakly: if the main queue has been destroyed by the time the reply arrives, the
    // completion is dropped unrun.
    std::weak_ptr<DispatchQueue> queue = mainQueue_;
    http_->send(std::move(request),
                [queue, completion = std::move(completion)](Result<HttpResponse, HttpError> result) mutable {
                    Result<HttpResponse, TransportFailure> outcome =
                        result ? Result<HttpResponse, TransportFailure>(std::move(*result))
                               : fail(result.error() == HttpError::tooLarge ? TransportFailure::tooLarge
                                                                            : TransportFailure::network);
                    auto main = queue.lock();
                    if (!main) return;
                    main->async([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
                        completion(std::move(outcome));
                    });
                });
}

}  // namespace slate::account
