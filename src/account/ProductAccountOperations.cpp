// The account operations: sign-in by e-mail code, this tablet's
// registration and claim, the device list and removal, sign-out, account
// deletion and the relay usage and grant requests.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "account/ProductAccountClient.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate::account {

namespace {

// The label hashed before a paired computer's id: a fixed dotted name with
// a version suffix and a closing line feed, 31 bytes in all.
constexpr std::string_view kPairedHostLabel = "com.quillmark.pairedhostref.v1\n";
// The hashed input starts with this label, so changing a single byte of it changes every
// paired-host reference already given to the service.
static_assert(kPairedHostLabel.size() == 31);

// The view borrows the string's storage without copying it, so it stays valid only while that
// string lives and is not changed.
ByteView bytesOf(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Parses a reply body as JSON and reads it with the given reader in one step; a body that fails
// either step gives an empty optional.
template <class Reader>
auto readReply(const std::string& body, Reader reader) {
    return readBytes(bytesOf(body), reader);
}

}  // namespace

// Works on UTF-8 bytes: the 254 limit counts bytes rather than characters, and any ill-formed
// sequence fails the check.
bool ProductAccountClient::validEmail(std::string_view email) {
    if (email.empty() || email.size() > 254) return false;
    // The whole text must be: name "@" domain, with no white space (any
    // Unicode white space, U+00A0 and U+3000 included) and no second "@"
    // anywhere, and a "." inside the domain with text on both sides.
    std::size_t at = std::string_view::npos;
    // Only dots that come after the "@" are recorded, because `at` is still unset while the name
    // part is being scanned.
    std::vector<std::size_t> dots;  // byte offsets after the "@"
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(email.data());
    std::int32_t length = std::int32_t(email.size());
    std::int32_t offset = 0;
    while (offset < length) {
        std::int32_t start = offset;
        UChar32 c;
        // U8_NEXT advances `offset` past one whole code point and sets c to a negative value for
        // an ill-formed sequence.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;  // not UTF-8
        if (u_isUWhiteSpace(c)) return false;
        if (c == '@') {
            if (at != std::string_view::npos) return false;
            at = std::size_t(start);
        } else if (c == '.' && at != std::string_view::npos) {
            dots.push_back(std::size_t(start));
        }
    }
    // A result of 0 means the "@" is the first byte, so the name part is empty.
    if (at == std::string_view::npos || at == 0) return false;
    for (std::size_t dot : dots) {
        if (dot > at + 1 && dot + 1 < email.size()) return true;
    }
    return false;
}

// Accepts exactly six ASCII digits and no other bytes, so a code with leading zeros such as
// "012345" passes unchanged.
bool ProductAccountClient::validCode(std::string_view code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Shared by sign-in and account deletion. A transport or status error passes through as it is. A
// body that does not read, or a challenge outside acceptableChallenge's limits, becomes
// unavailable.
void ProductAccountClient::challengeReply(AccountResult<std::string> reply,
                                          AccountCompletion<ProductAccountChallenge> completion) {
    if (!reply) return completion(fail(reply.error()));
    auto challenge = readReply(*reply, read::challenge);
    if (!challenge || !acceptableChallenge(*challenge))
        return completion(fail(ProductAccountError::unavailable));
    completion(std::move(*challenge));
}

void ProductAccountClient::requestCode(const std::string& email,
                                       AccountCompletion<ProductAccountChallenge> completion) {
    // The e-mail is checked before anything is sent, so a bad address never reaches the network.
    if (!validEmail(email)) return completion(fail(ProductAccountError::invalidEmail));
    // Each callback holds only a weak reference to the client: if the client is destroyed while a
    // request is in flight, the callback returns early and the completion is never called.
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    request("GET", "capabilities", std::nullopt, std::nullopt, std::nullopt,
            [weak, email, completion](AccountResult<std::string> reply) {
                auto self = weak.lock();
                if (!self) return;
                if (!reply) return completion(fail(reply.error()));
                auto capabilities = readReply(*reply, read::capabilities);
                // The code is requested only when the capabilities reply reads and says OTP is
                // available; a false value or an unreadable reply both end as unavailable.
                if (!capabilities || !capabilities->otpAvailable) {
                    return completion(fail(ProductAccountError::unavailable));
                }
                // The e-mail was captured by value, so it is still valid here after the caller's
                // string is gone.
                self->request("POST", "challenges", Body{{"identifier", email}, {"purpose", "register"}},
                              std::nullopt, std::nullopt,
                              [weak, completion](AccountResult<std::string> reply) {
                                  if (auto self = weak.lock())
                                      self->challengeReply(std::move(reply), completion);
                              });
            });
}

void ProductAccountClient::login(const std::string& email, const std::string& challengeID,
                                 const std::string& code, AccountCompletion<void> completion) {
    // Only the code and the challenge id are checked here; the e-mail is sent as given.
    if (!validCode(code) || challengeID.empty()) return completion(fail(ProductAccountError::invalidCode));
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    request("POST", "register", Body{{"identifier", email}, {"challenge_id", challengeID}, {"code", code}},
            std::nullopt, std::nullopt, [weak, completion](AccountResult<std::string> reply) {
                auto self = weak.lock();
                if (!self) return;
                if (!reply) return completion(fail(reply.error()));
                auto tokens = readReply(*reply, read::tokens);
                if (!tokens || !validSecret(tokens->accessToken)) {
                    return completion(fail(ProductAccountError::unavailable));
                }
                // The new access token is passed straight to this request because the session has
                // not been saved yet, so the request cannot draw on stored state for it.
                self->request("GET", "me", std::nullopt, tokens->accessToken, std::nullopt,
                              [weak, tokens = *tokens, completion](AccountResult<std::string> reply) {
                                  auto self = weak.lock();
                                  if (!self) return;
                                  if (!reply) return completion(fail(reply.error()));
                                  auto identity = readReply(*reply, read::identity);
                                  // The token lifetime must be 1 to 86400 seconds and the account
                                  // id at least 1. A failure of any of these checks means nothing
                                  // is saved and the earlier state stays as it was.
                                  if (!identity || !validSecret(tokens.accessToken) ||
                                      !validSecret(tokens.refreshToken) || tokens.expiresIn < 1 ||
                                      tokens.expiresIn > 86400 || identity->id < 1) {
                                      return completion(fail(ProductAccountError::unavailable));
                                  }
                                  // The expiry is an absolute time: if now_() returns 1000 and
                                  // expires_in is 3600, the stored expires value is 4600.
                                  ProductAccountSession session{tokens.accessToken, tokens.refreshToken,
                                                                self->now_() + double(tokens.expiresIn),
                                                                *identity};
                                  auto installation = self->state_.installation;
                                  // A registration that belongs to a different account id is
                                  // dropped, so the newly signed-in account never claims another
                                  // account's tablet.
                                  if (installation && installation->owner != identity->id)
                                      installation.reset();
                                  auto saved = self->save(ProductAccountState{session, installation}, true);
                                  if (!saved) return completion(fail(saved.error()));
                                  completion({});
                              });
            });
}

// The existing state decides how much work is needed: no session fails at once; a claimed
// installation owned by the current account completes with no request; an unclaimed one goes
// straight to claim; anything else registers the tablet anew first.
void ProductAccountClient::registerThisDevice(AccountCompletion<void> completion) {
    if (!state_.session) return completion(fail(ProductAccountError::signedOut));
    // The owner is fixed from the session at call time and used for the new installation even if
    // the session changes before the reply arrives.
    std::int64_t owner = state_.session->identity.id;
    if (state_.installation && state_.installation->owner == owner) {
        if (state_.installation->claimed) return completion({});
        return claim(*state_.installation, std::move(completion));
    }
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    // The registration goes through request with no token, unlike the claim that follows, which
    // goes through authorized.
    request("POST", "installations", Body{{"platform", "ios"}}, std::nullopt, std::nullopt,
            [weak, owner, completion](AccountResult<std::string> reply) {
                auto self = weak.lock();
                if (!self) return;
                if (!reply) return completion(fail(reply.error()));
                auto registration = readReply(*reply, read::registration);
                if (!registration || registration->installationID < 1 ||
                    !validSecret(registration->installationToken)) {
                    return completion(fail(ProductAccountError::unavailable));
                }
                ProductAccountInstallation installation{owner, registration->installationID,
                                                        registration->installationToken, false};
                // The registration is saved unclaimed before the claim is attempted, so if the
                // claim fails the next call to registerThisDevice only retries the claim.
                auto saved = self->save(ProductAccountState{self->state_.session, installation}, false);
                if (!saved) return completion(fail(saved.error()));
                self->claim(installation, completion);
            });
}

void ProductAccountClient::claim(const ProductAccountInstallation& installation,
                                 AccountCompletion<void> completion) {
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized(
        "POST", "devices/claim", Body{{"installation_token", installation.token}}, std::nullopt,
        [weak, installation, completion](AccountResult<std::string> reply) {
            auto self = weak.lock();
            if (!self) return;
            if (reply) {
                auto claimed = installation;
                claimed.claimed = true;
                // Only a successful claim marks the saved copy as claimed; the session written is
                // whatever the client holds when the reply arrives.
                auto saved = self->save(ProductAccountState{self->state_.session, claimed}, false);
                if (!saved) return completion(fail(saved.error()));
                return completion({});
            }
            // When the service reports the device as not available, the installation is forgotten
            // so the next registration starts from scratch. Other errors leave it saved for a
            // retry. If that save fails, the storage error is reported in place of the service's
            // error.
            if (reply.error() == ProductAccountError::deviceUnavailable) {
                auto saved = self->save(ProductAccountState{self->state_.session, std::nullopt}, false);
                if (!saved) return completion(fail(saved.error()));
            }
            completion(fail(reply.error()));
        });
}

void ProductAccountClient::devices(AccountCompletion<std::vector<ProductAccountDevice>> completion) {
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized(
        "GET", "devices", std::nullopt, std::nullopt, [weak, completion](AccountResult<std::string> reply) {
            auto self = weak.lock();
            if (!self) return;
            if (!reply) return completion(fail(reply.error()));
            auto list = readReply(*reply, read::deviceList);
            if (!list) return completion(fail(ProductAccountError::unavailable));
            const auto& state = self->state_;
            // The listed devices are checked only for a claimed installation whose owner is the
            // signed-in account. If its id is missing from the list, it was removed elsewhere, and
            // it is forgotten locally.
            if (state.installation && state.installation->claimed && state.session &&
                state.session->identity.id == state.installation->owner) {
                std::int64_t mine = state.installation->id;
                bool listed =
                    std::any_of(list->devices.begin(), list->devices.end(),
                                [mine](const ProductAccountDevice& device) { return device.id == mine; });
                if (!listed) {
                    // The new state is built from copies before save runs, so the `state`
                    // reference is not read after save could change it.
                    auto saved = self->save(ProductAccountState{state.session, std::nullopt}, false);
                    if (!saved) return completion(fail(saved.error()));
                }
            }
            completion(std::move(list->devices));
        });
}

// Makes the same request as devices but never changes the saved state, even when this tablet is
// missing from the list.
void ProductAccountClient::readDevices(AccountCompletion<std::vector<ProductAccountDevice>> completion) {
    authorized("GET", "devices", std::nullopt, std::nullopt, [completion](AccountResult<std::string> reply) {
        if (!reply) return completion(fail(reply.error()));
        auto list = readReply(*reply, read::deviceList);
        if (!list) return completion(fail(ProductAccountError::unavailable));
        completion(std::move(list->devices));
    });
}

void ProductAccountClient::revokeDevice(std::int64_t deviceID, AccountCompletion<void> completion) {
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized(
        "DELETE", "devices/" + std::to_string(deviceID), std::nullopt, std::nullopt,
        [weak, deviceID, completion](AccountResult<std::string> reply) {
            auto self = weak.lock();
            if (!self) return;
            if (!reply) return completion(fail(reply.error()));
            // The revoked id is compared with the local installation id only, not its owner; on a
            // match the installation is dropped while the session is kept.
            if (self->state_.installation && self->state_.installation->id == deviceID) {
                auto saved = self->save(ProductAccountState{self->state_.session, std::nullopt}, false);
                if (!saved) return completion(fail(saved.error()));
            }
            completion({});
        });
}

void ProductAccountClient::logout(AccountCompletion<bool> completion) {
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized(
        "POST", "logout", std::nullopt, std::nullopt, [weak, completion](AccountResult<std::string> reply) {
            auto self = weak.lock();
            if (!self) return;
            // Only a local storage failure stops the sign-out. Every other failure, including a
            // network error or a refused session, still clears the saved session.
            if (!reply && reply.error() == ProductAccountError::storage)
                return completion(fail(reply.error()));
            // The installation is kept, so signing back in to the same account can reuse it (login
            // keeps it only for a matching owner).
            auto saved = self->save(ProductAccountState{std::nullopt, self->state_.installation}, false);
            if (!saved) return completion(fail(saved.error()));
            // Reports true when the service accepted the sign-out, and false when the session was
            // cleared only on this tablet.
            completion(reply.has_value());
        });
}

void ProductAccountClient::requestDeletionCode(AccountCompletion<ProductAccountChallenge> completion) {
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized("POST", "account/deletion-challenges", std::nullopt, std::nullopt,
               [weak, completion](AccountResult<std::string> reply) {
                   if (auto self = weak.lock()) self->challengeReply(std::move(reply), completion);
               });
}

void ProductAccountClient::deleteAccount(const std::string& challengeID, const std::string& code,
                                         AccountCompletion<void> completion) {
    if (!validCode(code) || challengeID.empty()) return completion(fail(ProductAccountError::invalidCode));
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized("DELETE", "account", Body{{"challenge_id", challengeID}, {"code", code}}, std::nullopt,
               [weak, completion](AccountResult<std::string> reply) {
                   auto self = weak.lock();
                   if (!self) return;
                   if (!reply) return completion(fail(reply.error()));
                   // After a confirmed deletion, an empty state is saved, which clears both the
                   // session and the installation.
                   auto saved = self->save(ProductAccountState{}, false);
                   if (!saved) return completion(fail(saved.error()));
                   completion({});
               });
}

void ProductAccountClient::fetchRelayUsage(AccountCompletion<ProductAccountRelayUsage> completion) {
    // This snapshot lets the reply be matched to the session that was current when the request
    // started.
    std::int64_t revision = accountSessionRevision_;
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    authorized("GET", "relay-usage", std::nullopt, std::nullopt,
               [weak, revision, completion](AccountResult<std::string> reply) {
                   auto self = weak.lock();
                   if (!self) return;
                   // The session-revision check comes before the reply check. If the session
                   // changed while the request was in flight, any reply, even a successful one, is
                   // reported as signedOut.
                   if (self->accountSessionRevision_ != revision) {
                       return completion(fail(ProductAccountError::signedOut));
                   }
                   if (!reply) return completion(fail(reply.error()));
                   auto usage = readReply(*reply, read::relayUsage);
                   if (!usage) return completion(fail(ProductAccountError::unavailable));
                   completion(std::move(*usage));
               });
}

void ProductAccountClient::fetchRelayGrant(const std::string& room, const std::string& billingConnection,
                                           AccountCompletion<std::string> completion) {
    std::int64_t revision = accountSessionRevision_;
    std::weak_ptr<ProductAccountClient> weak = weak_from_this();
    // Unlike the other calls, this one passes 201 to authorized in the slot the other calls leave
    // empty.
    authorized("POST", "relay-usage/grants", Body{{"room", room}, {"billing_connection", billingConnection}},
               201L, [weak, revision, completion](AccountResult<std::string> reply) {
                   auto self = weak.lock();
                   if (!self) return;
                   if (self->accountSessionRevision_ != revision) {
                       return completion(fail(ProductAccountError::signedOut));
                   }
                   if (!reply) return completion(fail(reply.error()));
                   auto grant = readReply(*reply, read::grant);
                   // A grant that reads but has empty text is treated the same as an unreadable
                   // reply.
                   if (!grant || grant->grant.empty())
                       return completion(fail(ProductAccountError::unavailable));
                   completion(std::move(grant->grant));
               });
}

// Returns none unless the host id is a well-formed UUID. The id is lowercased first, so upper- and
// lower-case spellings of one id give the same reference. The result is the hex-encoded SHA-256
// digest of the label followed by the id, so every valid id gives a text of the same length.
std::optional<std::string> accountPairedHostRef(std::string_view hostID) {
    if (!uuid::isWellFormed(hostID)) return std::nullopt;
    std::string input(kPairedHostLabel);
    input += uuid::lower(hostID);
    return encoding::hex(crypto::sha256(bytesOf(input)));
}

}  // namespace slate::account
