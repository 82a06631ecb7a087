#pragma once
// The test account service: the account interface under "/api/display/"
// with accounts kept in a JSON file, one-time codes printed rather than
// e-mailed, and knobs that make chosen requests fail in the ways the client
// must handle. For tests and demonstrations on this machine only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace testaccount {

struct Reply {
    int status = 200;
    std::string body;                     // JSON text
    std::optional<std::string> location;  // for redirects
    int delayMs = 0;
    int trickleMs = 0;                // the body goes one byte at a time, this far apart
    std::optional<std::string> hold;  // sent only once this hold is released
};

// A canned reply for the next matching requests (path relative to
// "/api/display/", e.g. "devices").
struct Knob {
    std::string method;  // empty: any
    std::string path;
    int times = 1;  // how many requests it answers; <= 0 means always
    int status = 200;
    std::optional<std::string> error;      // {"error": ...} body
    std::optional<std::string> body;       // a literal body
    std::optional<std::size_t> bodyBytes;  // `body` (or {}) padded to exactly this size
    bool redirect = false;                 // a 302 to the same service
    int delayMs = 0;                       // the reply waits this long
    int trickleMs = 0;                     // then its body goes one byte at a time, this far apart
    // The reply waits until the test releases this name (POST /test/release),
    // so a test can order it after an event of its own choosing.
    std::optional<std::string> hold;
};

class AccountService {
public:
    struct Options {
        std::filesystem::path dataFile;
        std::optional<std::filesystem::path> codeFile;
        std::int64_t tokenLifetime = 3600;  // seconds
        // Every relay grant issued is appended here as one JSON line (room,
        // billing_connection, grant, account), for the test relay to check.
        std::optional<std::filesystem::path> grantFile;
    };

    explicit AccountService(Options options);

    // One request of the interface. `authorization` is the header's value.
    Reply handle(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& authorization);

    // The /test/ side: knobs and counters.
    void addKnob(Knob knob);
    nlohmann::json stats();
    // Lets every reply held under `hold` go, those waiting now and those
    // that arrive later.
    void release(const std::string& hold);
    // Blocks the calling request until `hold` is released.
    void waitForRelease(const std::string& hold);

private:
    Reply route(const std::string& method, const std::string& path, const nlohmann::json& body,
                const std::string& authorization);
    std::optional<Reply> takeKnob(const std::string& method, const std::string& path);
    nlohmann::json* accountOf(const std::string& authorization);
    nlohmann::json* accountById(std::int64_t id);
    nlohmann::json issueTokens(std::int64_t accountId);
    nlohmann::json newChallenge(const std::string& identifier, const std::string& purpose,
                                std::optional<std::int64_t> accountId);
    bool takeChallenge(const std::string& challengeId, const std::string& code, const std::string& purpose,
                       nlohmann::json& challenge);
    void load();
    void persist();

    Options options_;
    std::mutex mutex_;
    nlohmann::json data_;
    std::deque<Knob> knobs_;
    std::map<std::string, std::int64_t> counts_;
    std::set<std::string> released_;
    std::condition_variable releasedChanged_;
};

}  // namespace testaccount
