// Hooks the screen calls at the right moments on behalf of features that
// plug into it: the remote keyboard and local composer, audio, the tablet
// camera, wake, cowork and the computers list. Until a feature is present its hook
// has nothing to do.
#include "screen/ReceiverViewController.h"

namespace slate {


}  // namespace slate
