#pragma once
// The program's entry into the application start-up: makes the application
// delegate on the given window and runs its launch. The returned delegate
// must be kept for as long as the application runs (it answers the
// first-start guide and resumes the first-frame report at activations).
// Main queue only.

#include <memory>

#include "app/AppDelegate.h"

namespace slate::app {

std::shared_ptr<AppDelegate> launch(AppDelegate::Services services);

}  // namespace slate::app
