/*
 * Dims what lies beneath a popover card and places the card beside its source, using window
 * coordinates throughout.
 */
#include "screen/PopoverCard.h"

#include "platform/ui/PopoverPlacement.h"

namespace slate {

void dimBeneathPopover(ui::View& backdrop, const ui::ViewController& controller) {
    backdrop.setBackgroundColor(controller.modalPresentationStyle == ui::ModalPresentationStyle::custom
                                    ? ui::Color::clear()
                                    : ui::Color::white(0, 0.35));
}

ui::Point popoverCardOrigin(ui::Rect area, ui::Size card, const ui::ViewController::PopoverSource& source,
                            bool sideways) {
    std::optional<ui::Rect> anchor;
    // An anchor is used only when the source view is still alive and in a window; otherwise none
    // is passed and the card is centred.
    if (auto view = source.view.lock(); view && view->window()) anchor = view->rectToWindow(source.rect);
    return ui::placePopover(area, card, anchor, sideways).frame.origin();
}

}  // namespace slate
