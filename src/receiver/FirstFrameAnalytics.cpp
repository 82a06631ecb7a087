/*
 * Runs the first-frame report on two queues. On the main queue, observe() polls a layer until it
 * shows a picture, then hands off to the report's queue. resume() takes up a stored report. Both
 * paths go through loadState and then sendPending. sendPending saves the state before each request
 * and posts either a registration (no token yet) or the event (with the token). The answers pass
 * through onRegistration or onAcknowledgment to finish, which either continues at once or
 * schedules one retry with a doubling delay. inFlight_ and retryScheduled_ keep at most one
 * request and one retry pending. Queued work holds weak pointers, so a destroyed report drops it.
 */
#include "receiver/FirstFrameAnalytics.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/BoundedJson.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

namespace slate {

namespace {

constexpr const char* kLogFirstFrameAnalytics = "FirstFrame";
using nlohmann::json;

}  // namespace

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// weak_from_this is used throughout.
std::shared_ptr<FirstFrameAnalytics> FirstFrameAnalytics::create(Config config, Dependencies dependencies) {
    return std::shared_ptr<FirstFrameAnalytics>(
        new FirstFrameAnalytics(std::move(config), std::move(dependencies)));
}

FirstFrameAnalytics::FirstFrameAnalytics(Config config, Dependencies dependencies)
    : config_(std::move(config)),
      deps_(std::move(dependencies)),
      eventURL_(config_.baseURL ? http::appendingPathComponent(*config_.baseURL, "events") : std::nullopt) {}

std::optional<std::string> FirstFrameAnalytics::baseURLSetting(const InfoPlist& info) {
    auto url = info.string(kBaseURLKey);
    if (!url) return std::nullopt;
    if (!http::isHttpsUrl(*url)) {
        // The token travels in these requests; plain HTTP would expose it.
        log::warning(kLogFirstFrameAnalytics, "%s is not an https URL; the first-frame report stays off",
                     std::string(kBaseURLKey).c_str());
        return std::nullopt;
    }
    return url;
}

void FirstFrameAnalytics::resume() {
    if (!config_.baseURL || !eventURL_) return;
    deps_.queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->loadState();
        // Said so that a caller can tell the look is over when it finds
        // nothing (a pending report makes itself known by its requests).
        if (!self->state_) log::debug(kLogFirstFrameAnalytics, "no pending report to take up");
        self->sendPending();
    });
}

void FirstFrameAnalytics::observe(std::weak_ptr<FirstFrameLayer> layer, int attempts,
                                  std::function<bool()> stillCurrent) {
    if (!config_.baseURL || !eventURL_) return;
    // The report is created at most once per process run. Each poll calls observe again with one
    // fewer attempt, so `attempts` is the number of polls: 50 attempts poll for about 5 s.
    if (observedInProcess_ || attempts < 1) return;
    deps_.main->asyncAfter(kPollSeconds, [weak = weak_from_this(), layer = std::move(layer), attempts,
                                          stillCurrent = std::move(stillCurrent)]() mutable {
        auto self = weak.lock();
        auto shown = layer.lock();
        if (!self || !shown || self->observedInProcess_) return;
        if (!self->deps_.applicationActive || !self->deps_.applicationActive()) return;
        if (stillCurrent && !stillCurrent()) return;
        auto state = shown->firstFrameState();
        // A layer that is detached, hidden, empty or failed ends the polling with no further
        // attempt. Only a layer that is not yet ready uses up an attempt and is polled again.
        if (!state.attached || state.hidden || state.emptyBounds || state.failed) return;
        if (!state.readyForDisplay) {
            self->observe(std::move(layer), attempts - 1, std::move(stillCurrent));
            return;
        }
        // Set on the main queue before the hop, so any later observe call returns at once.
        self->observedInProcess_ = true;
        self->deps_.queue->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->loadState();
            // A stored report wins over a new one, even one already reported. That is why a
            // delivered report is never sent again.
            if (!self->state_) self->state_ = State{uuid::randomUpper(), std::nullopt, false};
            self->sendPending();
        });
    });
}

void FirstFrameAnalytics::loadState() {
    // Loads at most once: a state already in memory is kept.
    if (state_ || !config_.stateFile) return;
    auto bytes = file::readWhole(*config_.stateFile, kMaxStateFileBytes);
    if (!bytes) return;
    auto parsed = parseBoundedJson(*bytes);
    // A missing, damaged or mistyped file leaves state_ empty, so observe starts a fresh report.
    if (!parsed || !parsed->is_object()) return;  // damaged: ignored, overwritten later
    const json& document = *parsed;
    auto eventID = document.find("eventID");
    auto reported = document.find("reported");
    if (eventID == document.end() || !eventID->is_string() || reported == document.end() ||
        !reported->is_boolean()) {
        return;
    }
    const auto& id = eventID->get_ref<const std::string&>();
    if (!uuid::isWellFormed(id)) return;
    State state{uuid::upper(id), std::nullopt, reported->get<bool>()};

    // Starts as notFound, so without a secret store the token can still come from the file.
    Result<Bytes, SecretStoreError> token = fail(SecretStoreError::notFound);
    if (deps_.secrets) token = deps_.secrets->read(kTokenService, kTokenAccount);
    // An empty stored token counts as no token.
    if (token && !token->empty()) {
        state.token = toString(*token);
    } else if (auto old = document.find("token"); old != document.end() && old->is_string()) {
        // Earlier versions kept the token in the file; the next save moves it.
        state.token = old->get<std::string>();
    }
    state_ = std::move(state);
}

bool FirstFrameAnalytics::saveState(const State& state) {
    if (!config_.stateFile || !deps_.secrets) return false;
    std::error_code error;
    std::filesystem::create_directories(config_.stateFile->parent_path(), error);
    if (error) return false;
    // The token goes to the secret store before the file loses it, so a
    // failure in between never leaves it nowhere.
    if (state.token) {
        if (!deps_.secrets->save(kTokenService, kTokenAccount, viewOf(*state.token))) return false;
    }
    json document = {{"eventID", state.eventID}, {"reported", state.reported}};
    // The file never holds the token; it keeps only the id and the reported flag.
    if (!file::writeAtomically(*config_.stateFile, viewOf(document.dump()), 0600)) return false;
    // No token means none was obtained or the event was acknowledged; removing an item that is
    // already gone counts as success.
    if (!state.token) {
        auto removed = deps_.secrets->remove(kTokenService, kTokenAccount);
        if (!removed && removed.error() != SecretStoreError::notFound) return false;
    }
    return true;
}

void FirstFrameAnalytics::sendPending() {
    if (!state_ || inFlight_ || retryScheduled_) return;
    // Saving before every request means a token obtained at registration reaches the secret store
    // before the event that uses it is posted.
    if (!saveState(*state_)) {
        // No request while the report cannot be kept.
        finish(false);
        return;
    }
    // A reported state has just been saved, which also removed the token item; nothing more is
    // sent.
    if (state_->reported) return;
    inFlight_ = true;
    auto weak = weak_from_this();
    if (state_->token) {
        json body = {{"event_id", state_->eventID}, {"event", kEvent}};
        post(*eventURL_, state_->token, body.dump(), [weak](std::optional<std::string> answer) {
            if (auto self = weak.lock()) self->onAcknowledgment(std::move(answer));
        });
    } else {
        json body = {{"platform", kPlatform}};
        post(*config_.baseURL, std::nullopt, body.dump(), [weak](std::optional<std::string> answer) {
            if (auto self = weak.lock()) self->onRegistration(std::move(answer));
        });
    }
}

void FirstFrameAnalytics::onRegistration(std::optional<std::string> body) {
    if (body) {
        json answer = json::parse(*body, nullptr, false);
        if (answer.is_object()) {
            auto token = answer.find("installation_token");
            if (token != answer.end() && token->is_string() &&
                !token->get_ref<const std::string&>().empty()) {
                // finish(true) runs sendPending again, which saves this token and then posts the
                // event.
                state_->token = token->get<std::string>();
                finish(true);
                return;
            }
        }
    }
    finish(false);
}

void FirstFrameAnalytics::onAcknowledgment(std::optional<std::string> body) {
    if (body) {
        json answer = json::parse(*body, nullptr, false);
        if (answer.is_object()) {
            auto ok = answer.find("ok");
            if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
                // The next sendPending saves the state, removes the token item and stops at the
                // reported flag.
                state_->reported = true;
                state_->token.reset();
                finish(true);
                return;
            }
        }
    }
    // No answer, unparsable JSON or a missing or false "ok" all lead to a retry.
    finish(false);
}

void FirstFrameAnalytics::finish(bool success) {
    inFlight_ = false;
    if (success) {
        // A success resets the backoff and moves on to the next step at once.
        retryDelay_ = kInitialRetrySeconds;
        sendPending();
        return;
    }
    retryScheduled_ = true;
    // The retry waits for the current delay, which then doubles: 5, 10, 20, 40, 80, 160, 300, 300
    // … seconds.
    deps_.queue->asyncAfter(retryDelay_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared first, or sendPending's own guard would stop the retry.
        self->retryScheduled_ = false;
        self->sendPending();
    });
    retryDelay_ = std::min(retryDelay_ * 2, kMaxRetrySeconds);
}

void FirstFrameAnalytics::post(const std::string& url, const std::optional<std::string>& token,
                               const std::string& body, Answer answer) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.body = body;
    request.timeoutSeconds = kRequestTimeoutSeconds;
    // The answer is looked at on the report's queue only.
    deps_.http->send(std::move(request), [queue = deps_.queue, answer = std::move(answer)](
                                             Result<HttpResponse, HttpError> result) {
        std::optional<std::string> body;
        // Only a 2xx answer passes on its body. Transport errors and other statuses become none,
        // which both handlers treat as failure.
        if (result && result->status >= 200 && result->status <= 299) body = std::move(result->body);
        // state_ is touched only on the report's queue, so the answer is handed back there.
        queue->async([answer, body = std::move(body)]() mutable { answer(std::move(body)); });
    });
}

}  // namespace slate
