#pragma once
// What every screen runs on: the main queue (and its clock), the
// application's life cycle, and the application's named images. The program
// makes one; tests make one over a hand-drained queue and a virtual clock.

#include <memory>

#include "platform/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"

namespace slate::ui {

class Runtime {
public:
    explicit Runtime(std::shared_ptr<DispatchQueue> main,
                     ApplicationState initial = ApplicationState::inactive)
        : main_(std::move(main)), application_(initial) {}

    DispatchQueue& main() { return *main_; }
    const std::shared_ptr<DispatchQueue>& mainQueue() const { return main_; }
    // System uptime on the main queue's clock.
    double uptime() { return main_->clock().uptime(); }
    Application& application() { return application_; }
    ImageCatalog& images() { return images_; }

private:
    std::shared_ptr<DispatchQueue> main_;
    Application application_;
    ImageCatalog images_;
};

}  // namespace slate::ui
