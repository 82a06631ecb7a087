#pragma once
// A remote computer saved in a receiver program's data folder, as the
// receiver saves it once the computer was granted: the remote permission in
// the defaults, the invitation code in the credential store under the
// computer's account, and the profile ("Studio Mac") in the defaults.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "pairing/RelayCredentials.h"
#include "pairing/RelayInvitation.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"

namespace slate::test {

// Saves `invitation`'s computer for the receiver run with `--data-dir data`
// and sets each of `alsoTrue` in its defaults. Returns the computer's
// identifier (what `--select` takes); empty after a failure, which the
// test has then been told about.
inline std::string saveRemoteComputer(const std::filesystem::path& data, const RelayInvitation& invitation,
                                      std::initializer_list<const char*> alsoTrue = {}) {
    const Paths paths = Paths::fromOptions(data);
    UserDefaults defaults(paths.userDefaultsFile());
    bool saved = defaults.set(VideoReceiver::kOwnerRemotePreviewKey, true).has_value();
    for (const char* key : alsoTrue) saved = defaults.set(key, true).has_value() && saved;
    if (!saved) {
        ADD_FAILURE() << "the receiver's defaults could not be written under " << data;
        return {};
    }
    auto secrets = std::make_shared<SecretStore>(paths.secrets());
    auto credentials = std::make_shared<RelayCredentials>(secrets, Clock::system());
    RemoteHostProfiles profiles(defaults, relayCredentialFunctions(credentials), [] { return 1.7e9; });
    auto added = profiles.add(invitation.encodedCode(), "Studio Mac", true);
    if (!added) {
        ADD_FAILURE() << "the computer could not be saved under " << data;
        return {};
    }
    return added->id;
}

}  // namespace slate::test
