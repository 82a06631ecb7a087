#pragma once
// In place of the system's user defaults: typed values under string keys,
// kept in one JSON file and rewritten atomically on every change, so what a
// setter stored survives a crash right after it returns.
//
// Each value records its type, so a getter of another type finds nothing
// (a string that happens to be valid base64 is not data). A file that cannot
// be parsed, or nests deeper than kMaxJsonNesting, is moved aside to
// "<file>.corrupt-<wall ms>" with one log line naming it and the reason,
// never silently overwritten. Safe to use from several threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/Result.h"

namespace slate {

enum class UserDefaultsError {
    invalidValue,  // not storable: a non-finite number, JSON that is neither object nor array,
                   // or JSON nested deeper than a settings file may be
    io,            // the file could not be written (the value is kept in memory and retried)
};

class UserDefaults {
public:
    static constexpr std::size_t kMaxFileBytes = 16 << 20;

    // Loads `file` if it exists. The clock stamps the name of a corrupt file
    // moved aside.
    explicit UserDefaults(std::filesystem::path file, std::shared_ptr<Clock> clock = Clock::system());

    Status<UserDefaultsError> set(std::string_view key, bool value);
    Status<UserDefaultsError> set(std::string_view key, std::int64_t value);
    Status<UserDefaultsError> set(std::string_view key, int value) { return set(key, std::int64_t(value)); }
    Status<UserDefaultsError> set(std::string_view key, double value);
    Status<UserDefaultsError> set(std::string_view key, std::string_view value);
    Status<UserDefaultsError> set(std::string_view key, const char* value) {
        return set(key, std::string_view(value));
    }
    Status<UserDefaultsError> setData(std::string_view key, ByteView value);
    // A JSON dictionary (object) or array.
    Status<UserDefaultsError> setJson(std::string_view key, const nlohmann::json& value);

    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<nlohmann::json> dictionary(std::string_view key) const;
    std::optional<nlohmann::json> array(std::string_view key) const;
    bool contains(std::string_view key) const;

    Status<UserDefaultsError> remove(std::string_view key);
    // Writes the file if an earlier write failed; success when the file
    // holds every value.
    Status<UserDefaultsError> synchronize();

    const std::filesystem::path& file() const { return file_; }
    // Tests: fail chosen stages of the next writes.
    void setWriteFailureInjector(file::FailureInjector injector);

private:
    void load();
    Status<UserDefaultsError> store(std::string_view key, nlohmann::json entry);
    std::optional<nlohmann::json> entry(std::string_view key, const char* type) const;
    Status<UserDefaultsError> writeLocked();

    std::filesystem::path file_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();  // key -> {"<type>": value}
    bool dirty_ = false;
    // False when the existing file could not be read nor moved aside: it is
    // then left alone rather than replaced by what little is in memory.
    bool writable_ = true;
    file::FailureInjector failureInjector_;
};

}  // namespace slate
