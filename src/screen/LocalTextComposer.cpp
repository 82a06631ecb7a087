/*
 * A full-screen composer: a card holding a text view, a row of remote-key buttons and a row of
 * send buttons, kept above the keyboard. Edits pass through textViewDidChange, which trims the
 * text to the draft limit and enables the first two send-row buttons only for non-empty, committed
 * text. A send hands the text to `submit`: a refusal shows a notice and keeps the text, and
 * anything else ends the composer. `finished` is set once, on send or cancel, and after that every
 * action is ignored. Keyboard frame changes set `bottom`, which the layout adds to the card's
 * bottom edge.
 */
#include "screen/LocalTextComposer.h"

#include <algorithm>

#include "screen/LocalCompositionDraft.h"

namespace slate {

namespace {

constexpr double kMaxCardWidth = 520;
constexpr double kSpacing = 8;
constexpr double kInset = 12;
constexpr double kDraftHeight = 140;
constexpr double kMinDraftHeight = 36;
constexpr double kRowHeight = 44;

std::shared_ptr<ui::Label> makeLabel(const std::string& text, const ui::Font& font, const ui::Color& color) {
    auto label = std::make_shared<ui::Label>();
    label->setText(text);
    label->setFont(font);
    label->setTextColor(color);
    return label;
}

std::shared_ptr<ui::Button> makeButton(const std::string& title) {
    auto button = std::make_shared<ui::Button>();
    button->setTitle(title);
    button->setTitleColor(ui::Color::gray(), ui::ControlState::disabled);
    return button;
}

// Places `views` side by side in equal widths across `row`.
void layoutRow(const std::vector<std::shared_ptr<ui::Button>>& views, const ui::Rect& row) {
    if (views.empty()) return;
    // The row width minus the gaps, split evenly: three buttons across 496 points are (496 − 16) /
    // 3 = 160 points each, at x 0, 168 and 336.
    const double width = (row.width - kSpacing * double(views.size() - 1)) / double(views.size());
    for (std::size_t i = 0; i < views.size(); ++i)
        views[i]->setFrame({row.x + double(i) * (width + kSpacing), row.y, std::max(width, 1.0), row.height});
}

}  // namespace

std::shared_ptr<LocalTextComposer> LocalTextComposer::create(ui::Application& application) {
    return std::make_shared<LocalTextComposer>(application);
}

LocalTextComposer::LocalTextComposer(ui::Application& application)
    : application_(application),
      panel(std::make_shared<ui::View>()),
      draft(std::make_shared<ui::TextView>()) {
    modalPresentationStyle = ui::ModalPresentationStyle::fullScreen;
}

std::shared_ptr<ui::Button> LocalTextComposer::button(std::string_view title) const {
    for (const auto* row : {&remoteButtons_, &sendRowButtons_}) {
        for (const auto& button : *row) {
            // Searches the remote row, then the send row; the first title match wins, and null
            // comes back when there is none.
            if (button->title() == title) return button;
        }
    }
    return nullptr;
}

ui::Rect LocalTextComposer::cardFrame() const {
    // Empty until viewDidLoad has made the card.
    return card_ ? card_->frame() : ui::Rect{};
}

void LocalTextComposer::viewDidLoad() {
    ViewController::viewDidLoad();
    view()->setBackgroundColor(ui::Color::rgb(0, 0, 0, 0.35));

    card_ = std::make_shared<ui::View>();
    card_->setBackgroundColor(ui::Color::white(0.12));
    card_->setCornerRadius(14);
    card_->setClipsToBounds(true);
    view()->addSubview(card_);
    card_->addSubview(panel);

    title_ = makeLabel("输入文字", ui::Font::system(17, ui::FontWeight::semibold), ui::Color::white(1));
    subtitle_ = makeLabel("编辑完成后，选择发送方式", ui::Font::system(12), ui::Color::lightGray());
    draft->setFont(ui::Font::system(18));
    draft->setTextColor(ui::Color::white(1));
    draft->setBackgroundColor(ui::Color::white(0.18));
    draft->setCornerRadius(8);
    draft->setClipsToBounds(true);
    // The composer is the draft's delegate, so edits reach textViewDidChange.
    draft->delegate = std::static_pointer_cast<LocalTextComposer>(shared_from_this());
    remoteCaption_ =
        makeLabel("电脑当前输入框（复制到电脑剪贴板）", ui::Font::system(12), ui::Color::lightGray());
    notice_ = makeLabel("", ui::Font::system(12), ui::Color::rgb(1, 0.6, 0.4));
    notice_->setNumberOfLines(2);
    notice_->setHidden(true);
    for (auto& v : std::vector<std::shared_ptr<ui::View>>{title_, subtitle_, draft, remoteCaption_, notice_})
        panel->addSubview(v);

    std::weak_ptr<LocalTextComposer> weak = weakSelf(this);
    for (int tag = 0; tag < int(std::size(kRemoteKeys)); ++tag) {
        auto button = makeButton(kRemoteKeys[tag].title);
        // The tag indexes kRemoteKeys, and remoteAction checks it against that table again.
        button->addAction(ui::ControlEvent::touchUpInside, [weak, tag] {
            if (auto self = weak.lock()) self->remoteAction(tag);
        });
        panel->addSubview(button);
        remoteButtons_.push_back(std::move(button));
    }
    for (int tag = 0; tag < int(std::size(kSendTitles)); ++tag) {
        auto button = makeButton(kSendTitles[tag]);
        button->addAction(ui::ControlEvent::touchUpInside, [weak, tag] {
            if (auto self = weak.lock()) self->action(tag);
        });
        panel->addSubview(button);
        // Only the first two send-row buttons are enabled and disabled by textViewDidChange; the
        // rest are not touched there.
        if (tag < 2) sendButtons.push_back(button);
        sendRowButtons_.push_back(std::move(button));
    }

    // Leaving the active state cancels the composition and clears the draft.
    resignObserver_ = application_.observe(ui::ApplicationEvent::willResignActive, [weak] {
        if (auto self = weak.lock()) self->cancel();
    });
    // Sets the send buttons' state for the starting text.
    textViewDidChange(*draft);
}

void LocalTextComposer::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    std::weak_ptr<LocalTextComposer> weak = weakSelf(this);
    if (auto* w = window()) {
        keyboardObserver_ = w->observeKeyboardFrame([weak](const ui::KeyboardFrameChange& change) {
            if (auto self = weak.lock()) self->keyboard(change);
        });
    }
    // Focuses the draft so that typing can start at once.
    draft->becomeFirstResponder();
}

void LocalTextComposer::viewDidDisappear(bool animated) {
    // Stops keyboard updates while off screen; viewDidAppear registers a fresh observer each time.
    keyboardObserver_.reset();
    ViewController::viewDidDisappear(animated);
}

void LocalTextComposer::viewDidLayoutSubviews() {
    ViewController::viewDidLayoutSubviews();
    const ui::Rect b = view()->bounds();
    const ui::EdgeInsets safe = view()->safeAreaInsets();
    const ui::Rect area{b.x + safe.left, b.y + safe.top, b.width - safe.left - safe.right,
                        b.height - safe.top - safe.bottom};
    const double width = std::max(std::min(kMaxCardWidth, area.width - 2 * kInset), 1.0);
    // `bottom` is negative by the keyboard's overlap plus 12, which raises the card's bottom edge
    // above the keyboard.
    const double cardBottom = area.maxY() + bottom;

    const bool showNotice = !notice_->isHidden();
    // Everything but the draft: title 22, subtitle 16, caption 16, two 44-point rows, five gaps,
    // and the notice with its gap when shown. That makes 182 points, or 224 with the notice.
    const double fixed =
        22 + 16 + 16 + kRowHeight + kRowHeight + (showNotice ? 34 + kSpacing : 0) + 5 * kSpacing;
    const double available = cardBottom - (area.minY() + kSpacing) - 2 * kInset;
    // The draft gets up to 140 points but never less than 36. With 400 points available and no
    // notice, min(140, 218) = 140; with 200, the result of 18 rises to 36, and the card can then
    // exceed the space.
    const double draftHeight = std::max(std::min(kDraftHeight, available - fixed), kMinDraftHeight);
    const double height = fixed + draftHeight + 2 * kInset;
    // The card is centred horizontally, with its bottom edge at cardBottom.
    card_->setFrame({area.midX() - width / 2, cardBottom - height, width, height});
    panel->setFrame({kInset, kInset, width - 2 * kInset, height - 2 * kInset});

    const double w = panel->bounds().width;
    double y = 0;
    const auto place = [&](const std::shared_ptr<ui::View>& v, double h) {
        v->setFrame({0, y, w, h});
        y += h + kSpacing;
    };
    place(title_, 22);
    place(subtitle_, 16);
    place(draft, draftHeight);
    place(remoteCaption_, 16);
    layoutRow(remoteButtons_, {0, y, w, kRowHeight});
    y += kRowHeight + kSpacing;
    layoutRow(sendRowButtons_, {0, y, w, kRowHeight});
    y += kRowHeight + kSpacing;
    if (showNotice) notice_->setFrame({0, y, w, 34});
}

void LocalTextComposer::textViewDidChange(ui::TextView& view) {
    if (&view != draft.get()) return;
    // The text is trimmed only once no composition is marked, so an input method's unfinished text
    // is not rewritten mid-composition.
    if (!draft->hasMarkedText()) {
        const std::string text = draft->text();
        std::string kept = LocalCompositionDraft::bounded(text);
        // setText is called only when trimming removed something.
        if (kept != text) draft->setText(std::move(kept));
    }
    // Checking `finished` keeps the send buttons off after the composer has ended.
    const bool sendable = !draft->text().empty() && !draft->hasMarkedText() && !finished;
    for (auto& button : sendButtons) button->setEnabled(sendable);
}

void LocalTextComposer::action(int tag) {
    if (finished) return;
    // Tag 2 cancels even with marked text or an empty draft; tags 0 and 1 send, and 1 adds a
    // return.
    if (tag == 2) {
        cancel();
        return;
    }
    if (tag < 0 || tag > 2 || draft->hasMarkedText()) return;
    const std::string text = draft->text();
    if (text.empty()) return;
    const bool withReturn = tag == 1;
    // A missing submit callback counts as a refusal.
    const TextSubmission result = submit ? submit(text, withReturn) : TextSubmission::refused;
    if (result == TextSubmission::refused) {
        // The text stays where the user can try again or keep editing.
        notice_->setText(kRefusedNotice);
        notice_->setHidden(false);
        // Laying out at once lets the card grow for the notice while it is on screen.
        view()->setNeedsLayout();
        view()->layoutIfNeeded();
        return;
    }
    // `finished` is set first, so later taps and the resign observer do nothing. The draft is then
    // cleared and the callback dropped before dismissal.
    finished = true;
    draft->setText("");
    submit = nullptr;
    textViewDidChange(*draft);
    dismiss(false);
}

void LocalTextComposer::cancel() {
    if (finished) return;
    finished = true;
    draft->setText("");
    submit = nullptr;
    // The buttons are updated only when the view exists, and dismissal happens only while
    // presented.
    if (isViewLoaded()) textViewDidChange(*draft);
    if (presentingViewController()) dismiss(false);
}

void LocalTextComposer::remoteAction(int tag) {
    if (finished || tag < 0 || tag >= int(std::size(kRemoteKeys))) return;
    // Passes the tapped key's name from the table to remoteKey, when one is set.
    if (remoteKey) remoteKey(kRemoteKeys[tag].name);
}

void LocalTextComposer::keyboard(const ui::KeyboardFrameChange& change) {
    if (!change.endFrame || !isViewLoaded()) return;
    const auto& v = view();
    // The keyboard frame arrives in window coordinates; a transform that cannot be inverted leaves
    // the layout unchanged.
    const auto inverse = v->transformToWindow().inverted();
    if (!inverse) return;
    const ui::Rect local = inverse->apply(*change.endFrame);
    const auto overlap = local.intersection(v->bounds());
    // Only the part of the keyboard covering this view counts, less the bottom safe inset the
    // layout already leaves out. An overlap of 300 with a 20-point inset gives 280, so bottom =
    // −292; no overlap gives −12.
    const double height = overlap ? std::max(overlap->height - v->safeAreaInsets().bottom, 0.0) : 0;
    bottom = -12 - height;
    v->setNeedsLayout();
    v->layoutIfNeeded();
}

}  // namespace slate
