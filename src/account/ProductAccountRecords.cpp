/*
 * Reads the account service's JSON replies and the saved client state into typed records, and
 * writes that state back out. Each reader builds on `member` and the typed field helpers. A helper
 * reports a key as absent, present with a value, or present with the wrong type. Each reader then
 * decides per key whether absence is allowed. toJson writes the state with the same key names that
 * read::state and its private session and installation readers expect, so saved state reads back
 * unchanged.
 */
#include "account/ProductAccountRecords.h"

#include <cmath>

namespace slate::account {

namespace {

using nlohmann::json;

// A member's value: none when missing or null.
const json* member(const json& object, const char* key) {
    // A JSON null counts the same as a missing key, so any optional member may be sent as null.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Outcome of reading one member: absent, present with a value, or wrong.
template <class T>
struct Field {
    // With ok true and no value, the key was absent. With ok false, the key was present but its
    // type or content was wrong.
    bool ok = true;
    std::optional<T> value;
};

Field<std::int64_t> integerField(const json& object, const char* key) {
    const json* value = member(object, key);
    // An absent key returns the default Field: ok is true and there is no value.
    if (!value) return {};
    // The integer rules come from read::integer, so a whole-number float such as 3.0 is accepted
    // here.
    auto number = read::integer(*value);
    if (!number) return {false, std::nullopt};
    return {true, number};
}

Field<std::string> textField(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return {};
    if (!value->is_string()) return {false, std::nullopt};
    return {true, value->get<std::string>()};
}

Field<bool> boolField(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return {};
    if (!value->is_boolean()) return {false, std::nullopt};
    return {true, value->get<bool>()};
}

template <class T, class Reader>
Field<std::vector<T>> listField(const json& object, const char* key, Reader reader) {
    const json* value = member(object, key);
    if (!value) return {};
    if (!value->is_array()) return {false, std::nullopt};
    std::vector<T> items;
    // The reserve is sized from the JSON array, so a list that reads in full never reallocates.
    items.reserve(value->size());
    for (const auto& element : *value) {
        auto item = reader(element);
        // One unreadable element fails the whole list; an empty array is still read as a present,
        // empty list.
        if (!item) return {false, std::nullopt};
        items.push_back(std::move(*item));
    }
    return {true, std::move(items)};
}

template <class T, class Reader>
Field<T> recordField(const json& object, const char* key, Reader reader) {
    const json* value = member(object, key);
    if (!value) return {};
    auto record = reader(*value);
    if (!record) return {false, std::nullopt};
    // The reader returns an optional, so its result is moved in as the field's value directly.
    return {true, std::move(record)};
}

// A required field reads only when present and well typed.
template <class T>
bool required(const Field<T>& field) {
    // A present key with the wrong type fails, and so does a missing key.
    return field.ok && field.value.has_value();
}

std::optional<ProductAccountSession> session(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto access = textField(value, "access");
    auto refresh = textField(value, "refresh");
    auto identity = recordField<ProductAccountIdentity>(value, "identity", read::identity);
    const json* expires = member(value, "expires");
    if (!required(access) || !required(refresh) || !required(identity)) return std::nullopt;
    // expires may be any JSON number, integer or float, and is read as a double, so fractional
    // seconds in saved state are kept.
    if (!expires || !expires->is_number()) return std::nullopt;
    double seconds = expires->get<double>();
    // Rejects infinity and NaN, which a JSON value held in memory can carry.
    if (!std::isfinite(seconds)) return std::nullopt;
    return ProductAccountSession{*access.value, *refresh.value, seconds, *identity.value};
}

std::optional<ProductAccountInstallation> installation(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto owner = integerField(value, "owner");
    auto id = integerField(value, "id");
    auto token = textField(value, "token");
    auto claimed = boolField(value, "claimed");
    // All four keys are required. A saved installation missing any one of them fails the whole
    // saved state, not just this member.
    if (!required(owner) || !required(id) || !required(token) || !required(claimed)) return std::nullopt;
    return ProductAccountInstallation{*owner.value, *id.value, *token.value, *claimed.value};
}

}  // namespace

namespace read {

std::optional<std::int64_t> integer(const json& value) {
    // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here
    // and handled by the branch below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // An unsigned value of 2^63 or more does not fit, e.g. 9223372036854775808 is rejected.
        if (number > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(number);
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // -2^63 is representable; 2^63 is not.
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
        // The upper bound is exclusive, so 1e19 and 2^63 itself fail while -2^63 passes. A boolean
        // never gets here and returns none below.
        if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return std::nullopt;
        return std::int64_t(number);
    }
    return std::nullopt;
}

std::optional<ProductAccountIdentity> identity(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = integerField(value, "id");
    auto identifier = textField(value, "identifier");
    if (!required(id) || !required(identifier)) return std::nullopt;
    return ProductAccountIdentity{*id.value, *identifier.value};
}

std::optional<ProductAccountChallenge> challenge(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = textField(value, "challenge_id");
    auto expiresIn = integerField(value, "expires_in");
    if (!required(id) || !required(expiresIn)) return std::nullopt;
    return ProductAccountChallenge{*id.value, *expiresIn.value};
}

std::optional<ProductAccountTokens> tokens(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto access = textField(value, "access_token");
    auto refresh = textField(value, "refresh_token");
    auto expiresIn = integerField(value, "expires_in");
    if (!required(access) || !required(refresh) || !required(expiresIn)) return std::nullopt;
    return ProductAccountTokens{*access.value, *refresh.value, *expiresIn.value};
}

std::optional<ProductAccountCapabilities> capabilities(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto otp = boolField(value, "otp_available");
    if (!required(otp)) return std::nullopt;
    return ProductAccountCapabilities{*otp.value};
}

std::optional<ProductAccountDevice> device(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = integerField(value, "id");
    auto platform = textField(value, "platform");
    auto name = textField(value, "name");
    auto hostRef = textField(value, "host_ref");
    // name and host_ref may be absent or null, but a present non-string value rejects the whole
    // device.
    if (!required(id) || !required(platform) || !name.ok || !hostRef.ok) return std::nullopt;
    return ProductAccountDevice{*id.value, *platform.value, name.value, hostRef.value};
}

std::optional<ProductAccountDeviceList> deviceList(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto devices = listField<ProductAccountDevice>(value, "devices", device);
    if (!required(devices)) return std::nullopt;
    return ProductAccountDeviceList{std::move(*devices.value)};
}

std::optional<ProductAccountRegistration> registration(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = integerField(value, "installation_id");
    auto token = textField(value, "installation_token");
    if (!required(id) || !required(token)) return std::nullopt;
    return ProductAccountRegistration{*id.value, *token.value};
}

std::optional<ProductAccountGrant> grant(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = textField(value, "grant");
    if (!required(text)) return std::nullopt;
    return ProductAccountGrant{*text.value};
}

namespace {
std::optional<ProductAccountRelayUsage::Entry> usageEntry(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto kind = textField(value, "kind");
    auto bytes = integerField(value, "bytes");
    auto createdAt = textField(value, "created_at");
    if (!required(kind) || !required(bytes) || !required(createdAt)) return std::nullopt;
    return ProductAccountRelayUsage::Entry{*kind.value, *bytes.value, *createdAt.value};
}
}  // namespace

std::optional<ProductAccountRelayUsage> relayUsage(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto balance = integerField(value, "balance_bytes");
    auto used = integerField(value, "used_bytes");
    auto metering = boolField(value, "metering_available");
    auto entries = listField<ProductAccountRelayUsage::Entry>(value, "entries", usageEntry);
    // used_bytes and metering_available may be missing, while the balance and the entries list are
    // required.
    if (!required(balance) || !used.ok || !metering.ok || !required(entries)) return std::nullopt;
    return ProductAccountRelayUsage{*balance.value, used.value, metering.value, std::move(*entries.value)};
}

std::optional<ProductAccountState> state(const json& value) {
    if (!value.is_object()) return std::nullopt;
    // Both members are optional, but a member that is present and malformed makes the whole state
    // unreadable rather than being dropped.
    auto saved = recordField<ProductAccountSession>(value, "session", session);
    auto registered = recordField<ProductAccountInstallation>(value, "installation", installation);
    if (!saved.ok || !registered.ok) return std::nullopt;
    return ProductAccountState{saved.value, registered.value};
}

}  // namespace read

// A member without a value is left out entirely rather than written as null, though read::state
// would accept either form.
nlohmann::json toJson(const ProductAccountState& state) {
    json object = json::object();
    if (state.session) {
        const auto& s = *state.session;
        object["session"] = {{"access", s.access},
                             {"refresh", s.refresh},
                             {"expires", s.expires},
                             {"identity", {{"id", s.identity.id}, {"identifier", s.identity.identifier}}}};
    }
    if (state.installation) {
        const auto& i = *state.installation;
        object["installation"] = {
            {"owner", i.owner}, {"id", i.id}, {"token", i.token}, {"claimed", i.claimed}};
    }
    return object;
}

bool validSecret(std::string_view text) {
    // The limit counts bytes. Every byte must lie in 0x21 to 0x7E, so spaces, control characters
    // and any non-ASCII byte are rejected; "ab c" fails on its space.
    if (text.empty() || text.size() > 4096) return false;
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

bool acceptableChallenge(const ProductAccountChallenge& challenge) {
    // Both limits are inclusive: a 256-byte id and a lifetime of 3600 seconds pass, while 0
    // seconds or 3601 fail.
    return !challenge.challengeID.empty() && challenge.challengeID.size() <= 256 &&
           challenge.expiresIn >= 1 && challenge.expiresIn <= 3600;
}

}  // namespace slate::account
