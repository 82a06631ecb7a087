/*
 * Implements the account service client: it builds JSON requests over the injected HTTP transport,
 * maps replies to a body or a ProductAccountError, and saves state through the store before
 * notifying observers. Authorised calls go through authorized. It renews the session with refresh
 * first when the access token is near its end, or after the service answers signedOut. Renewals
 * that use the same refresh token share one POST, and their completions wait in refreshWaiters_;
 * finishRefresh settles all of them with one result. Transport replies that arrive after the
 * client is destroyed are dropped without calling the completion.
 */
#include "account/ProductAccountClient.h"

#include "platform/BoundedJson.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace slate::account {

namespace {

constexpr const char* kLogProductAccountClient = "Account";
// An access token that ends within this many seconds is renewed first.
constexpr double kRenewalMargin = 30;

// Any code not listed becomes unavailable. The two codes that map to signedOut are what makes
// authorized try a refresh.
ProductAccountError errorOfCode(const std::string& code) {
    if (code == "invalid_challenge") return ProductAccountError::invalidCode;
    if (code == "invalid_identifier") return ProductAccountError::invalidEmail;
    if (code == "device_not_available") return ProductAccountError::deviceUnavailable;
    if (code == "invalid_refresh" || code == "display_unauthenticated") return ProductAccountError::signedOut;
    return ProductAccountError::unavailable;
}

// Turns what the transport delivered into the body or an error. The size
// check comes first, whatever the status; a 429 is never read.
AccountResult<std::string> mapReply(Result<HttpResponse, TransportFailure> reply,
                                    std::optional<long> expected) {
    // A transport tooLarge failure counts as unavailable, like an oversized body. Every other
    // transport failure is network.
    if (!reply) {
        return fail(reply.error() == TransportFailure::tooLarge ? ProductAccountError::unavailable
                                                                : ProductAccountError::network);
    }
    if (reply->body.size() > kMaxReplyBytes) return fail(ProductAccountError::unavailable);
    long status = reply->status;
    if (status >= 200 && status <= 299) {
        // With an expected status of 201, a 200 reply is still refused as unavailable. With none,
        // any 2xx body passes.
        if (expected && status != *expected) return fail(ProductAccountError::unavailable);
        return std::move(reply->body);
    }
    if (status == 429) return fail(ProductAccountError::rateLimited);
    // An error body that is not a JSON object with a string "error" member gives unavailable.
    auto parsed = parseBoundedJson(
        ByteView(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size()));
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("error");
        if (it != parsed->end() && it->is_string()) return fail(errorOfCode(it->get<std::string>()));
    }
    return fail(ProductAccountError::unavailable);
}

std::optional<std::string> serialise(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

}  // namespace

// A query or fragment is refused because path components are appended to the end of the text. The
// trailing "/" lets request append paths such as "sessions/refresh" directly.
std::optional<std::string> ProductAccountClient::baseURLFrom(std::string_view serviceURL) {
    if (!http::isHttpsUrl(serviceURL)) return std::nullopt;
    if (serviceURL.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto withApi = http::appendingPathComponent(serviceURL, "api");
    if (!withApi) return std::nullopt;
    auto withDisplay = http::appendingPathComponent(*withApi, "display");
    if (!withDisplay) return std::nullopt;
    return *withDisplay + "/";
}

std::shared_ptr<ProductAccountClient> ProductAccountClient::create(
    std::string baseURL, std::unique_ptr<ProductAccountHTTPTransport> http,
    std::unique_ptr<ProductAccountStore> store, Now now) {
    if (!now) {
        // Wall-clock milliseconds become seconds, then are shifted so they count from 2001, as Now
        // requires.
        now = [] { return double(Clock::system()->wallMsPrecise()) / 1000.0 - kSecondsFrom1970To2001; };
    }
    return std::shared_ptr<ProductAccountClient>(
        new ProductAccountClient(std::move(baseURL), std::move(http), std::move(store), std::move(now)));
}

namespace {

// The store of a client without a service: nothing was ever saved, and
// nothing is kept.
class NothingStoredAccountStore final : public ProductAccountStore {
public:
    Result<std::optional<Bytes>, StorageError> read() override { return std::optional<Bytes>(); }
    // Every write fails, so any save through such a client returns storage and leaves the state
    // unchanged.
    Status<StorageError> write(std::optional<ByteView>) override { return fail(StorageError{}); }
};

}  // namespace

std::shared_ptr<ProductAccountClient> ProductAccountClient::unconfigured(Now now) {
    return create("", nullptr, std::make_unique<NothingStoredAccountStore>(), std::move(now));
}

ProductAccountClient::ProductAccountClient(std::string baseURL,
                                           std::unique_ptr<ProductAccountHTTPTransport> http,
                                           std::unique_ptr<ProductAccountStore> store, Now now)
    : baseURL_(std::move(baseURL)), http_(std::move(http)), store_(std::move(store)), now_(std::move(now)) {}

// When no item is stored, the client is loaded with the default, empty state. A read or decode
// failure leaves loaded_ false, so the next call tries again.
Status<ProductAccountError> ProductAccountClient::restore() {
    if (loaded_) return {};
    auto bytes = store_->read();
    if (!bytes) {
        log::warning(kLogProductAccountClient, "the saved account state could not be read");
        return fail(ProductAccountError::storage);
    }
    if (!*bytes) {
        loaded_ = true;
        return {};
    }
    auto decoded = readBytes(**bytes, read::state);
    if (!decoded) {
        log::warning(kLogProductAccountClient, "the saved account state does not decode");
        return fail(ProductAccountError::storage);
    }
    state_ = std::move(*decoded);
    loaded_ = true;
    return {};
}

ProductAccountClient::ObserverID ProductAccountClient::addStateObserver(std::function<void()> observer) {
    // IDs start at 1 and only increase, so a removed ID is never handed out again by this client.
    ObserverID id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void ProductAccountClient::removeStateObserver(ObserverID id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

Status<ProductAccountError> ProductAccountClient::save(ProductAccountState next,
                                                       bool replacingAccountSession) {
    // Counted before the write, so the revision also moves when saving fails. A state with neither
    // a session nor an installation deletes the stored item instead of writing it.
    ++accountRevision_;
    Status<StorageError> written;
    if (next.session || next.installation) {
        auto text = serialise(toJson(next));
        if (!text) return fail(ProductAccountError::storage);
        written = store_->write(ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    } else {
        written = store_->write(std::nullopt);
    }
    if (!written) {
        log::warning(kLogProductAccountClient, "the account state could not be saved");
        return fail(ProductAccountError::storage);
    }
    const auto& before = state_.session;
    // The session revision moves when a session appears or disappears, when its identity id
    // changes, or when the caller says it is replacing the session. A token refresh for the same
    // identity passes false and leaves it alone.
    bool identityChanged = before.has_value() != next.session.has_value() ||
                           (before && next.session && before->identity.id != next.session->identity.id);
    if (replacingAccountSession || identityChanged) ++accountSessionRevision_;
    state_ = std::move(next);
    auto observers = observers_;  // an observer may add or remove observers
    // Because the loop runs over a copy, an observer removed by an earlier observer during this
    // loop still runs this time.
    for (auto& [id, observer] : observers) observer();
    return {};
}

void ProductAccountClient::request(const std::string& method, const std::string& path,
                                   const std::optional<Body>& body, const std::optional<std::string>& access,
                                   std::optional<long> expectedStatus, BytesCompletion completion) {
    // The unconfigured client completes synchronously with notConfigured, before anything is sent.
    if (!http_) {
        completion(fail(ProductAccountError::notConfigured));
        return;
    }
    HttpRequest prepared;
    prepared.method = method;
    prepared.url = baseURL_ + path;
    prepared.headers = {
        {"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    if (access) prepared.headers.emplace_back("Authorization", "Bearer " + *access);
    if (body) {
        nlohmann::json object = nlohmann::json::object();
        // All values are strings. If the body cannot be serialised (text that is not UTF-8), the
        // call completes with unavailable and nothing is sent.
        for (const auto& [key, value] : *body) object[key] = value;
        auto text = serialise(object);
        if (!text) {
            completion(fail(ProductAccountError::unavailable));
            return;
        }
        prepared.body = std::move(*text);
    }
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    http_->send(std::move(prepared), [weak, method, path, expectedStatus, completion = std::move(completion)](
                                         Result<HttpResponse, TransportFailure> reply) {
        if (!weak.lock()) return;
        // The status is read before mapReply consumes the reply. It is 0 for a transport failure
        // and is used only in the log line.
        auto status = reply ? reply->status : 0L;
        auto mapped = mapReply(std::move(reply), expectedStatus);
        // The path and status only: tokens, codes and bodies stay out of logs.
        log::debug(kLogProductAccountClient, "%s %s: status %ld, %s", method.c_str(), path.c_str(), status,
                   mapped ? "ok" : std::string(name(mapped.error())).c_str());
        completion(std::move(mapped));
    });
}

void ProductAccountClient::authorized(const std::string& method, const std::string& path,
                                      const std::optional<Body>& body, std::optional<long> expectedStatus,
                                      BytesCompletion completion) {
    if (!state_.session) {
        completion(fail(ProductAccountError::signedOut));
        return;
    }
    // A copy of the session is taken at call time. refresh compares it with the current session to
    // see whether another call has already renewed it or signed out in the meantime.
    ProductAccountSession used = *state_.session;
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    auto sendWith = [weak, method, path, body, expectedStatus](const ProductAccountSession& session,
                                                               BytesCompletion done) {
        auto self = weak.lock();
        if (!self) return;
        self->request(method, path, body, session.access, expectedStatus, std::move(done));
    };
    // With expires at 1000, a now of 975 gives 1000 <= 1005, so the session is renewed before
    // sending. At 960 the current token is used.
    if (used.expires <= now_() + kRenewalMargin) {
        refresh(used, [sendWith, completion](AccountResult<ProductAccountSession> renewed) {
            if (!renewed) return completion(fail(renewed.error()));
            sendWith(*renewed, completion);
        });
        return;
    }
    request(method, path, body, used.access, expectedStatus,
            [weak, used, sendWith, completion](AccountResult<std::string> reply) {
                auto self = weak.lock();
                if (!self) return;
                // Only signedOut leads to one refresh and one resend. If the resend is also
                // refused with signedOut, that goes straight to the caller, because sendWith does
                // not retry.
                if (reply || reply.error() != ProductAccountError::signedOut)
                    return completion(std::move(reply));
                self->refresh(used, [sendWith, completion](AccountResult<ProductAccountSession> renewed) {
                    if (!renewed) return completion(fail(renewed.error()));
                    sendWith(*renewed, completion);
                });
            });
}

void ProductAccountClient::refresh(const ProductAccountSession& used,
                                   AccountCompletion<ProductAccountSession> completion) {
    const auto& current = state_.session;
    // A session that is gone or belongs to another identity cannot be renewed for this caller.
    if (!current || current->identity.id != used.identity.id) {
        completion(fail(ProductAccountError::signedOut));
        return;
    }
    // A different refresh token means another renewal has already finished. The current session is
    // handed back without a request.
    if (current->refresh != used.refresh) {
        completion(*current);
        return;
    }
    auto waiting = refreshWaiters_.find(used.refresh);
    // A renewal with this token is already in flight, so this completion waits for its result.
    if (waiting != refreshWaiters_.end()) {
        waiting->second.push_back(std::move(completion));
        return;
    }
    // The first waiter starts the single POST. It carries no access token and no expected status.
    refreshWaiters_[used.refresh].push_back(std::move(completion));
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    request("POST", "sessions/refresh", Body{{"refresh_token", used.refresh}}, std::nullopt, std::nullopt,
            [weak, used](AccountResult<std::string> reply) {
                if (auto self = weak.lock()) self->finishRefresh(used, std::move(reply));
            });
}

void ProductAccountClient::finishRefresh(const ProductAccountSession& used,
                                         AccountResult<std::string> reply) {
    // The state is checked again because it may have changed while the request was in flight.
    auto judge = [&]() -> AccountResult<ProductAccountSession> {
        const auto& current = state_.session;
        if (!current || current->identity.id != used.identity.id) return fail(ProductAccountError::signedOut);
        if (current->refresh != used.refresh) return *current;
        if (!reply) {
            // Other errors leave the session in place. A signedOut reply drops the session but
            // keeps the installation, and still reports signedOut when the save succeeds.
            if (reply.error() != ProductAccountError::signedOut) return fail(reply.error());
            log::info(kLogProductAccountClient, "the service refused the session; signing out");
            auto saved = save(ProductAccountState{std::nullopt, state_.installation}, false);
            if (!saved) return fail(saved.error());
            return fail(ProductAccountError::signedOut);
        }
        auto tokens = readBytes(ByteView(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size()),
                                read::tokens);
        if (!tokens || !validSecret(tokens->accessToken) || !validSecret(tokens->refreshToken) ||
            used.identity.id < 1 || tokens->expiresIn < 1 || tokens->expiresIn > 86400) {
            return fail(ProductAccountError::unavailable);
        }
        ProductAccountSession renewed{tokens->accessToken, tokens->refreshToken,
                                      now_() + double(tokens->expiresIn), used.identity};
        // Saved with replacingAccountSession false; since the identity is unchanged, the session
        // revision stays the same.
        auto saved = save(ProductAccountState{renewed, state_.installation}, false);
        if (!saved) return fail(saved.error());
        return renewed;
    };
    auto result = judge();
    // The waiters are taken out before any is called, so a waiter that starts a new refresh with
    // this token opens a fresh entry. If no entry remains, nobody is called.
    auto node = refreshWaiters_.extract(used.refresh);
    if (node.empty()) return;
    for (auto& waiter : node.mapped()) waiter(result);
}

}  // namespace slate::account
