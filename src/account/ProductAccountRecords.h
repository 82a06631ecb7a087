#pragma once
// The records the account service sends and the state the client saves,
// with their strict readers: a record reads only when every required key is
// present with the right JSON type (null counts as absent), integers are
// whole numbers within 64 bits ("3.0" reads as 3; 5.5, 1e19 and true do
// not), and unknown keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/ProductAccountError.h"
#include "platform/Bytes.h"

namespace slate::account {

struct ProductAccountIdentity {
    std::int64_t id = 0;
    std::string identifier;
    bool operator==(const ProductAccountIdentity&) const = default;
};

struct ProductAccountChallenge {
    std::string challengeID;
    std::int64_t expiresIn = 0;
    bool operator==(const ProductAccountChallenge&) const = default;
};

struct ProductAccountTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0;
};

struct ProductAccountCapabilities {
    bool otpAvailable = false;
};

struct ProductAccountDevice {
    std::int64_t id = 0;
    std::string platform;
    std::optional<std::string> name;
    std::optional<std::string> hostRef;
    bool operator==(const ProductAccountDevice&) const = default;
};

struct ProductAccountDeviceList {
    std::vector<ProductAccountDevice> devices;
};

struct ProductAccountRegistration {
    std::int64_t installationID = 0;
    std::string installationToken;
};

struct ProductAccountGrant {
    std::string grant;
};

struct ProductAccountRelayUsage {
    struct Entry {
        std::string kind;
        std::int64_t bytes = 0;
        std::string createdAt;  // ISO 8601 text, parsed by the screen
        bool operator==(const Entry&) const = default;
    };
    std::int64_t balanceBytes = 0;
    std::optional<std::int64_t> usedBytes;
    std::optional<bool> meteringAvailable;
    std::vector<Entry> entries;
    bool operator==(const ProductAccountRelayUsage&) const = default;
};

// The signed-in session. `expires` is seconds since 2001-01-01 00:00:00 UTC.
struct ProductAccountSession {
    std::string access;
    std::string refresh;
    double expires = 0;
    ProductAccountIdentity identity;
    bool operator==(const ProductAccountSession&) const = default;
};

// This tablet's registration with the account service.
struct ProductAccountInstallation {
    std::int64_t owner = 0;
    std::int64_t id = 0;
    std::string token;
    bool claimed = false;
    bool operator==(const ProductAccountInstallation&) const = default;
};

struct ProductAccountState {
    std::optional<ProductAccountSession> session;
    std::optional<ProductAccountInstallation> installation;
    bool operator==(const ProductAccountState&) const = default;
};

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Readers of parsed JSON values; none when the value does not read.
namespace read {
std::optional<std::int64_t> integer(const nlohmann::json& value);
std::optional<ProductAccountIdentity> identity(const nlohmann::json& value);
std::optional<ProductAccountChallenge> challenge(const nlohmann::json& value);
std::optional<ProductAccountTokens> tokens(const nlohmann::json& value);
std::optional<ProductAccountCapabilities> capabilities(const nlohmann::json& value);
std::optional<ProductAccountDevice> device(const nlohmann::json& value);
std::optional<ProductAccountDeviceList> deviceList(const nlohmann::json& value);
std::optional<ProductAccountRegistration> registration(const nlohmann::json& value);
std::optional<ProductAccountGrant> grant(const nlohmann::json& value);
std::optional<ProductAccountRelayUsage> relayUsage(const nlohmann::json& value);
std::optional<ProductAccountState> state(const nlohmann::json& value);
}  // namespace read

// Parses reply or stored bytes as JSON (nesting bounded) and reads them with
// `reader`; none when either step fails.
template <class Reader>
auto readBytes(ByteView bytes, Reader reader) -> decltype(reader(nlohmann::json()));

// The saved form of the state: members without a value are left out.
nlohmann::json toJson(const ProductAccountState& state);

// A token text: 1 to 4096 bytes, each printable ASCII other than space.
bool validSecret(std::string_view text);
// A challenge id of 1 to 256 bytes and a lifetime of 1 to 3600 seconds.
bool acceptableChallenge(const ProductAccountChallenge& challenge);

}  // namespace slate::account

#include "account/ProductAccountRecordsBytes.h"
