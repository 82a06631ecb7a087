/*
 * Builds the store's credential functions. Each lambda shares ownership of the relay credential
 * store, which keeps it alive while any copied function exists, and load passes false as its
 * second argument.
 */
#include "receiver/RelayCredentialFunctions.h"

namespace slate {

RemoteHostProfiles::Credentials relayCredentialFunctions(std::shared_ptr<RelayCredentials> credentials) {
    RemoteHostProfiles::Credentials functions;
    functions.parseID = &RemoteHostProfiles::invitationRoom;
    functions.save = [credentials](std::string_view code, std::string_view account) {
        return credentials->save(code, account);
    };
    functions.load = [credentials](std::string_view account) { return credentials->load(account, false); };
    functions.remove = [credentials](std::string_view account) { return credentials->remove(account); };
    return functions;
}

}  // namespace slate
