/*
 * Keeps invitation codes in the shared secret store under kService, one item per account, and
 * reads them back for the receiver. save parses a code before storing it, load checks the text for
 * UTF-8 and wipes its temporary copies, and remove treats a missing item as already deleted. Each
 * store failure becomes closed after a log line that names neither the account nor the code.
 */
#include "pairing/RelayCredentials.h"

#include "pairing/RelayInvitation.h"
#include "platform/Log.h"
#include "platform/Unicode.h"

namespace slate {

namespace {
constexpr const char* kLogRelayCredentials = "RelayCredentials";

ByteView textBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

RelayCredentials::RelayCredentials(std::shared_ptr<SecretStore> store, std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

Status<RelayError> RelayCredentials::save(std::string_view code, std::string_view account) {
    // The parse only gates the save; the stored value is the code text as given, not a re-encoded
    // invitation.
    if (!RelayInvitation::parse(code)) return fail(RelayError::invalidInvitation);
    if (auto saved = store_->save(kService, account, textBytes(code)); !saved) {
        log::warning(kLogRelayCredentials, "a relay credential could not be stored");
        return fail(RelayError::closed);
    }
    return {};
}

std::optional<std::string> RelayCredentials::load(std::string_view account, bool /*allowInteraction*/) const {
    TimingSink sink;
    {
        std::lock_guard lock(timingLock_);
        // The sink is copied under the lock and called outside it, so a sink that calls
        // setTimingSink does not block on timingLock_.
        sink = timingSink_;
    }
    const double before = clock_->uptime();
    if (sink) sink(true, 0);
    auto stored = store_->read(kService, account);
    // The elapsed time covers only the store read, measured with the shared clock's uptime.
    if (sink) sink(false, clock_->uptime() - before);
    if (!stored) return std::nullopt;
    std::string text(stored->begin(), stored->end());
    crypto::wipe(*stored);
    if (!unicode::isValidUtf8(text)) {
        crypto::wipe(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

Status<RelayError> RelayCredentials::remove(std::string_view account) {
    auto removed = store_->remove(kService, account);
    if (removed || removed.error() == SecretStoreError::notFound) return {};
    log::warning(kLogRelayCredentials, "a relay credential could not be deleted");
    return fail(RelayError::closed);
}

void RelayCredentials::setTimingSink(TimingSink sink) {
    std::lock_guard lock(timingLock_);
    timingSink_ = std::move(sink);
}

}  // namespace slate
