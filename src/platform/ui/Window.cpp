/*
 * Implements the window by deriving everything from the root controller's presentation chain:
 * layers() turns that chain, plus the keyboard layer while an accessory shows, into the drawn
 * stack, and setSize, layout and hit testing walk that same list. A touch is routed once, by hit
 * test when it begins, and then follows the weak target stored in touchTargets_ until it ends or
 * is cancelled. Pointer, key and text events instead bubble up superviews until a view takes them.
 * Every mutation raises revision_ and either records one view or marks the whole window, which
 * takeChanges() hands out and resets. updateKeyboard() ties the first responder to the shown
 * accessory and the posted keyboard frame, so it runs after any change to the responder, the size
 * or the keyboard height.
 */
#include "platform/ui/Window.h"

#include <algorithm>

#include "platform/ui/PresentationController.h"
#include "platform/ui/TextView.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace slate::ui {

namespace {

// The keyboard's layer covers the window but takes only the touches that
// land on its views (the accessory bar).
class KeyboardLayerView final : public View {
public:
    // Returning null when only the layer itself is hit lets Window::hitTest fall through to the
    // top presentation, so only the accessory's views catch touches.
    View* hitTest(Point p) override {
        View* hit = View::hitTest(p);
        return hit == this ? nullptr : hit;
    }
};

// How long the window's own keyboard changes animate.
constexpr double kKeyboardAnimationSeconds = 0.25;

}  // namespace

Window::Window(Size size, double scale)
    : size_(size), scale_(scale > 0 ? scale : 1), keyboardLayer_(std::make_shared<KeyboardLayerView>()) {
    keyboardLayer_->setFrame(bounds());
    keyboardLayer_->setWindow(this);
}

Window::~Window() {
    // Views may outlive the window (their controllers keep them); they must
    // not keep pointing at it.
    for (auto& layer : layers()) layer->setWindow(nullptr);
    keyboardLayer_->setWindow(nullptr);
}

void Window::setSize(Size size) {
    if (size == size_) return;
    // The root hears of the transition before size_ changes, while bounds() still reports the old
    // size, and only if its view is already loaded.
    if (root_ && root_->isViewLoaded()) root_->viewWillTransition(size);
    size_ = size;
    const auto stack = presentationStack();
    for (std::size_t i = 0; i < stack.size(); ++i) {
        auto& c = *stack[i];
        if (const auto& presentation = c.presentationController();
            presentation && presentation->containerView()) {
            presentation->containerView()->setFrame(bounds());
        } else if (c.isViewLoaded()) {
            // Index 0 is the root, which fills the window; presented views get presentedFrame()
            // again, so form sheets re-centre for the new size.
            c.view()->setFrame(i == 0 ? bounds() : presentedFrame(c));
        }
    }
    // The keyboard frame is computed from size_, so it must be recomputed after the resize.
    keyboardLayer_->setFrame(bounds());
    updateKeyboard(false);
    noteChange();
}

InterfaceOrientation Window::interfaceOrientation() const {
    if (orientation_) return *orientation_;
    // A square window counts as landscape right, since only a strictly taller window is portrait.
    return size_.height > size_.width ? InterfaceOrientation::portrait : InterfaceOrientation::landscapeRight;
}

void Window::noteChange(const View& view) {
    ++revision_;
    // The revision still rises when the whole window is already marked; only the view list is
    // skipped.
    if (wholeChanged_) return;
    // Past this many views, drawing everything costs no more than finding
    // where they lie.
    constexpr std::size_t kMostChangedViews = 256;
    // On the 257th call the list is dropped and the whole window is redrawn. Duplicates are not
    // merged, so one view noted twice uses two slots.
    if (changedViews_.size() >= kMostChangedViews) {
        wholeChanged_ = true;
        changedViews_.clear();
        return;
    }
    changedViews_.push_back(&view);
}

Window::Changes Window::takeChanges() {
    Changes changes{wholeChanged_, {}};
    // When the whole window changed, the list is left empty, and changedViews_ is cleared either
    // way. wholeChanged_ starts true, so the first call always reports the whole window.
    if (!wholeChanged_) changes.views.swap(changedViews_);
    changedViews_.clear();
    wholeChanged_ = false;
    return changes;
}

void Window::setInterfaceOrientation(InterfaceOrientation orientation) {
    // The comparison is with the optional, so the first explicit set always proceeds, even when it
    // equals the derived orientation.
    if (orientation_ == orientation) return;
    orientation_ = orientation;
    for (auto& layer : layers()) layer->setNeedsLayout();
    noteChange();
}

void Window::setScale(double scale) {
    // The negated test also rejects NaN, which no ordinary comparison would catch.
    if (!(scale > 0) || scale == scale_) return;
    scale_ = scale;
    noteChange();
}

void Window::setSafeAreaInsets(EdgeInsets insets) {
    if (insets == safeArea_) return;
    safeArea_ = insets;
    for (auto& layer : layers()) layer->setNeedsLayout();
}

std::optional<Screen> Window::screen() const {
    if (!visible_) return std::nullopt;
    return Screen{scale_};
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    if (controller == root_) return;
    if (root_) {
        // The old root disappears while still attached to the window, then is detached. Its view
        // is only touched if loaded.
        if (visible_) root_->disappear(false);
        if (root_->isViewLoaded()) root_->view()->setWindow(nullptr);
    }
    root_ = std::move(controller);
    if (!root_) return;
    // The view gets its frame and window before appear(), so the controller appears already in
    // place.
    attachRoot(root_->view());
    if (visible_) root_->appear(false);
}

void Window::attachRoot(const std::shared_ptr<View>& view) {
    view->setFrame(bounds());
    view->setWindow(this);
}

void Window::makeKeyAndVisible() {
    if (visible_) return;
    visible_ = true;
    noteChange();
    if (root_) root_->appear(false);
}

std::vector<std::shared_ptr<ViewController>> Window::presentationStack() const {
    std::vector<std::shared_ptr<ViewController>> stack;
    // Follows presentedViewController links up from the root; with no root the stack is empty.
    for (auto c = root_; c; c = c->presentedViewController()) stack.push_back(c);
    return stack;
}

std::vector<std::shared_ptr<View>> Window::layers() const {
    std::vector<std::shared_ptr<View>> views;
    for (auto& c : presentationStack()) {
        if (const auto& presentation = c->presentationController();
            presentation && presentation->containerView()) {
            views.push_back(presentation->containerView());
        } else if (c->isViewLoaded()) {
            views.push_back(c->view());
        }
    }
    // The keyboard layer is always last when present, which hitTest relies on when it pops it.
    if (shownAccessory_) views.push_back(keyboardLayer_);
    return views;
}

Rect Window::presentedFrame(ViewController& controller) const {
    if (controller.modalPresentationStyle != ModalPresentationStyle::formSheet) return bounds();
    // A card of the preferred size (540 × 620 when it names none), never
    // closer than 12 points to an edge, centred.
    const Size preferred = controller.preferredContentSize();
    // With no preferred size, a 400 × 300 window gives w = min(540, 376) = 376 and h = min(620,
    // 276) = 276, placed at (12, 12). A window under 25 points wide still yields a 1-point card.
    const double w = std::max(std::min(preferred.width > 0 ? preferred.width : 540, size_.width - 24), 1.0);
    const double h =
        std::max(std::min(preferred.height > 0 ? preferred.height : 620, size_.height - 24), 1.0);
    return {(size_.width - w) / 2, (size_.height - h) / 2, w, h};
}

void Window::attachPresented(ViewController& controller) {
    auto& view = controller.view();
    view->setFrame(presentedFrame(controller));
    view->setWindow(this);
}

void Window::detachPresented(ViewController& controller) {
    if (controller.isViewLoaded()) controller.view()->setWindow(nullptr);
}

void Window::layoutIfNeeded() {
    for (auto& layer : layers()) layer->layoutIfNeeded();
}

View* Window::hitTest(Point point) const {
    auto stack = layers();
    // The accessory is tried first. On a miss the keyboard layer is popped so that only the top
    // presentation is tested; lower presentations never receive the point, even when the top one
    // misses.
    if (shownAccessory_) {
        if (View* hit = keyboardLayer_->hitTest(keyboardLayer_->pointFromWindow(point))) return hit;
        stack.pop_back();
    }
    if (stack.empty()) return nullptr;
    auto& top = stack.back();
    return top->hitTest(top->pointFromWindow(point));
}

void Window::sendTouch(const Touch& touch) {
    const std::vector<Touch> touches{touch};
    if (touch.phase == TouchPhase::began) {
        View* target = hitTest(touch.location);
        if (!target) return;
        // The target is held weakly, so a view removed mid-touch is not kept alive; a repeated
        // began with the same id replaces the old target.
        touchTargets_[touch.id] = target->weak_from_this();
        target->touchesBegan(touches);
        return;
    }
    auto it = touchTargets_.find(touch.id);
    if (it == touchTargets_.end()) return;
    auto target = it->second.lock();
    // The entry is erased before delivery, so a handler that starts touches or calls
    // cancelAllTouches() sees no stale entry; `it` is not used afterwards.
    if (touch.phase == TouchPhase::ended || touch.phase == TouchPhase::cancelled) touchTargets_.erase(it);
    // A target that is gone drops the event silently, though its entry is already cleaned up.
    if (!target) return;
    switch (touch.phase) {
        case TouchPhase::moved:
            target->touchesMoved(touches);
            break;
        case TouchPhase::ended:
            target->touchesEnded(touches);
            break;
        case TouchPhase::cancelled:
            target->touchesCancelled(touches);
            break;
        case TouchPhase::began:
            break;
    }
}

void Window::cancelAllTouches() {
    // The map is moved out first, so handlers that begin or cancel touches during the cancellation
    // work on a fresh map. clear() puts the moved-from map into a known empty state.
    auto targets = std::move(touchTargets_);
    touchTargets_.clear();
    for (auto& [id, weak] : targets) {
        if (auto target = weak.lock()) {
            // The synthetic cancellation carries only id and phase; the location keeps its
            // default.
            Touch touch;
            touch.id = id;
            touch.phase = TouchPhase::cancelled;
            target->touchesCancelled({touch});
        }
    }
}

void Window::tap(Point point) {
    Touch touch;
    // Ids count up from 2^63, so taps do not collide with backend touch ids below that.
    touch.id = nextSyntheticTouch_++;
    touch.location = point;
    touch.phase = TouchPhase::began;
    sendTouch(touch);
    touch.phase = TouchPhase::ended;
    sendTouch(touch);
}

void Window::sendPointer(const PointerEvent& event) {
    // Bubbles from the view under the pointer up through its superviews; with nothing hit, no view
    // sees the event.
    for (View* v = hitTest(event.location); v; v = v->superview()) {
        if (v->handlePointer(event)) return;
    }
}

bool Window::sendKey(const KeyEvent& event) {
    for (View* v = firstResponder(); v; v = v->superview()) {
        if (v->handleKey(event)) return true;
    }
    return false;
}

bool Window::sendText(const TextEvent& event) {
    for (View* v = firstResponder(); v; v = v->superview()) {
        if (v->handleText(event)) return true;
    }
    return false;
}

View* Window::firstResponder() const {
    auto view = firstResponder_.lock();
    return view ? view.get() : nullptr;
}

bool Window::setFirstResponder(View* view) {
    // The previous responder is held strongly, so it survives until it hears
    // didResignFirstResponder.
    auto previous = firstResponder_.lock();
    if (!view) {
        firstResponder_.reset();
    } else {
        firstResponder_ = view->weak_from_this();
    }
    noteChange();
    // The keyboard is updated before the callbacks, so a view that becomes first responder already
    // finds the new keyboard frame. The callbacks are skipped when the same view is set again, and
    // the method always returns true.
    updateKeyboard(false);
    if (previous.get() != view) {
        if (previous) previous->didResignFirstResponder();
        if (view) view->didBecomeFirstResponder();
    }
    return true;
}

void Window::viewLeaving(View& view) {
    std::shared_ptr<View> lostResponder;
    // Only a responder inside the leaving subtree is dropped. lostResponder keeps it alive for the
    // callback.
    if (View* responder = firstResponder(); responder && responder->isDescendantOf(&view)) {
        lostResponder = firstResponder_.lock();
        firstResponder_.reset();
    }
    for (auto it = touchTargets_.begin(); it != touchTargets_.end();) {
        auto target = it->second.lock();
        // Touches on the leaving subtree, and those whose target expired, are dropped without a
        // cancellation.
        if (!target || target->isDescendantOf(&view)) {
            it = touchTargets_.erase(it);
        } else {
            ++it;
        }
    }
    noteChange();
    if (lostResponder) {
        updateKeyboard(false);
        lostResponder->didResignFirstResponder();
    }
}

// ---- keyboard ----

void Window::setSoftwareKeyboardHeight(double height) {
    // A negative or NaN height is ignored.
    if (!(height >= 0) || height == softwareKeyboardHeight_) return;
    softwareKeyboardHeight_ = height;
    updateKeyboard(false);
}

void Window::reloadInputViews() {
    updateKeyboard(true);
}

std::shared_ptr<KeyboardFrameObserver> Window::observeKeyboardFrame(KeyboardFrameObserver observer) {
    auto handle = std::make_shared<KeyboardFrameObserver>(std::move(observer));
    // Only a weak reference is stored, so when the caller drops the returned handle, notifications
    // stop and the entry is pruned at the next post.
    keyboardObservers_.push_back(handle);
    return handle;
}

void Window::postKeyboardFrameChange(const KeyboardFrameChange& change) {
    // Observers may register or drop others while they are told: tell the
    // ones registered now that are still alive.
    std::vector<std::shared_ptr<KeyboardFrameObserver>> live;
    // Expired observers are pruned while the live ones are snapshotted; observers added during the
    // calls wait for the next post.
    for (auto it = keyboardObservers_.begin(); it != keyboardObservers_.end();) {
        if (auto observer = it->lock()) {
            live.push_back(std::move(observer));
            ++it;
        } else {
            it = keyboardObservers_.erase(it);
        }
    }
    for (auto& observer : live) (*observer)(change);
}

void Window::updateKeyboard(bool force) {
    // Only a TextView first responder brings a keyboard; any other responder, or none, leaves the
    // frame empty.
    auto* textView = dynamic_cast<TextView*>(firstResponder());
    std::shared_ptr<View> accessory = textView ? textView->inputAccessoryView() : nullptr;
    if (accessory != shownAccessory_) {
        // The accessory is removed only if it still sits in the keyboard layer, so a view moved
        // elsewhere is left alone.
        if (shownAccessory_ && shownAccessory_->superview() == keyboardLayer_.get())
            shownAccessory_->removeFromSuperview();
        shownAccessory_ = accessory;
        if (accessory) keyboardLayer_->addSubview(accessory);
    }
    std::optional<Rect> frame;
    if (textView) {
        const double accessoryHeight = accessory ? accessory->frame().height : 0;
        const double height = softwareKeyboardHeight_ + accessoryHeight;
        // A 800 × 600 window with a 300-point keyboard and a 44-point accessory gives height 344
        // and a frame at y = 256, with the accessory from 256 to 300.
        frame = Rect{0, size_.height - height, size_.width, height};
        if (accessory) accessory->setFrame({0, frame->minY(), size_.width, accessoryHeight});
    }
    // Two empty optionals compare equal, so a keyboard that stays hidden posts nothing unless
    // forced.
    if (frame == keyboardFrame_ && !force) return;
    const double previousHeight = keyboardFrame_ ? keyboardFrame_->height : 0;
    // The off-screen frame sits just below the window with the height of the arriving or departing
    // keyboard. Hiding the 344-point keyboard animates from (0, 256) to (0, 600), still 344 high.
    const Rect offScreen{0, size_.height, size_.width, frame ? frame->height : previousHeight};
    KeyboardFrameChange change{keyboardFrame_.value_or(offScreen), frame.value_or(offScreen),
                               kKeyboardAnimationSeconds};
    keyboardFrame_ = frame;
    noteChange();
    postKeyboardFrameChange(change);
}

}  // namespace slate::ui
