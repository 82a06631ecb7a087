// The relay upgrade benchmark's set-up step: a fresh invitation to the
// relay at HOST:PORT, its code written to CODE_FILE (what the sample host's
// --remote-invitation reads), and the computer saved in the receiver's data
// folder DATA_DIR as the receiver saves a granted one (the remote
// permission in the defaults, the invitation in the credential store).
// Prints the computer's identifier, which the receiver's --select takes.
//
//   relay_upgrade_save_computer DATA_DIR HOST PORT CODE_FILE

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "pairing/RelayCredentials.h"
#include "pairing/RelayInvitation.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"

int main(int argc, char** argv) {
    using namespace slate;
    if (argc != 5) {
        std::fprintf(stderr, "usage: relay_upgrade_save_computer DATA_DIR HOST PORT CODE_FILE\n");
        return 2;
    }
    const std::string_view portText = argv[3];
    int port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
        std::fprintf(stderr, "relay_upgrade_save_computer: not a port: %s\n", argv[3]);
        return 2;
    }
    if (!crypto::ready()) {
        std::fprintf(stderr, "relay_upgrade_save_computer: libsodium did not start\n");
        return 1;
    }
    auto invitation = RelayInvitation::generate(argv[2], port);
    if (!invitation) {
        std::fprintf(stderr, "relay_upgrade_save_computer: no invitation for %s:%d\n", argv[2], port);
        return 1;
    }
    const std::string code = invitation->encodedCode();
    std::ofstream(argv[4]) << code << "\n";

    const Paths paths = Paths::fromOptions(std::filesystem::path(argv[1]));
    UserDefaults defaults(paths.userDefaultsFile());
    if (!defaults.set(VideoReceiver::kOwnerRemotePreviewKey, true)) {
        std::fprintf(stderr, "relay_upgrade_save_computer: the defaults under %s could not be written\n",
                     argv[1]);
        return 1;
    }
    auto secrets = std::make_shared<SecretStore>(paths.secrets());
    auto credentials = std::make_shared<RelayCredentials>(secrets, Clock::system());
    RemoteHostProfiles profiles(defaults, relayCredentialFunctions(credentials), [] { return 1.7e9; });
    auto added = profiles.add(code, "Bench Mac", true);
    if (!added) {
        std::fprintf(stderr, "relay_upgrade_save_computer: the computer could not be saved under %s\n",
                     argv[1]);
        return 1;
    }
    std::printf("%s\n", added->id.c_str());
    return 0;
}
