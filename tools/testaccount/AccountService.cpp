/*
 * Serves a small account API from one JSON document that is kept in memory and written back to the
 * data file after each routed request. handle takes the mutex, counts the request by method and
 * path, and lets a matching knob answer in place of the real route; otherwise it parses the body
 * and passes it to route, which dispatches on method and path. Registration and account deletion
 * run through one-time challenges whose codes are printed, and optionally appended to a code file.
 * A completed registration issues bearer tokens, which accountOf turns back into an account for
 * the signed-in routes. release and waitForRelease let a thread block until a named hold is
 * released.
 */
#include "AccountService.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace testaccount {

namespace {

using nlohmann::json;

// Wall-clock seconds since the Unix epoch; stored expiry times are compared against this value.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each requested byte takes two hex digits from the low eight bits of a fresh 64-bit draw, so
// randomHex(24) gives 48 characters.
std::string randomHex(std::size_t bytes) {
    // Seeded once per thread, so concurrent callers never share generator state.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto value = generator();
        text += digits[value & 15];
        text += digits[(value >> 4) & 15];
    }
    return text;
}

// Always six decimal digits, and leading zeros are kept, for example "042917".
std::string randomCode() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    std::string code;
    for (int i = 0; i < 6; ++i) code += char('0' + digit(generator));
    return code;
}

Reply json_reply(int status, const json& value) {
    Reply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}
Reply error_reply(int status, const std::string& code) {
    return json_reply(status, json{{"error", code}});
}

// An empty string stands for a missing or non-string member, so callers cannot tell the two apart.
std::string text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Sample content a new account starts with, so a demonstration has
// something to show.
json sampleDevices(std::int64_t& nextId) {
    // The ids come from the shared counter passed in, which advances it by two.
    return json::array({
        {{"id", nextId++}, {"platform", "macos"}, {"name", "Studio Mac"}, {"host_ref", nullptr}},
        {{"id", nextId++}, {"platform", "windows"}, {"name", "Office PC"}, {"host_ref", nullptr}},
    });
}

json sampleRelay() {
    return {{"balance_bytes", 5368709120LL},
            {"used_bytes", 1288490188LL},
            {"metering_available", true},
            {"entries",
             json::array({
                 {{"kind", "admin_credit"}, {"bytes", 6442450944LL}, {"created_at", "2026-11-01T08:00:00Z"}},
                 {{"kind", "relay_debit"}, {"bytes", -1073741824LL}, {"created_at", "2026-11-20T19:30:12Z"}},
             })}};
}

}  // namespace

AccountService::AccountService(Options options) : options_(std::move(options)) {
    load();
}

void AccountService::load() {
    // The defaults are set first, so a missing or unreadable file, or one that is not an object,
    // leaves an empty store.
    data_ = {{"next_id", 1},
             {"accounts", json::array()},
             {"installations", json::array()},
             {"sessions", json::array()},
             {"challenges", json::array()}};
    std::ifstream in(options_.dataFile);
    if (!in) return;
    json stored = json::parse(in, nullptr, false);
    if (stored.is_object()) {
        // Stored top-level keys replace the defaults one by one, and any default the file lacks
        // stays in place.
        for (auto& [key, value] : stored.items()) data_[key] = value;
    }
}

void AccountService::persist() {
    auto temporary = options_.dataFile;
    temporary += ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << data_.dump(2) << "\n";
    }
    // The data file is replaced only after the new text is fully written, so it never holds a
    // half-written document.
    std::filesystem::rename(temporary, options_.dataFile);
}

void AccountService::addKnob(Knob knob) {
    std::lock_guard lock(mutex_);
    knobs_.push_back(std::move(knob));
}

void AccountService::release(const std::string& hold) {
    {
        std::lock_guard lock(mutex_);
        // Holds stay released for good, so a later wait on the same name returns at once.
        released_.insert(hold);
    }
    // Notified after the lock is dropped, so woken waiters can take the mutex straight away.
    releasedChanged_.notify_all();
}

void AccountService::waitForRelease(const std::string& hold) {
    std::unique_lock lock(mutex_);
    // The predicate form rechecks the set after each wake, which guards against spurious wakeups.
    releasedChanged_.wait(lock, [&] { return released_.contains(hold); });
}

json AccountService::stats() {
    std::lock_guard lock(mutex_);
    json counts = json::object();
    // Keys have the form "METHOD path"; counts_ is filled by handle.
    for (const auto& [key, count] : counts_) counts[key] = count;
    return {
        {"requests", counts}, {"accounts", data_["accounts"].size()}, {"sessions", data_["sessions"].size()}};
}

// Called with the mutex held. The first knob that matches the path wins, and an empty method on a
// knob matches every method.
std::optional<Reply> AccountService::takeKnob(const std::string& method, const std::string& path) {
    for (auto it = knobs_.begin(); it != knobs_.end(); ++it) {
        if (it->path != path || (!it->method.empty() && it->method != method)) continue;
        // Copied before a possible erase, since erasing invalidates the iterator.
        Knob knob = *it;
        // A positive count is used up one reply at a time and the knob goes when it reaches zero;
        // zero or a negative count never runs out.
        if (it->times > 0 && --it->times == 0) knobs_.erase(it);
        Reply reply;
        reply.status = knob.status;
        reply.delayMs = knob.delayMs;
        reply.trickleMs = knob.trickleMs;
        reply.hold = knob.hold;
        if (knob.redirect) {
            reply.status = 302;
            // The redirect points at the same path under /api/display/.
            reply.location = "/api/display/" + path;
            reply.body = knob.body.value_or("");
        } else if (knob.bodyBytes) {
            // The knob's body object (or {}) with a "pad" member grown so
            // that the whole body has exactly the size asked for.
            std::string body = knob.body.value_or("{}");
            body.pop_back();  // the closing brace
            body += body.size() > 1 ? R"(,"pad":")" : R"("pad":")";
            std::size_t at = body.size();
            body += "\"}";
            // For example, with no body and bodyBytes 20: "{" becomes {"pad":"} with the pad at 8,
            // then "\"}" makes 10 bytes, and 10 'x' characters are inserted to reach 20. A size
            // below the minimum leaves the body longer than asked.
            if (*knob.bodyBytes > body.size()) body.insert(at, *knob.bodyBytes - body.size(), 'x');
            reply.body = body;
        } else if (knob.error) {
            reply.body = json{{"error", *knob.error}}.dump();
        } else {
            reply.body = knob.body.value_or("{}");
        }
        return reply;
    }
    return std::nullopt;
}

Reply AccountService::handle(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& authorization) {
    std::lock_guard lock(mutex_);
    // Counted before any knob, so requests answered by a knob show up in stats too.
    ++counts_[method + " " + path];
    // A knob reply skips the route and the persist.
    if (auto knob = takeKnob(method, path)) return *knob;
    // An empty body counts as an empty object; a body that is not valid JSON, or not an object,
    // gets a 400.
    json parsed = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (!parsed.is_object()) return error_reply(400, "invalid_request");
    Reply reply = route(method, path, parsed, authorization);
    // Every routed request rewrites the file, even reads and errors.
    persist();
    return reply;
}

json* AccountService::accountById(std::int64_t id) {
    for (auto& account : data_["accounts"]) {
        if (account["id"] == id) return &account;
    }
    return nullptr;
}

json* AccountService::accountOf(const std::string& authorization) {
    const std::string prefix = "Bearer ";
    // Only an authorization value starting with "Bearer " can match a session.
    if (authorization.rfind(prefix, 0) != 0) return nullptr;
    std::string access = authorization.substr(prefix.size());
    for (auto& session : data_["sessions"]) {
        // An expired access token matches nothing, even if its session is still stored.
        if (session["access"] == access && session["access_expires"].get<std::int64_t>() > unixNow()) {
            return accountById(session["account"].get<std::int64_t>());
        }
    }
    return nullptr;
}

// Each call adds a new session; older sessions of the account stay valid until they expire or are
// removed.
json AccountService::issueTokens(std::int64_t accountId) {
    json session = {{"access", "at-" + randomHex(24)},
                    {"refresh", "rt-" + randomHex(24)},
                    {"account", accountId},
                    {"access_expires", unixNow() + options_.tokenLifetime}};
    data_["sessions"].push_back(session);
    return {{"access_token", session["access"]},
            {"refresh_token", session["refresh"]},
            {"expires_in", options_.tokenLifetime}};
}

json AccountService::newChallenge(const std::string& identifier, const std::string& purpose,
                                  std::optional<std::int64_t> accountId) {
    json challenge = {{"id", "ch-" + randomHex(12)},
                      {"code", randomCode()},
                      {"identifier", identifier},
                      {"purpose", purpose},
                      {"account", accountId ? json(*accountId) : json(nullptr)},
                      {"expires_at", unixNow() + 600}};
    data_["challenges"].push_back(challenge);
    // The code goes to the console in place of an e-mail, and to the code
    // file for tests.
    std::cout << "testaccount: " << purpose << " code for " << identifier << ": "
              << challenge["code"].get<std::string>() << std::endl;
    if (options_.codeFile) {
        // Appended as one JSON object per line, so a test can read the newest code for an
        // identifier.
        std::ofstream out(*options_.codeFile, std::ios::app);
        out << json{{"identifier", identifier},
                    {"purpose", purpose},
                    {"challenge_id", challenge["id"]},
                    {"code", challenge["code"]}}
                   .dump()
            << "\n";
    }
    return {{"challenge_id", challenge["id"]}, {"expires_in", 600}};
}

bool AccountService::takeChallenge(const std::string& challengeId, const std::string& code,
                                   const std::string& purpose, json& taken) {
    auto& challenges = data_["challenges"];
    for (auto it = challenges.begin(); it != challenges.end(); ++it) {
        // Only the first challenge with the id counts. A wrong code, wrong purpose or lapsed
        // expiry leaves it stored.
        if ((*it)["id"] != challengeId) continue;
        bool good = (*it)["code"] == code && (*it)["purpose"] == purpose &&
                    (*it)["expires_at"].get<std::int64_t>() > unixNow();
        if (!good) return false;
        taken = *it;
        // Removed on success, so each code can be used only once.
        challenges.erase(it);
        return true;
    }
    return false;
}

Reply AccountService::route(const std::string& method, const std::string& path, const json& body,
                            const std::string& authorization) {
    if (method == "GET" && path == "capabilities") return json_reply(200, {{"otp_available", true}});
    if (method == "POST" && path == "challenges") {
        std::string identifier = text(body, "identifier");
        if (identifier.find('@') == std::string::npos) return error_reply(400, "invalid_identifier");
        return json_reply(200, newChallenge(identifier, "register", std::nullopt));
    }
    if (method == "POST" && path == "register") {
        json challenge;
        // The identifier in the body must be the one the code was sent to.
        if (!takeChallenge(text(body, "challenge_id"), text(body, "code"), "register", challenge) ||
            challenge["identifier"] != text(body, "identifier")) {
            return error_reply(400, "invalid_challenge");
        }
        std::string identifier = challenge["identifier"];
        json* account = nullptr;
        for (auto& candidate : data_["accounts"]) {
            // An identifier that is already registered signs in to the same account instead of
            // making a second one.
            if (candidate["identifier"] == identifier) account = &candidate;
        }
        if (!account) {
            std::int64_t nextId = data_["next_id"];
            // For example, with next_id 1 the account gets id 1, its sample devices 2 and 3, and
            // next_id becomes 4.
            std::int64_t id = nextId++;
            json devices = sampleDevices(nextId);
            data_["next_id"] = nextId;
            data_["accounts"].push_back(
                {{"id", id}, {"identifier", identifier}, {"devices", devices}, {"relay", sampleRelay()}});
            // The pointer is taken after push_back, since pushing can move the array's elements.
            account = &data_["accounts"].back();
        }
        return json_reply(200, issueTokens((*account)["id"].get<std::int64_t>()));
    }
    if (method == "POST" && path == "sessions/refresh") {
        std::string token = text(body, "refresh_token");
        auto& sessions = data_["sessions"];
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if ((*it)["refresh"] != token) continue;
            std::int64_t accountId = (*it)["account"];
            // Refreshing rotates tokens: the old session, access token included, is removed before
            // new tokens are issued.
            sessions.erase(it);
            return json_reply(200, issueTokens(accountId));
        }
        return error_reply(401, "invalid_refresh");
    }
    if (method == "POST" && path == "installations") {
        // Installations draw from the same counter as accounts and devices, so every id in the
        // store is distinct.
        std::int64_t nextId = data_["next_id"];
        json installation = {{"id", nextId},
                             {"token", "it-" + randomHex(24)},
                             {"platform", text(body, "platform")},
                             {"account", nullptr}};
        data_["next_id"] = nextId + 1;
        data_["installations"].push_back(installation);
        return json_reply(
            201, {{"installation_id", installation["id"]}, {"installation_token", installation["token"]}});
    }

    json* account = accountOf(authorization);
    if (!account) return error_reply(401, "display_unauthenticated");
    std::int64_t accountId = (*account)["id"];
    auto& devices = (*account)["devices"];

    if (method == "GET" && path == "me")
        return json_reply(200, {{"id", accountId}, {"identifier", (*account)["identifier"]}});
    if (method == "GET" && path == "devices") return json_reply(200, {{"devices", devices}});
    if (method == "POST" && path == "devices/claim") {
        std::string token = text(body, "installation_token");
        for (auto& installation : data_["installations"]) {
            if (installation["token"] != token) continue;
            // An installation claimed by another account ends the search and gets the 404.
            if (!installation["account"].is_null() && installation["account"] != accountId) break;
            installation["account"] = accountId;
            bool listed = false;
            // Claiming again from the same account adds no second device.
            for (auto& device : devices) listed = listed || device["id"] == installation["id"];
            if (!listed) {
                // The device takes the installation's id, which the device delete below relies on
                // to find the installation.
                devices.push_back({{"id", installation["id"]},
                                   {"platform", installation["platform"]},
                                   {"name", "iPad"},
                                   {"host_ref", nullptr}});
            }
            return json_reply(200, json::object());
        }
        return error_reply(404, "device_not_available");
    }
    const std::string devicePrefix = "devices/";
    if (method == "DELETE" && path.rfind(devicePrefix, 0) == 0) {
        std::string id = path.substr(devicePrefix.size());
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            // Ids are compared as decimal text, so "07" matches no device.
            if (std::to_string((*it)["id"].get<std::int64_t>()) != id) continue;
            devices.erase(it);
            auto& installations = data_["installations"];
            for (auto inst = installations.begin(); inst != installations.end(); ++inst) {
                if (std::to_string((*inst)["id"].get<std::int64_t>()) == id) {
                    installations.erase(inst);
                    break;
                }
            }
            return json_reply(200, json::object());
        }
        return error_reply(404, "device_not_available");
    }
    if (method == "POST" && path == "logout") {
        // Reached only after accountOf accepted the header, so it starts with "Bearer ", whose
        // length is 7.
        std::string access = authorization.substr(7);
        auto& sessions = data_["sessions"];
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if ((*it)["access"] == access) {
                sessions.erase(it);
                break;
            }
        }
        return json_reply(200, json::object());
    }
    if (method == "POST" && path == "account/deletion-challenges") {
        return json_reply(200, newChallenge((*account)["identifier"], "delete", accountId));
    }
    if (method == "DELETE" && path == "account") {
        json challenge;
        if (!takeChallenge(text(body, "challenge_id"), text(body, "code"), "delete", challenge) ||
            challenge["account"] != accountId) {
            return error_reply(400, "invalid_challenge");
        }
        auto& accounts = data_["accounts"];
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            if ((*it)["id"] == accountId) {
                accounts.erase(it);
                break;
            }
        }
        auto& sessions = data_["sessions"];
        for (auto it = sessions.begin(); it != sessions.end();) {
            // Every session of the account is removed, so its tokens stop working at once.
            it = (*it)["account"] == accountId ? sessions.erase(it) : it + 1;
        }
        return json_reply(200, json::object());
    }
    if (method == "GET" && path == "relay-usage") return json_reply(200, (*account)["relay"]);
    if (method == "POST" && path == "relay-usage/grants") {
        const std::string room = text(body, "room");
        const std::string connection = text(body, "billing_connection");
        const std::string grant = "grant-" + randomHex(16);
        // The relay checks a billing connection's grant against this list.
        if (options_.grantFile) {
            // One line is appended per grant, and each grant is random and new.
            std::ofstream out(*options_.grantFile, std::ios::app);
            out << json{{"room", room}, {"billing_connection", connection}, {"grant", grant},
                        {"account", accountId}}
                       .dump()
                << '\n';
        }
        return json_reply(201, {{"grant", grant}});
    }
    return error_reply(404, "not_found");
}

}  // namespace testaccount
