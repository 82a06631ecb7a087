#pragma once
// The window: shows its root view controller's view over its whole area and,
// above it, the views of the controllers presented from there, each in turn.
// It delivers touches to the view they began on (the top presentation only),
// pointer events to the view under the pointer, keys and text to its first
// responder, and counts changes so a backend knows when to draw again.
//
// The window owns its root controller; presented controllers are owned by
// their presenters. Main queue only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Events.h"
#include "platform/ui/Geometry.h"

namespace slate::ui {

class View;
class ViewController;

// How the interface is turned on the device.
enum class InterfaceOrientation { unknown, portrait, portraitUpsideDown, landscapeLeft, landscapeRight };

// The display a window is on.
struct Screen {
    double scale = 1;  // pixels per point
};

// A keyboard frame change, in window coordinates. A keyboard going away
// ends below the window.
struct KeyboardFrameChange {
    Rect beginFrame;
    std::optional<Rect> endFrame;    // none: the change carries no end frame
    std::optional<double> duration;  // seconds of the system's animation, if told
};
using KeyboardFrameObserver = std::function<void(const KeyboardFrameChange&)>;

class Window {
public:
    // `size` in points, `scale` pixels per point.
    explicit Window(Size size, double scale = 1);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Size size() const { return size_; }
    Rect bounds() const { return {0, 0, size_.width, size_.height}; }
    // Tells the root controller, then resizes every shown view.
    void setSize(Size size);
    double scale() const { return scale_; }
    void setScale(double scale);
    EdgeInsets safeAreaInsets() const { return safeArea_; }
    void setSafeAreaInsets(EdgeInsets insets);
    // The orientation of the window's interface: the one set last, or until
    // one is set, portrait for a taller window and landscape right for the
    // others (a desktop window never turns).
    InterfaceOrientation interfaceOrientation() const;
    // Turns the interface (the device was turned); every shown view lays
    // out again. The size is set apart, with setSize().
    void setInterfaceOrientation(InterfaceOrientation orientation);
    // The screen while the window is visible, else none.
    std::optional<Screen> screen() const;

    // Replaces the root controller; a visible window shows it at once.
    void setRootViewController(std::shared_ptr<ViewController> controller);
    const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
    // Shows the window: the root controller appears.
    void makeKeyAndVisible();
    bool isVisible() const { return visible_; }

    // The root controller and the chain presented from it, bottom to top.
    std::vector<std::shared_ptr<ViewController>> presentationStack() const;
    // The views to draw, bottom to top: the root view, then for each
    // presented controller its view, or the container of its custom
    // presentation.
    std::vector<std::shared_ptr<View>> layers() const;

    // Runs the layout pass on every shown view.
    void layoutIfNeeded();
    // Raised by every change to a shown view.
    std::uint64_t revision() const { return revision_; }
    // A change that may touch the whole window (its size, scale or turn, a
    // presentation): everything is drawn again.
    void noteChange() {
        ++revision_;
        wholeChanged_ = true;
    }
    // What changed since the last call: the whole window, or only the views
    // listed, each to be drawn again where it was and where it is now. The
    // views are addresses to compare, never to use: one may be gone since.
    struct Changes {
        bool whole = true;
        std::vector<const View*> views;
    };
    Changes takeChanges();

    // ---- events ----
    void sendTouch(const Touch& touch);
    void sendPointer(const PointerEvent& event);
    // False when no responder took it.
    bool sendKey(const KeyEvent& event);
    bool sendText(const TextEvent& event);
    // A press and release at `point` with a finger.
    void tap(Point point);
    // Ends every touch in progress with a cancellation (the window lost its
    // input, for example).
    void cancelAllTouches();
    // The front-most view under `point` in the top presentation.
    View* hitTest(Point point) const;

    View* firstResponder() const;

    // ---- keyboard ----
    // While a text view is first responder the window shows its input
    // accessory view at the bottom, above an on-screen keyboard of this
    // height (0, the default, stands for a hardware keyboard, which takes
    // no room), and posts a keyboard frame change whenever the keyboard
    // comes, goes or changes size.
    double softwareKeyboardHeight() const { return softwareKeyboardHeight_; }
    void setSoftwareKeyboardHeight(double height);
    // The keyboard's frame (accessory bar included) while it is shown.
    std::optional<Rect> keyboardFrame() const { return keyboardFrame_; }
    // The first responder's accessory view and traits changed.
    void reloadInputViews();
    // Observers hear every keyboard frame change until the returned handle
    // is dropped.
    [[nodiscard]] std::shared_ptr<KeyboardFrameObserver> observeKeyboardFrame(KeyboardFrameObserver observer);
    // Posts a change to the observers (the window's own, or one a backend or
    // a test injects).
    void postKeyboardFrameChange(const KeyboardFrameChange& change);
    // Where the keyboard's views are drawn: a transparent layer above the
    // presentations, holding the accessory view while the keyboard shows.
    const std::shared_ptr<View>& keyboardLayer() const { return keyboardLayer_; }

private:
    friend class View;
    friend class ViewController;

    // A change to `view` alone (its content, geometry or subviews).
    void noteChange(const View& view);
    bool setFirstResponder(View* view);
    void viewLeaving(View& view);
    void attachRoot(const std::shared_ptr<View>& view);
    void attachPresented(ViewController& controller);
    void detachPresented(ViewController& controller);
    // Shows or hides the keyboard for the current first responder and posts
    // the change; `force` posts even when the frame stays.
    void updateKeyboard(bool force);
    // Where a presented controller's view goes (not for custom styles).
    Rect presentedFrame(ViewController& controller) const;

    Size size_;
    double scale_;
    EdgeInsets safeArea_;
    std::optional<InterfaceOrientation> orientation_;
    bool visible_ = false;
    std::uint64_t revision_ = 0;
    bool wholeChanged_ = true;
    std::vector<const View*> changedViews_;

    std::shared_ptr<ViewController> root_;
    std::weak_ptr<View> firstResponder_;
    // Touches in progress and the view each began on.
    std::map<std::uint64_t, std::weak_ptr<View>> touchTargets_;
    // Ids of tap(), in the upper half of the range, away from a backend's.
    std::uint64_t nextSyntheticTouch_ = std::uint64_t(1) << 63;

    double softwareKeyboardHeight_ = 0;
    std::optional<Rect> keyboardFrame_;
    std::shared_ptr<View> keyboardLayer_;
    std::shared_ptr<View> shownAccessory_;
    std::vector<std::weak_ptr<KeyboardFrameObserver>> keyboardObservers_;
};

}  // namespace slate::ui
