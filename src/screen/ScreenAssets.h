#pragma once
// The application's own images, drawn at start-up and registered by name.

#include "platform/ui/Image.h"

namespace slate {

// Adds "WaitingLogo" (the waiting view's square badge) drawn at `scale`
// pixels per point.
void registerScreenAssets(ui::ImageCatalog& catalog, double scale);

}  // namespace slate
