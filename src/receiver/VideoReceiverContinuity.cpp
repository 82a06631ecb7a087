// Foreground and background continuity: what the receiver keeps while the
// application is away, and how it proves a kept link alive on return.

#include "receiver/VideoReceiver.h"

namespace slate {

void VideoReceiver::handleForegroundPong(const nlohmann::json& message) {
    (void)message;  // no foreground resume is ever waiting yet
}

}  // namespace slate
