#pragma once
// The full-canvas badge shown until the host's first picture arrives (and
// while a switch to another computer is awaited): the logo with a light
// sweeping over it, a ring with an orbiting arc, and a title. The screen
// decides visibility, title and `waiting`, then calls refreshMotion().
//
// The motion runs only while it helps: waiting, shown, in a window, the
// application active and the system's reduce-motion setting off.

#include <memory>
#include <string_view>

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Runtime.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/View.h"

namespace slate {

class ConnectionWaitingView : public ui::View {
public:
    static constexpr std::string_view kLogoImageName = "WaitingLogo";
    static constexpr std::string_view kOrbitKey = "orbit";
    static constexpr std::string_view kShineKey = "shine";

    // `runtime` outlives the view.
    ConnectionWaitingView(ui::Runtime& runtime, const ui::Rect& frame = {});

    const std::shared_ptr<ui::ImageView>& badge() const { return badge_; }
    const std::shared_ptr<ui::OvalShapeView>& track() const { return track_; }
    const std::shared_ptr<ui::OvalShapeView>& arc() const { return arc_; }
    const std::shared_ptr<ui::GradientView>& shine() const { return shine_; }
    const std::shared_ptr<ui::Label>& title() const { return title_; }

    // True while the view stands for a connection in progress (it may move).
    bool waiting() const { return waiting_; }
    void setWaiting(bool waiting) { waiting_ = waiting; }

    // Starts the animations that are not running when motion is allowed;
    // otherwise stops them all. Running animations are never restarted.
    void refreshMotion();

    void layoutSubviews() override;
    void didMoveToWindow() override { refreshMotion(); }

private:
    ui::Runtime& runtime_;
    std::shared_ptr<ui::ImageView> badge_;
    std::shared_ptr<ui::OvalShapeView> track_;
    std::shared_ptr<ui::OvalShapeView> arc_;
    std::shared_ptr<ui::GradientView> shine_;
    std::shared_ptr<ui::Label> title_;
    bool waiting_ = true;
    // Declared last: dropped first, so no notification reaches a view
    // being torn down.
    ui::Application::Subscription reduceMotionObserver_;
    ui::Application::Subscription activeObserver_;
};

}  // namespace slate
