#pragma once
// The one client of the account service's HTTPS JSON interface under
// "/api/display/". It keeps this tablet's account state (the signed-in
// session and this tablet's installation), restores it from the store and
// saves every change back, renews the access token shortly before it ends or
// when the service refuses it (one request per refresh token, however many
// callers wait), and maps every reply to a value or a ProductAccountError.
//
// Main queue only: every call and every completion happens there. Failures
// known before anything is sent complete before the call returns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/ProductAccountError.h"
#include "account/ProductAccountRecords.h"
#include "account/ProductAccountStore.h"
#include "account/ProductAccountTransport.h"
#include "platform/Result.h"

namespace slate::account {

// The name under which every saved change is announced.
inline constexpr const char* kProductAccountStateChanged = "ProductAccountStateChanged";

template <class T>
using AccountResult = Result<T, ProductAccountError>;
template <class T>
using AccountCompletion = std::function<void(AccountResult<T>)>;

class ProductAccountClient : public std::enable_shared_from_this<ProductAccountClient> {
public:
    // Seconds since 2001-01-01 00:00:00 UTC.
    using Now = std::function<double()>;
    using Body = std::map<std::string, std::string>;

    // The interface's base URL from the account service setting: an absolute
    // https URL naming the service; "/api/display/" is added to its path.
    // None for anything else (plain http included).
    static std::optional<std::string> baseURLFrom(std::string_view serviceURL);

    // `baseURL` as baseURLFrom gives it. `now` defaults to the system clock.
    static std::shared_ptr<ProductAccountClient> create(std::string baseURL,
                                                        std::unique_ptr<ProductAccountHTTPTransport> http,
                                                        std::unique_ptr<ProductAccountStore> store,
                                                        Now now = {});
    // The client of a build with no account service set: it holds no saved
    // state and keeps none, and every request fails with notConfigured
    // before anything is sent, so the account screen can still be shown and
    // say what is missing.
    static std::shared_ptr<ProductAccountClient> unconfigured(Now now = {});
    bool configured() const { return http_ != nullptr; }

    // Loads the saved state once per process (later calls return at once);
    // storage when the item cannot be read or decoded (the next call reads
    // again).
    Status<ProductAccountError> restore();
    bool loaded() const { return loaded_; }

    const ProductAccountState& state() const { return state_; }
    std::int64_t accountRevision() const { return accountRevision_; }
    std::int64_t accountSessionRevision() const { return accountSessionRevision_; }
    const std::string& baseURL() const { return baseURL_; }

    // Called after every successful save ("ProductAccountStateChanged").
    using ObserverID = std::uint64_t;
    ObserverID addStateObserver(std::function<void()> observer);
    void removeStateObserver(ObserverID id);

    // Operations. Each completion runs exactly once, on the main queue.
    void requestCode(const std::string& email, AccountCompletion<ProductAccountChallenge> completion);
    void login(const std::string& email, const std::string& challengeID, const std::string& code,
               AccountCompletion<void> completion);
    void registerThisDevice(AccountCompletion<void> completion);
    void devices(AccountCompletion<std::vector<ProductAccountDevice>> completion);
    // The same authorised read of the account's devices, and nothing more:
    // this device's installation is left as it is whatever the list holds,
    // so readers that only show the list (the computers list's marks) never
    // change the account state.
    void readDevices(AccountCompletion<std::vector<ProductAccountDevice>> completion);
    void revokeDevice(std::int64_t deviceID, AccountCompletion<void> completion);
    // True when the service confirmed the sign-out; the session is dropped
    // here either way (unless saving fails).
    void logout(AccountCompletion<bool> completion);
    void requestDeletionCode(AccountCompletion<ProductAccountChallenge> completion);
    void deleteAccount(const std::string& challengeID, const std::string& code,
                       AccountCompletion<void> completion);
    void fetchRelayUsage(AccountCompletion<ProductAccountRelayUsage> completion);
    void fetchRelayGrant(const std::string& room, const std::string& billingConnection,
                         AccountCompletion<std::string> completion);

    // The checks made before a request is sent.
    static bool validEmail(std::string_view email);
    static bool validCode(std::string_view code);

private:
    ProductAccountClient(std::string baseURL, std::unique_ptr<ProductAccountHTTPTransport> http,
                         std::unique_ptr<ProductAccountStore> store, Now now);

    using BytesCompletion = AccountCompletion<std::string>;
    void request(const std::string& method, const std::string& path, const std::optional<Body>& body,
                 const std::optional<std::string>& access, std::optional<long> expectedStatus,
                 BytesCompletion completion);
    void authorized(const std::string& method, const std::string& path, const std::optional<Body>& body,
                    std::optional<long> expectedStatus, BytesCompletion completion);
    void refresh(const ProductAccountSession& used, AccountCompletion<ProductAccountSession> completion);
    void finishRefresh(const ProductAccountSession& used, AccountResult<std::string> reply);
    Status<ProductAccountError> save(ProductAccountState next, bool replacingAccountSession);
    void claim(const ProductAccountInstallation& installation, AccountCompletion<void> completion);
    void challengeReply(AccountResult<std::string> reply,
                        AccountCompletion<ProductAccountChallenge> completion);

    const std::string baseURL_;
    const std::unique_ptr<ProductAccountHTTPTransport> http_;
    const std::unique_ptr<ProductAccountStore> store_;
    const Now now_;
    ProductAccountState state_;
    bool loaded_ = false;
    std::map<std::string, std::vector<AccountCompletion<ProductAccountSession>>> refreshWaiters_;
    std::int64_t accountRevision_ = 0;
    std::int64_t accountSessionRevision_ = 0;
    std::vector<std::pair<ObserverID, std::function<void()>>> observers_;
    ObserverID nextObserver_ = 1;
};

// The reference by which an account device names a paired computer: the
// lower-case hex SHA-256 of a fixed label and the host id's canonical
// lower-case UUID text; none when `hostID` is no UUID.
std::optional<std::string> accountPairedHostRef(std::string_view hostID);

}  // namespace slate::account
