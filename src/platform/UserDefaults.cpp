/*
 * Keeps typed settings in memory as one JSON object and rewrites the whole file after each change.
 * The constructor loads the file once. A missing file starts empty. An unreadable one is left
 * alone and writing is turned off. A file that fails parsing or the entry checks is renamed aside.
 * Every setter goes through store and writeLocked under mutex_; a failed write sets dirty_, which
 * remove and synchronize use to retry.
 */
#include "platform/UserDefaults.h"

#include <cmath>
#include <cstdio>

#include "platform/BoundedJson.h"
#include "platform/Encoding.h"
#include "platform/Log.h"

namespace slate {

namespace {

constexpr const char* kLogUserDefaults = "UserDefaults";

// The type tags of stored entries: each value is kept as {"<tag>": value}.
constexpr const char* kBool = "bool";
constexpr const char* kInteger = "int";
constexpr const char* kDouble = "double";
constexpr const char* kString = "string";
constexpr const char* kData = "data";
constexpr const char* kDictionary = "dict";
constexpr const char* kArray = "array";

// A valid entry is a one-key object whose tag names its type; load refuses the whole file over a
// single bad entry.
bool isValidEntry(const nlohmann::json& entry) {
    if (!entry.is_object() || entry.size() != 1) return false;
    auto first = entry.begin();
    const std::string& tag = first.key();
    const nlohmann::json& value = first.value();
    if (tag == kBool) return value.is_boolean();
    // Unsigned values above INT64_MAX are refused so that integer() can read every stored value as
    // int64_t: 9223372036854775808 fails, while 9223372036854775807 passes.
    if (tag == kInteger)
        return value.is_number_integer() &&
               (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX);
    if (tag == kDouble) return value.is_number();
    if (tag == kString) return value.is_string();
    // Decoding is checked here so that data() can decode any entry a loaded file supplies.
    if (tag == kData)
        return value.is_string() && encoding::fromCanonicalBase64(value.get<std::string>()).has_value();
    if (tag == kDictionary) return value.is_object();
    if (tag == kArray) return value.is_array();
    return false;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file, std::shared_ptr<Clock> clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock::system()) {
    // Runs before the object can be shared, so load touches values_ and writable_ without mutex_.
    load();
}

void UserDefaults::load() {
    file::removeStaleTemporaries(file_);
    auto bytes = file::readWhole(file_, kMaxFileBytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return;
        // Too large and not-a-regular-file are treated as corrupt and fall through to be moved
        // aside.
        if (bytes.error() != std::errc::file_too_large && bytes.error() != std::errc::invalid_argument) {
            // Unreadable now (permissions, I/O) is not corrupt: keep the file
            // for a later run and do not write over it.
            log::error(kLogUserDefaults, "cannot read %s (%s); settings will not be saved this run", file_.c_str(),
                       bytes.error().message().c_str());
            writable_ = false;
            return;
        }
    }
    const char* reason = "not a settings object";
    if (!bytes) {
        reason = bytes.error() == std::errc::file_too_large ? "too large" : "not a regular file";
    } else if (auto parsed = parseBoundedJson(*bytes); !parsed) {
        reason = describe(parsed.error());
    } else {
        bool valid = parsed->is_object();
        // An entry that fails isValidEntry refuses the whole file rather than dropping only that
        // key.
        for (auto it = parsed->begin(); valid && it != parsed->end(); ++it) valid = isValidEntry(*it);
        if (valid) {
            values_ = std::move(*parsed);
            return;
        }
    }
    auto aside = file_;
    // A wall-clock millisecond suffix keeps the names of earlier refused files apart.
    aside += ".corrupt-" + std::to_string(clock_->wallMs());
    if (std::rename(file_.c_str(), aside.c_str()) != 0) {
        log::error(kLogUserDefaults,
                   "%s is refused (%s) and could not be moved aside; settings will not be saved this run",
                   file_.c_str(), reason);
        // Without the rename, the next write would replace the refused file, so writing is turned
        // off instead.
        writable_ = false;
        return;
    }
    log::error(kLogUserDefaults, "%s is refused (%s); moved it to %s and started with empty settings", file_.c_str(),
               reason, aside.filename().c_str());
}

Status<UserDefaultsError> UserDefaults::writeLocked() {
    // When load could neither read nor move aside the file, every write stops here and the file on
    // disk is left untouched.
    if (!writable_) return fail(UserDefaultsError::io);
    // The whole map is written each time, with one tab per nesting level and a final newline.
    std::string text = values_.dump(1, '\t');
    text.push_back('\n');
    auto written = file::writeAtomically(file_, viewOf(text), 0600, failureInjector_);
    if (!written) {
        log::error(kLogUserDefaults, "cannot write %s: %s", file_.c_str(), written.error().message().c_str());
        // values_ already holds the change, so dirty_ marks that the file lags behind memory until
        // a later write succeeds.
        dirty_ = true;
        return fail(UserDefaultsError::io);
    }
    dirty_ = false;
    return {};
}

Status<UserDefaultsError> UserDefaults::store(std::string_view key, nlohmann::json entry) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier entry under the key, whatever its type.
    values_[std::string(key)] = std::move(entry);
    return writeLocked();
}

Status<UserDefaultsError> UserDefaults::set(std::string_view key, bool value) {
    return store(key, {{kBool, value}});
}

Status<UserDefaultsError> UserDefaults::set(std::string_view key, std::int64_t value) {
    return store(key, {{kInteger, value}});
}

Status<UserDefaultsError> UserDefaults::set(std::string_view key, double value) {
    // JSON has no NaN or infinity; nlohmann writes them as null, which isValidEntry would refuse
    // at the next load.
    if (!std::isfinite(value)) return fail(UserDefaultsError::invalidValue);
    return store(key, {{kDouble, value}});
}

Status<UserDefaultsError> UserDefaults::set(std::string_view key, std::string_view value) {
    return store(key, {{kString, std::string(value)}});
}

Status<UserDefaultsError> UserDefaults::setData(std::string_view key, ByteView value) {
    return store(key, {{kData, encoding::base64(value)}});
}

Status<UserDefaultsError> UserDefaults::setJson(std::string_view key, const nlohmann::json& value) {
    // The file holds the value two levels down ({key: {"dict": value}}); a
    // value deeper than a settings file may nest would get the whole file
    // refused at the next start.
    if (jsonNestingOf(value) > kMaxJsonNesting - 2) return fail(UserDefaultsError::invalidValue);
    if (value.is_object()) return store(key, {{kDictionary, value}});
    if (value.is_array()) return store(key, {{kArray, value}});
    return fail(UserDefaultsError::invalidValue);
}

std::optional<nlohmann::json> UserDefaults::entry(std::string_view key, const char* type) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // A key stored under another type tag yields nullopt rather than a conversion.
    auto value = it->find(type);
    if (value == it->end()) return std::nullopt;
    // A copy is returned, so the caller never holds a reference into values_ outside the lock.
    return *value;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto value = entry(key, kBool);
    return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto value = entry(key, kInteger);
    // get cannot fail here: load and the setters only admit integers that fit in int64_t.
    return value ? std::optional<std::int64_t>(value->get<std::int64_t>()) : std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    auto value = entry(key, kDouble);
    return value ? std::optional<double>(value->get<double>()) : std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = entry(key, kString);
    return value ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::optional<Bytes> UserDefaults::data(std::string_view key) const {
    auto value = entry(key, kData);
    if (!value) return std::nullopt;
    return encoding::fromCanonicalBase64(value->get<std::string>());
}

std::optional<nlohmann::json> UserDefaults::dictionary(std::string_view key) const {
    return entry(key, kDictionary);
}

std::optional<nlohmann::json> UserDefaults::array(std::string_view key) const {
    return entry(key, kArray);
}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

Status<UserDefaultsError> UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // A missing key costs no write unless an earlier write failed. In that case the call serves as
    // a retry: after a failed set, removing an absent key rewrites the file.
    if (values_.erase(std::string(key)) == 0 && !dirty_) return {};
    return writeLocked();
}

Status<UserDefaultsError> UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    // With nothing pending, the result is success only if the file can still be written at all.
    if (!dirty_) return writable_ ? Status<UserDefaultsError>{} : fail(UserDefaultsError::io);
    return writeLocked();
}

void UserDefaults::setWriteFailureInjector(file::FailureInjector injector) {
    std::lock_guard lock(mutex_);
    failureInjector_ = std::move(injector);
}

}  // namespace slate
