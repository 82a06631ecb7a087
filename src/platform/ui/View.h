#pragma once
// A view: a rectangle of the screen with its own coordinates, drawn behind
// its subviews, which it owns in back-to-front order.
//
// Geometry follows the usual model: a view has a bounds size, a centre in
// its superview's coordinates and a transform applied about that centre;
// its frame is derived from the three (and setting it sets size and centre).
// Views are made with std::make_shared and owned by their superview (or a
// window or controller); a view refers to its superview and window without
// owning them. Main queue only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Animation.h"
#include "platform/ui/Events.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Painter.h"
#include "platform/ui/Style.h"

namespace slate::ui {

class ViewController;
class Window;

class View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    explicit View(const Rect& frame) { setFrame(frame); }
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // ---- geometry ----
    Rect frame() const;
    void setFrame(const Rect& frame);
    Rect bounds() const { return {0, 0, size_.width, size_.height}; }
    void setBoundsSize(Size size);
    Point center() const { return center_; }
    void setCenter(Point center);
    const AffineTransform& transform() const { return transform_; }
    void setTransform(const AffineTransform& transform);
    // A view with a flexible size grows and shrinks with its superview.
    bool hasFlexibleSize() const { return flexibleSize_; }
    void setFlexibleSize(bool flexible) { flexibleSize_ = flexible; }
    // The window's safe-area insets (none outside a window).
    EdgeInsets safeAreaInsets() const;

    // ---- appearance ----
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    const Color& backgroundColor() const { return background_; }
    void setBackgroundColor(const Color& color);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clips);
    bool isUserInteractionEnabled() const { return interactive_; }
    void setUserInteractionEnabled(bool enabled) { interactive_ = enabled; }
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
    const std::string& accessibilityHint() const { return accessibilityHint_; }
    void setAccessibilityHint(std::string hint) { accessibilityHint_ = std::move(hint); }

    // ---- view tree ----
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    // Adds on top of the other subviews; a view already elsewhere moves here.
    void addSubview(std::shared_ptr<View> view);
    void insertSubview(std::shared_ptr<View> view, std::size_t index);
    // Directly above `sibling`, or on top when it is not a subview here.
    void insertSubviewAbove(std::shared_ptr<View> view, const View* sibling);
    void removeFromSuperview();
    void bringSubviewToFront(const View* view);
    bool isDescendantOf(const View* ancestor) const;
    // The window the view is shown in, through its superviews.
    Window* window() const { return window_; }

    // ---- layout and drawing ----
    void setNeedsLayout();
    // Runs layoutSubviews here when marked, then in the subviews.
    void layoutIfNeeded();
    // Places the subviews; called by the layout pass after a size change or
    // setNeedsLayout.
    virtual void layoutSubviews() {}
    void setNeedsDisplay();
    // Draws the view's own content over its background, in its bounds.
    virtual void draw(Painter&) const {}

    // ---- animations ----
    // Adds or replaces the animation under `key`.
    void addAnimation(const std::string& key, Animation animation);
    const Animation* animation(const std::string& key) const;
    bool hasAnimations() const { return !animations_.empty(); }
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    // Gives animations not yet drawn their begin time; used by renderers.
    void stampAnimations(double now);
    const std::map<std::string, Animation>& animations() const { return animations_; }

    // ---- coordinates ----
    // Maps this view's coordinates to its superview's (centre and transform).
    AffineTransform transformToSuperview() const;
    // Maps this view's coordinates to the window's.
    AffineTransform transformToWindow() const;
    Point pointToWindow(Point p) const { return transformToWindow().apply(p); }
    Point pointFromWindow(Point p) const;
    Rect rectToWindow(const Rect& r) const { return transformToWindow().apply(r); }

    // ---- events ----
    // The deepest visible, interactive view under `p` (own coordinates),
    // front-most first; null when the point is outside or the view takes no
    // touches.
    virtual View* hitTest(Point p);
    virtual bool pointInside(Point p) const { return bounds().contains(p); }
    // Touches of one phase that started on this view. A view that does not
    // handle them passes them to its superview.
    virtual void touchesBegan(const std::vector<Touch>& touches);
    virtual void touchesMoved(const std::vector<Touch>& touches);
    virtual void touchesEnded(const std::vector<Touch>& touches);
    virtual void touchesCancelled(const std::vector<Touch>& touches);
    // Hover and scroll over the view; false passes the event to the superview.
    virtual bool handlePointer(const PointerEvent&) { return false; }
    // Keys and text go to the window's first responder, then up its superviews.
    virtual bool handleKey(const KeyEvent&) { return false; }
    virtual bool handleText(const TextEvent&) { return false; }
    virtual bool canBecomeFirstResponder() const { return false; }
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    // The view became or stopped being its window's first responder.
    virtual void didBecomeFirstResponder() {}
    virtual void didResignFirstResponder() {}
    // The view entered or left a window (window() already tells which).
    virtual void didMoveToWindow() {}

private:
    friend class ViewController;
    friend class Window;

    void setWindow(Window* window);
    void superviewResized(Size oldSize, Size newSize);
    void detachFromSuperview();  // without notifying the window
    void noteChange();

    Size size_;
    Point center_;
    AffineTransform transform_;
    bool flexibleSize_ = false;

    bool hidden_ = false;
    double alpha_ = 1;
    Color background_ = Color::clear();
    double cornerRadius_ = 0;
    bool clipsToBounds_ = false;
    bool interactive_ = true;
    std::string accessibilityLabel_;
    std::string accessibilityHint_;

    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;  // owns this view while set
    Window* window_ = nullptr;   // outlives every view attached to it
    // The controller whose root view this is; it clears this on destruction.
    ViewController* controller_ = nullptr;

    bool needsLayout_ = true;
    std::map<std::string, Animation> animations_;
    std::uint64_t animationSerial_ = 0;
};

// A view whose area shows the decoded video: the renderer leaves it
// transparent and reports where it lies, and the window backend draws the
// picture there beneath everything else.
class VideoSurfaceView : public View {
public:
    VideoSurfaceView() { setUserInteractionEnabled(false); }
};

}  // namespace slate::ui
