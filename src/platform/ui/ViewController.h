#pragma once
// A view controller: owns one root view, made on first use, and hears of its
// life cycle (loaded, will/did appear and disappear, laid out, resized). It
// presents at most one other controller at a time over its window; the
// presented one may present further, which makes a chain.
//
// Controllers are made with std::make_shared. Presentation runs without
// animation in the model: appearance and completions happen before
// present() returns (a custom animator may leave an animation record for
// the renderer). Main queue only.

#include <functional>
#include <memory>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace slate::ui {

class Window;

enum class ModalPresentationStyle {
    fullScreen,      // covers the window; nothing beneath takes touches
    popover,         // a card beside its source; a touch outside closes it
    formSheet,       // a centred card of the preferred content size; the rest takes no touches
    overFullScreen,  // covers the window; what it leaves clear shows the presenter
    custom,          // placed by the transitioning delegate's presentation controller
};

class PresentationController;
class TransitioningDelegate;

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The root view, loaded (loadView, then viewDidLoad) on first use.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }

    // ---- life cycle, overridden by screens ----
    // Makes the root view; the default is a plain view.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    // The window is about to take `size`.
    virtual void viewWillTransition(Size /*size*/) {}

    // ---- presentation ----
    // Shows `controller` over this one. Refused (false, the completion not
    // run) when this controller's view is not in a window or it already
    // presents another controller.
    virtual bool present(std::shared_ptr<ViewController> controller, bool animated,
                         std::function<void()> completion = {});
    // Dismisses the controller this one presents, with everything it
    // presents in turn; called on a presented controller without one of its
    // own, dismisses that controller itself.
    void dismiss(bool animated, std::function<void()> completion = {});
    const std::shared_ptr<ViewController>& presentedViewController() const { return presented_; }
    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }

    ModalPresentationStyle modalPresentationStyle = ModalPresentationStyle::fullScreen;
    // Where a popover points: a view and a rectangle in its coordinates.
    struct PopoverSource {
        std::weak_ptr<View> view;
        Rect rect;
    };
    PopoverSource popoverSource;
    // The size the controller would like as a form sheet or popover; a
    // side that is not positive leaves it to the presentation.
    virtual Size preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(Size size) { preferredContentSize_ = size; }
    // Asked for the presentation controller and animators of a custom
    // presentation; held weakly, as its owner keeps it.
    std::weak_ptr<TransitioningDelegate> transitioningDelegate;
    // The presentation controller of the custom presentation now shown;
    // null for the other styles and while not presented.
    const std::shared_ptr<PresentationController>& presentationController() const { return presentation_; }

    // The window of the root view, if it is in one.
    Window* window() const { return view_ ? view_->window() : nullptr; }

protected:
    // Replaces the root view (from loadView).
    void setView(std::shared_ptr<View> view);
    // A closure-safe handle on a concrete controller.
    template <class T>
    std::weak_ptr<T> weakSelf(T* self) {
        return std::static_pointer_cast<T>(self->shared_from_this());
    }

private:
    friend class Window;

    void appear(bool animated);
    void disappear(bool animated);
    // The custom presentation's container and animators (PresentationController.cpp).
    void beginCustomPresentation(ViewController& controller, Window& host);
    void endCustomPresentation(ViewController& leaving);

    std::shared_ptr<View> view_;
    std::shared_ptr<ViewController> presented_;
    std::weak_ptr<ViewController> presenting_;
    std::shared_ptr<PresentationController> presentation_;
    Size preferredContentSize_;
    bool loading_ = false;
};

}  // namespace slate::ui
