/*
 * Implements the view tree. Each visible change ends in noteChange, which reports the view to its
 * window only while it is attached. Subviews are held by shared_ptr in back-to-front order, and
 * inserting one first detaches it from its old superview, then hands the new window down its
 * subtree through setWindow. Coordinates map upward by composing transformToSuperview along the
 * superview chain, and hitTest walks the children front to back through each inverted transform.
 * Layout runs layoutSubviews only where needsLayout_ is set, between the controller's will and did
 * callbacks, then recurses into the subviews.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {

View::~View() {
    // Subviews that live on elsewhere no longer belong to this tree.
    for (auto& child : subviews_) {
        child->superview_ = nullptr;
        // This clears window_ through the child's whole subtree and tells the old window that the
        // child is leaving, so no descendant keeps a window pointer.
        child->setWindow(nullptr);
    }
}

// The bounds, centred on the origin, go through the transform and are then offset by the centre.
// For example, size 100×40 with the identity transform and centre (60,30) gives local
// (-50,-20,100,40) and frame (10,10,100,40).
Rect View::frame() const {
    const Rect local{-size_.width / 2, -size_.height / 2, size_.width, size_.height};
    const Rect turned = transform_.apply(local);
    return {center_.x + turned.x, center_.y + turned.y, turned.width, turned.height};
}

void View::setFrame(const Rect& frame) {
    // With a transform other than a pure translation the frame is only the
    // transformed bounding box; the untransformed size is taken from it as
    // is, which is what callers that reset the transform first expect.
    setCenter(frame.center());
    // The size is set after the centre; setBoundsSize is what tells flexible subviews about the
    // change.
    setBoundsSize(frame.size());
}

void View::setBoundsSize(Size size) {
    if (size == size_) return;
    const Size old = size_;
    size_ = size;
    needsLayout_ = true;
    // Both sizes are passed so that each flexible child can grow by the difference rather than
    // take the new size.
    for (auto& child : subviews_) child->superviewResized(old, size);
    noteChange();
}

void View::setCenter(Point center) {
    if (center == center_) return;
    center_ = center;
    noteChange();
}

void View::setTransform(const AffineTransform& transform) {
    if (transform == transform_) return;
    transform_ = transform;
    noteChange();
}

EdgeInsets View::safeAreaInsets() const {
    return window_ ? window_->safeAreaInsets() : EdgeInsets{};
}

// A flexible child keeps its frame origin and adds the superview's size change. For example, a
// child frame (10,10,80,20) under a superview going from 100×50 to 120×50 becomes (10,10,100,20),
// and its centre moves from (50,20) to (60,20).
void View::superviewResized(Size oldSize, Size newSize) {
    if (!flexibleSize_) return;
    const Rect f = frame();
    setFrame({f.x, f.y, f.width + newSize.width - oldSize.width, f.height + newSize.height - oldSize.height});
}

void View::setHidden(bool hidden) {
    if (hidden == hidden_) return;
    hidden_ = hidden;
    noteChange();
}

void View::setAlpha(double alpha) {
    // Clamping happens before the comparison, so setAlpha(1.5) on a view already at 1 reports no
    // change.
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (alpha == alpha_) return;
    alpha_ = alpha;
    noteChange();
}

void View::setBackgroundColor(const Color& color) {
    background_ = color;
    noteChange();
}

void View::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    noteChange();
}

void View::setClipsToBounds(bool clips) {
    clipsToBounds_ = clips;
    noteChange();
}

void View::addSubview(std::shared_ptr<View> view) {
    insertSubview(std::move(view), subviews_.size());
}

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) {
    // A null view, or the view itself, is ignored without any effect.
    if (!view || view.get() == this) return;
    // Moving within the same superview must not count the view twice.
    if (view->superview_ == this) {
        auto it = std::find(subviews_.begin(), subviews_.end(), view);
        const auto old = std::size_t(it - subviews_.begin());
        subviews_.erase(it);
        // Erasing the old slot shifts the later entries down by one. Moving B to index 3 in
        // [A,B,C,D] erases it to give [A,C,D], and the index becomes 2, giving [A,C,B,D], so B
        // still lands before D.
        if (index > old) --index;
    } else {
        // This detaches the view from its old parent but leaves its window_ unchanged; setWindow
        // below then tells the old window only if the window differs.
        view->detachFromSuperview();
    }
    // Any index past the end appends the view on top.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + std::ptrdiff_t(index), view);
    view->superview_ = this;
    view->setWindow(window_);
    noteChange();
}

void View::insertSubviewAbove(std::shared_ptr<View> view, const View* sibling) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [sibling](const std::shared_ptr<View>& v) { return v.get() == sibling; });
    // An unknown sibling, or a view placed above itself, falls back to the top.
    if (it == subviews_.end() || view.get() == sibling) {
        addSubview(std::move(view));
        return;
    }
    insertSubview(std::move(view), std::size_t(it - subviews_.begin()) + 1);
}

void View::detachFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    auto self = shared_from_this();  // keeps this alive while it leaves
    auto& list = parent->subviews_;
    // This removes every entry equal to this view. Only the parent is marked changed, and window_
    // is left for the caller.
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    superview_ = nullptr;
    parent->noteChange();
}

void View::removeFromSuperview() {
    if (!superview_) return;
    // This keeps the view alive after detach returns, through setWindow(nullptr), in case the
    // superview held the last reference.
    auto self = shared_from_this();
    detachFromSuperview();
    setWindow(nullptr);
}

void View::bringSubviewToFront(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [view](const std::shared_ptr<View>& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    // This copy keeps the view alive between the erase and the push_back.
    auto held = *it;
    subviews_.erase(it);
    subviews_.push_back(std::move(held));
    noteChange();
}

bool View::isDescendantOf(const View* ancestor) const {
    // The loop starts at the view itself, so a view counts as its own descendant.
    for (const View* v = this; v; v = v->superview_) {
        if (v == ancestor) return true;
    }
    return false;
}

void View::setWindow(Window* window) {
    if (window_ == window) return;
    // The old window hears viewLeaving while window_ still points to it. Children switch before
    // this view's didMoveToWindow runs.
    if (window_) window_->viewLeaving(*this);
    window_ = window;
    for (auto& child : subviews_) child->setWindow(window);
    didMoveToWindow();
    noteChange();
}

void View::setNeedsLayout() {
    needsLayout_ = true;
    noteChange();
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // The flag is cleared before layoutSubviews, so a setNeedsLayout made during layout stays
        // set for the next pass.
        needsLayout_ = false;
        if (controller_) controller_->viewWillLayoutSubviews();
        layoutSubviews();
        if (controller_) controller_->viewDidLayoutSubviews();
    }
    // Layout may add or remove subviews; walk a copy.
    auto children = subviews_;
    for (auto& child : children) child->layoutIfNeeded();
}

void View::setNeedsDisplay() {
    noteChange();
}

void View::noteChange() {
    // A detached view records nothing; setWindow notes the change when the view is attached.
    if (window_) window_->noteChange(*this);
}

void View::addAnimation(const std::string& key, Animation animation) {
    // Clearing beginTime lets stampAnimations start the animation at the first render. The serial
    // grows with every add, so a replacement under the same key gets a new serial.
    animation.beginTime.reset();
    animation.serial = ++animationSerial_;
    animations_[key] = animation;
    noteChange();
}

const Animation* View::animation(const std::string& key) const {
    auto it = animations_.find(key);
    return it == animations_.end() ? nullptr : &it->second;
}

void View::removeAnimation(const std::string& key) {
    if (animations_.erase(key)) noteChange();
}

void View::removeAllAnimations() {
    if (animations_.empty()) return;
    animations_.clear();
    noteChange();
}

void View::stampAnimations(double now) {
    for (auto& [key, animation] : animations_) {
        // Animations that already have a begin time keep it.
        if (!animation.beginTime) animation.beginTime = now;
    }
}

AffineTransform View::transformToSuperview() const {
    // Own coordinates → centred on the view → transformed → moved to the centre.
    return AffineTransform::translation(-size_.width / 2, -size_.height / 2)
        .concatenating(transform_)
        .concatenating(AffineTransform::translation(center_.x, center_.y));
}

AffineTransform View::transformToWindow() const {
    AffineTransform total = transformToSuperview();
    // Each ancestor's mapping is applied after the one below it. The topmost view's superview
    // space is taken as the window's.
    for (const View* v = superview_; v; v = v->superview_)
        total = total.concatenating(v->transformToSuperview());
    return total;
}

Point View::pointFromWindow(Point p) const {
    auto inverse = transformToWindow().inverted();
    // A transform that cannot be inverted, such as one with zero scale, maps every point to the
    // origin.
    return inverse ? inverse->apply(p) : Point{};
}

View* View::hitTest(Point p) {
    // An alpha below 0.01 counts as invisible to touches.
    if (hidden_ || !interactive_ || alpha_ < 0.01) return nullptr;
    if (!pointInside(p)) return nullptr;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        View& child = **it;
        auto inverse = child.transformToSuperview().inverted();
        // A child whose transform cannot be inverted is skipped, along with its subtree.
        if (!inverse) continue;
        if (View* hit = child.hitTest(inverse->apply(p))) return hit;
    }
    return this;
}

void View::touchesBegan(const std::vector<Touch>& touches) {
    // At a view with no superview, the touches are dropped.
    if (superview_) superview_->touchesBegan(touches);
}

void View::touchesMoved(const std::vector<Touch>& touches) {
    if (superview_) superview_->touchesMoved(touches);
}

void View::touchesEnded(const std::vector<Touch>& touches) {
    if (superview_) superview_->touchesEnded(touches);
}

void View::touchesCancelled(const std::vector<Touch>& touches) {
    if (superview_) superview_->touchesCancelled(touches);
}

bool View::becomeFirstResponder() {
    if (!window_ || !canBecomeFirstResponder()) return false;
    return window_->setFirstResponder(this);
}

bool View::resignFirstResponder() {
    // Resigning when the view is not the first responder succeeds without asking the window.
    if (!isFirstResponder()) return true;
    return window_->setFirstResponder(nullptr);
}

bool View::isFirstResponder() const {
    return window_ && window_->firstResponder() == this;
}

}  // namespace slate::ui
