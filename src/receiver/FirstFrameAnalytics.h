#pragma once
// The first-frame report: once per installation, tells the maker's web
// service that this receiver has shown a host's picture ("connection_succeeded").
//
// After the first video sample of a video generation the video path asks
// observe() to watch the display layer; when the layer really shows a picture
// while the application is active, the report is created, kept in
// "DisplayFirstFrameAnalytics.v1.json" in the Application Support folder and
// delivered over HTTPS: first the installation is registered for a token,
// then the event is posted with it. Undelivered reports survive restarts and
// are retried after 5, 10, 20 ... up to 300 seconds; a delivered report is
// never sent again. The report carries no user data: a random event id, the
// event name and, at registration, the platform.
//
// The installation token is a credential: it lives in memory and in a
// secret-store item only, never in the state file (a token found in a state
// file of an earlier version is moved into the secret store).
//
// There is no built-in endpoint: the service's address is the setting
// "FirstFrameAnalyticsBaseURL" (an https URL whose path is
// "/api/display/installations"); without it the report stays off and nothing
// is stored or sent.
//
// Threads: observe() and its polls run on the main queue; everything else
// on the report's own queue "com.quillmark.display.first-frame-analytics".
// At most one request is in flight and at most one retry waits.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/InfoPlist.h"
#include "platform/SecretStore.h"

namespace slate {

// What the report looks at on the display layer, read on the main queue.
struct FirstFrameLayerState {
    bool attached = false;  // the layer is in the view tree
    bool hidden = false;
    bool emptyBounds = true;
    bool failed = false;  // the layer's status is failed
    bool readyForDisplay = false;
};

class FirstFrameLayer {
public:
    virtual ~FirstFrameLayer() = default;
    virtual FirstFrameLayerState firstFrameState() const = 0;
};

class FirstFrameAnalytics : public std::enable_shared_from_this<FirstFrameAnalytics> {
public:
    static constexpr std::string_view kQueueLabel = "com.quillmark.display.first-frame-analytics";
    static constexpr std::string_view kStateFileName = "DisplayFirstFrameAnalytics.v1.json";
    static constexpr std::string_view kBaseURLKey = "FirstFrameAnalyticsBaseURL";
    static constexpr std::string_view kTokenService = "DisplayFirstFrameAnalytics.v1";
    static constexpr std::string_view kTokenAccount = "installation-token";
    static constexpr std::string_view kEvent = "connection_succeeded";
    static constexpr std::string_view kPlatform = "ios";
    static constexpr double kInitialRetrySeconds = 5;
    static constexpr double kMaxRetrySeconds = 300;
    static constexpr double kRequestTimeoutSeconds = 20;
    static constexpr double kPollSeconds = 0.1;
    static constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

    struct Config {
        // The installations endpoint; none: the report is off.
        std::optional<std::string> baseURL;
        // The state file; none when there is no Application Support folder
        // (then nothing can be kept, so nothing is sent).
        std::optional<std::filesystem::path> stateFile;
    };

    struct Dependencies {
        std::shared_ptr<DispatchQueue> queue;  // the report's own queue
        std::shared_ptr<DispatchQueue> main;   // polls the layer
        std::shared_ptr<HttpTransport> http;
        std::shared_ptr<SecretStore> secrets;  // the token's item
        // Whether the application is active; called on the main queue.
        std::function<bool()> applicationActive;
    };

    static std::shared_ptr<FirstFrameAnalytics> create(Config config, Dependencies dependencies);

    // The endpoint from the program's switches: "FirstFrameAnalyticsBaseURL"
    // when it is an https URL (anything else is refused with a log line).
    static std::optional<std::string> baseURLSetting(const InfoPlist& info);

    // Any thread: continues a pending delivery (start-up, each activation).
    void resume();

    // Main queue: polls `layer` every 0.1 s, at most `attempts` times, until
    // it shows a picture; then creates the report (once per process run).
    // `stillCurrent` (main queue) ends the polling when it returns false.
    void observe(std::weak_ptr<FirstFrameLayer> layer, int attempts, std::function<bool()> stillCurrent);

    FirstFrameAnalytics(const FirstFrameAnalytics&) = delete;
    FirstFrameAnalytics& operator=(const FirstFrameAnalytics&) = delete;

private:
    struct State {
        std::string eventID;  // canonical upper-case UUID text
        std::optional<std::string> token;
        bool reported = false;
    };
    using Answer = std::function<void(std::optional<std::string> body)>;

    FirstFrameAnalytics(Config config, Dependencies dependencies);

    // Analytics queue.
    void loadState();
    bool saveState(const State& state);
    void sendPending();
    void finish(bool success);
    void post(const std::string& url, const std::optional<std::string>& token, const std::string& body,
              Answer answer);
    void onRegistration(std::optional<std::string> body);
    void onAcknowledgment(std::optional<std::string> body);

    const Config config_;
    const Dependencies deps_;
    const std::optional<std::string> eventURL_;

    // Analytics queue only.
    std::optional<State> state_;
    bool inFlight_ = false;
    double retryDelay_ = kInitialRetrySeconds;
    bool retryScheduled_ = false;

    // Main queue only.
    bool observedInProcess_ = false;
};

}  // namespace slate
