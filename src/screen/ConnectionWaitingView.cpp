/*
 * Draws the waiting badge and drives its two looping animations. The constructor builds the fixed
 * subviews and subscribes to application events, and layoutSubviews places them around one centre
 * line. refreshMotion starts or stops the arc's rotation and the shine's sweep; subscriptions,
 * didMoveToWindow and the screen all call it, so each call must be cheap to repeat.
 */
#include "screen/ConnectionWaitingView.h"

#include <algorithm>
#include <numbers>
#include <string>

#include "platform/ui/Window.h"

namespace slate {

ConnectionWaitingView::ConnectionWaitingView(ui::Runtime& runtime, const ui::Rect& frame)
    : View(frame),
      runtime_(runtime),
      badge_(std::make_shared<ui::ImageView>()),
      track_(std::make_shared<ui::OvalShapeView>()),
      arc_(std::make_shared<ui::OvalShapeView>()),
      shine_(std::make_shared<ui::GradientView>()),
      title_(std::make_shared<ui::Label>()) {
    // The badge is display only, so touches are not taken by it or its subviews.
    setUserInteractionEnabled(false);
    setBackgroundColor(ui::Color::rgb(0.045, 0.062, 0.095, 1));

    for (auto* ring : {track_.get(), arc_.get()}) ring->setLineWidth(2.5);
    track_->setStrokeColor(ui::Color::white(1, 0.1));
    arc_->setStrokeColor(ui::Color::rgb(0.36, 0.66, 1.0, 1));
    arc_->setLineCap(ui::LineCap::round);
    // Only the first 0.26 of the ring's outline is stroked; rotating this arc makes it orbit over
    // the faint full track.
    arc_->setStrokeRange(0, 0.26);
    addSubview(track_);
    addSubview(arc_);

    badge_->setImage(runtime_.images().named(std::string(kLogoImageName)));
    badge_->setContentMode(ui::ContentMode::aspectFit);
    // Clipping keeps the shine's sweep inside the rounded badge.
    badge_->setClipsToBounds(true);
    badge_->setCornerRadius(18);
    addSubview(badge_);

    shine_->setStops({{0, ui::Color::clear()}, {0.5, ui::Color::white(1, 0.65)}, {1, ui::Color::clear()}});
    shine_->setPoints({0, 0.2}, {1, 0.8});
    badge_->addSubview(shine_);

    title_->setText("请选择要连接的电脑");
    title_->setTextColor(ui::Color::white(1, 0.82));
    title_->setFont(ui::Font::system(15, ui::FontWeight::medium));
    title_->setTextAlignment(ui::TextAlignment::center);
    addSubview(title_);

    // Both events can change whether motion is allowed, so each one re-evaluates it.
    reduceMotionObserver_ = runtime_.application().observe(ui::ApplicationEvent::reduceMotionStatusDidChange,
                                                           [this] { refreshMotion(); });
    activeObserver_ =
        runtime_.application().observe(ui::ApplicationEvent::didBecomeActive, [this] { refreshMotion(); });
}

void ConnectionWaitingView::layoutSubviews() {
    const ui::Rect b = bounds();
    // The centre line sits at 28% of the height but never above 82 points: 1000 tall gives 280,
    // while 200 tall gives 82 rather than 56.
    const double cy = std::max(0.28 * b.height, 82.0);
    badge_->setFrame({b.midX() - 42, cy - 42, 84, 84});
    for (auto* ring : {track_.get(), arc_.get()}) {
        ring->setBoundsSize({120, 120});
        ring->setCenter({b.midX(), cy});
        // Inset by 2 points so the 2.5-point stroke stays inside the 120-point ring's bounds.
        ring->setOvalRect(ui::Rect{0, 0, 120, 120}.insetBy(2, 2));
    }
    title_->setFrame({20, cy + 72, std::max(b.width - 40, 0.0), 26});
    shine_->setFrame(badge_->bounds());
}

void ConnectionWaitingView::refreshMotion() {
    auto& application = runtime_.application();
    const bool moving =
        waiting_ && !isHidden() && window() && application.isActive() && !application.isReduceMotionEnabled();
    if (!moving) {
        arc_->removeAllAnimations();
        shine_->removeAllAnimations();
        return;
    }
    const std::string orbitKey(kOrbitKey);
    // Looked up by key: a second allowed call finds the orbit and leaves it turning from its
    // current angle.
    if (!arc_->animation(orbitKey)) {
        ui::Animation orbit;
        orbit.property = ui::AnimatedProperty::rotationZ;
        orbit.from = 0;
        orbit.to = 2 * std::numbers::pi;
        orbit.duration = 1.35;
        orbit.repeatsForever = true;
        arc_->addAnimation(orbitKey, orbit);
    }
    const std::string shineKey(kShineKey);
    if (!shine_->animation(shineKey)) {
        ui::Animation sweep;
        sweep.property = ui::AnimatedProperty::translationX;
        // The sweep runs from 110 points left to 110 points right over the 84-point badge, so the
        // light enters and leaves from fully outside it.
        sweep.from = -110;
        sweep.to = 110;
        sweep.duration = 2.1;
        sweep.repeatsForever = true;
        sweep.timing = ui::AnimationTiming::easeInEaseOut;
        shine_->addAnimation(shineKey, sweep);
    }
}

}  // namespace slate
