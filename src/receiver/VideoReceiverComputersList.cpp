// What the computers list screen needs of the receiver beyond the list
// queries: renaming a computer and asking, without side effects, whether a
// computer is already the healthy current connection.
#include "receiver/VideoReceiver.h"

namespace slate {

Status<ComputerSelectionError> VideoReceiver::renameComputer(const std::string& id, const std::string& name) {
    Status<ComputerSelectionError> result = fail(LANPairingError::storage);  // when the receiver is shut down
    queue_->sync([&] {
        std::lock_guard intent(hostIntentLock_);
        if (isFreeLANComputer(id)) {
            if (auto renamed = freeLAN_.rename(id, name); !renamed) {
                result = fail(renamed.error());
                return;
            }
        } else if (auto renamed = remoteHosts_.rename(id, name, ownerRemotePreview()); !renamed) {
            result = fail(renamed.error());
            return;
        }
        result = {};
    });
    if (result) notifyRemoteHosts();
    return result;
}

bool VideoReceiver::keepsConnectedComputer(const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    return keepConnectedComputer(id, false);
}

}  // namespace slate
