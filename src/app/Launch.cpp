/*
 * Creates the delegate, runs its launch and returns it for the caller to keep.
 */
#include "app/Launch.h"

namespace slate::app {

std::shared_ptr<AppDelegate> launch(AppDelegate::Services services) {
    auto delegate = AppDelegate::create(std::move(services));
    delegate->didFinishLaunching();
    return delegate;
}

}  // namespace slate::app
