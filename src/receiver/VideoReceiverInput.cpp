// Input senders: the screen's touches, pointer, scroll, text and keys become
// control messages on the host link.

#include "receiver/VideoReceiver.h"
#include "streams/InputMessages.h"

namespace slate {

void VideoReceiver::sendTouch(std::string_view phase, double x, double y) {
    sendControl(streams::touchMessage(phase, x, y));
}

}  // namespace slate
