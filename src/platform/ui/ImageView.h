/*
 * Declares a view that draws its image over its bounds according to a content mode, scaleToFill by
 * default.
 */
#pragma once
// A view that shows an image.

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace slate::ui {

class ImageView : public View {
public:
    ImageView() = default;

    const Image& image() const { return image_; }
    void setImage(Image image);
    ContentMode contentMode() const { return mode_; }
    void setContentMode(ContentMode mode);

    void draw(Painter& painter) const override;

private:
    Image image_;
    ContentMode mode_ = ContentMode::scaleToFill;
};

}  // namespace slate::ui
