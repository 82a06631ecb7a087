#pragma once
// A view that shows part of a larger content area and moves it with the
// wheel, a two-finger swipe or a dragging finger. Content goes into
// contentView(); the scroll view places that view at minus the offset and
// clips it to its own bounds. Main queue only.

#include <functional>
#include <memory>

#include "platform/ui/View.h"

namespace slate::ui {

class ScrollView : public View {
public:
    ScrollView();

    // Holds the scrolled subviews; its size is the content size (at least
    // the scroll view's own size).
    const std::shared_ptr<View>& contentView() const { return content_; }

    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    Point contentOffset() const { return offset_; }
    // Moves the content; the offset is kept between zero and the largest
    // that still fills the bounds.
    void setContentOffset(Point offset);
    // The largest offset the current sizes allow.
    Point maximumContentOffset() const;

    // Whether a vertical drag moves the content even when it fits (it then
    // springs back at once, as the model has no momentum).
    bool alwaysBounceVertical() const { return alwaysBounceVertical_; }
    void setAlwaysBounceVertical(bool bounce) { alwaysBounceVertical_ = bounce; }

    // Whether a finger is dragging the content now.
    bool isDragging() const { return dragging_; }
    // Runs when the user moves the content (wheel, swipe or finger).
    std::function<void()> onUserScroll;

    void layoutSubviews() override;
    bool handlePointer(const PointerEvent& event) override;
    void touchesBegan(const std::vector<Touch>& touches) override;
    void touchesMoved(const std::vector<Touch>& touches) override;
    void touchesEnded(const std::vector<Touch>& touches) override;
    void touchesCancelled(const std::vector<Touch>& touches) override;

private:
    void placeContent();

    std::shared_ptr<View> content_;
    Size contentSize_;
    Point offset_;
    bool alwaysBounceVertical_ = false;
    // The finger that drags the content and where it was last seen (own
    // coordinates).
    std::uint64_t dragTouch_ = 0;
    bool dragging_ = false;
    Point dragLast_;
};

}  // namespace slate::ui
