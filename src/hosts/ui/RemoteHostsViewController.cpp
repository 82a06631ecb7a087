// The computers list's views: set-up, refresh from the callbacks, the note,
// button and row blocks, and their layout. The actions are in
// RemoteHostsActions.cpp.
#include "hosts/ui/RemoteHostsViewController.h"

#include <algorithm>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/ImageView.h"

namespace slate {
namespace {

// Text colours for the rows and notes, the blue used for action titles with muted grey for their
// disabled state, and the background and card fills.
const ui::Color kInk = ui::Color::white(0.97);
const ui::Color kMuted = ui::Color::white(0.68);
const ui::Color kBlue = ui::Color::rgb(0.4, 0.85, 1.0);
const ui::Color kBackground = ui::Color::white(0.065);
const ui::Color kCard = ui::Color::white(0.12);

// kTop is the space above the first block in the scroll view, kSide the left and right inset of
// every block, and kGap the space between blocks. The manage width and inset place the "管理" button
// 12 points in from the row's right edge.
constexpr double kTop = 16;
constexpr double kSide = 16;
constexpr double kGap = 12;
constexpr double kManageWidth = 56;
constexpr double kManageInset = 12;
constexpr double kBarButtonWidth = 56;

// A note: one label 4 points inside the left and right edges, from the top,
// not below the bottom.
class NoteView final : public ui::View {
public:
    std::shared_ptr<ui::Label> label = std::make_shared<ui::Label>();
    void layoutSubviews() override {
        const auto area = bounds();
        // Pinned to the top: as tall as its text, never below the bottom.
        const double width = std::max(area.width - 8, 1.0);
        const double height =
            std::min(ui::measureText(label->text(), label->font(), width).height, area.height);
        label->setFrame({4, 0, width, height});
    }
};

// A computer's card: the main button (icon, name, caption) and "管理".
class RowView final : public ui::View {
public:
    std::shared_ptr<RemoteHostsButton> main;
    std::shared_ptr<RemoteHostsButton> manage;
    std::shared_ptr<ui::ImageView> icon;
    std::shared_ptr<ui::Label> name;
    std::shared_ptr<ui::Label> caption;

    // Example with a 400 by 80 row: manageX = 400 - 12 - 56 = 332, so main is 328 wide and ends 4
    // points before manage. The icon is at y 26, text starts at x 56 and is 268 wide. The icon and
    // labels are subviews of main, and main sits at the row's origin, so these frames are also in
    // row coordinates.
    void layoutSubviews() override {
        const auto area = bounds();
        const double manageX = std::max(area.width - kManageInset - kManageWidth, 0.0);
        manage->setFrame({manageX, 0, kManageWidth, area.height});
        const double mainWidth = std::max(manageX - 4, 1.0);
        main->setFrame({0, 0, mainWidth, area.height});
        icon->setFrame({16, (area.height - 28) / 2, 28, 28});
        const double textX = 16 + 28 + 12;
        const double textWidth = std::max(mainWidth - 4 - textX, 1.0);
        // The name takes up to two lines. The caption begins 5 points below it and is cut to the
        // space that leaves above a 10-point bottom margin, so a long name shortens the caption
        // rather than overflowing the card.
        const double nameHeight = ui::measureText(name->text(), name->font(), textWidth, 2).height;
        name->setFrame({textX, 14, textWidth, nameHeight});
        const double captionTop = 14 + nameHeight + 5;
        const double captionRoom = std::max(area.height - 10 - captionTop, 1.0);
        const double captionHeight =
            std::min(ui::measureText(caption->text(), caption->font(), textWidth, 4).height, captionRoom);
        caption->setFrame({textX, captionTop, textWidth, captionHeight});
    }
};

// Bar buttons have a fixed 56-point width and the bar's height. Their disabled title is white at
// 35% opacity, which is how a disabled add button shows in the bar.
std::shared_ptr<ui::Button> barButton(const std::string& title) {
    auto button = std::make_shared<ui::Button>();
    button->setTitle(title);
    button->setTitleColor(ui::Color::white(1));
    button->setTitleColor(ui::Color::white(1, 0.35), ui::ControlState::disabled);
    button->setFrame({0, 0, kBarButtonWidth, ui::NavigationController::kBarHeight});
    return button;
}

}  // namespace

// The account labels are built after construction because their change callback needs a weak
// pointer to the shared screen, and the constructor cannot make one. Because the callback is weak,
// the screen owns the labels without a cycle, and a change only refreshes a screen that still
// exists.
std::shared_ptr<RemoteHostsViewController> RemoteHostsViewController::create(Services services) {
    auto list = std::make_shared<RemoteHostsViewController>(std::move(services));
    std::weak_ptr<RemoteHostsViewController> weak = list;
    list->accountLabels_ = std::make_shared<RemoteHostsAccountLabels>(list->services_.account, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
    return list;
}

// pins_ exists only when a secret store was given. The client's pin lookup holds the pins weakly,
// and when they are missing it reports "no pin" (an empty optional) rather than an error. The bar
// buttons are made here so that embed can place them in the bar before the view loads.
RemoteHostsViewController::RemoteHostsViewController(Services services) : services_(std::move(services)) {
    if (services_.secrets) pins_ = std::make_shared<LANIPSigningPins>(services_.secrets);
    std::weak_ptr<LANIPSigningPins> pins = pins_;
    ipClient_ = LANIPPairingClient::create(
        services_.runtime.main(),
        [pins](std::string_view host) -> Result<std::optional<Bytes>, LANPairingError> {
            if (auto store = pins.lock()) return store->read(host);
            return std::optional<Bytes>{};
        },
        services_.ipPairingPort);
    titleLabel_ = std::make_shared<ui::Label>();
    titleLabel_->setFont(ui::Font::system(17, ui::FontWeight::semibold));
    titleLabel_->setTextColor(ui::Color::white(1));
    titleLabel_->setTextAlignment(ui::TextAlignment::center);
    closeButton_ = barButton("关闭");
    addButton_ = barButton("添加");
    refreshButton_ = barButton("刷新");
}

// Stops account change notices and cancels any LAN-IP pairing still running for this screen.
RemoteHostsViewController::~RemoteHostsViewController() {
    if (accountUnsubscribe_) accountUnsubscribe_();
    if (ipClient_) ipClient_->cancel();
}

// container_ is weak because the navigation controller holds the list as its root. presenter()
// falls back to the list itself once the container is gone.
std::shared_ptr<ui::NavigationController> RemoteHostsViewController::embed(
    const std::shared_ptr<RemoteHostsViewController>& list) {
    auto navigation = ui::NavigationController::create(list);
    navigation->setBarItems(list->titleLabel_, {list->closeButton_},
                            {list->addButton_, list->refreshButton_});
    list->container_ = navigation;
    return navigation;
}

void RemoteHostsViewController::viewDidLoad() {
    view()->setBackgroundColor(kBackground);
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    // on() turns a member function into a closure that holds the screen weakly. The bar buttons,
    // the account observer and the resign notice all use it, so none of them keeps the screen
    // alive.
    const auto on = [weak](void (RemoteHostsViewController::*action)()) {
        return [weak, action] {
            if (auto self = weak.lock()) ((*self).*action)();
        };
    };
    closeButton_->addAction(ui::ControlEvent::touchUpInside, on(&RemoteHostsViewController::close));
    addButton_->addAction(ui::ControlEvent::touchUpInside, on(&RemoteHostsViewController::add));
    refreshButton_->addAction(ui::ControlEvent::touchUpInside, on(&RemoteHostsViewController::reloadHosts));

    scroll_ = std::make_shared<ui::ScrollView>();
    scroll_->setBackgroundColor(kBackground);
    scroll_->setAlwaysBounceVertical(true);
    view()->addSubview(scroll_);

    // This runs only after scroll_ exists, because refresh reads and restores the scroll offset
    // once the view is loaded.
    refresh();

    if (services_.account)
        accountUnsubscribe_ =
            services_.account->observeChanges(on(&RemoteHostsViewController::accountChanged));
    // Moving the app out of the foreground cancels a running LAN-IP pairing, just as the screen
    // disappearing does.
    resignObserver_ = services_.runtime.application().observe(
        ui::ApplicationEvent::willResignActive, on(&RemoteHostsViewController::cancelIPPairing));
}

void RemoteHostsViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    reloadAccountLabels();
}

void RemoteHostsViewController::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    cancelIPPairing();
}

void RemoteHostsViewController::reloadAccountLabels() {
    accountLabels_->reload();
}

void RemoteHostsViewController::accountChanged() {
    accountLabels_->accountChanged();
}

// Without a connectionLocked callback, the list counts as unlocked.
bool RemoteHostsViewController::locked() const {
    return callbacks.connectionLocked && callbacks.connectionLocked();
}

bool RemoteHostsViewController::marked(const std::string& id) const {
    return accountLabels_->marked(id);
}

// rows_ is updated even before the view loads, so row() can answer early. After that, every block
// view is thrown away and rebuilt from the new content; no row is updated in place.
void RemoteHostsViewController::refresh() {
    rows_ = callbacks.profiles ? callbacks.profiles() : std::vector<RemoteHostProfile>{};
    if (!isViewLoaded()) return;
    content_ = RemoteHostsContent::build(callbacks, connectingHost_,
                                         [this](const std::string& id) { return marked(id); });
    titleLabel_->setText(content_.title);
    // The offset is saved before the old blocks go, so the user's scroll position survives the
    // rebuild.
    const double offset = scroll_->contentOffset().y;
    for (auto& block : blocks_) block.view->removeFromSuperview();
    blocks_.clear();
    addButton_->setEnabled(content_.addEnabled);

    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    for (const auto& block : content_.blocks) {
        std::shared_ptr<ui::View> view;
        switch (block.kind) {
            case RemoteHostsBlock::Kind::note:
                view = makeNote(block.text);
                break;
            // Only disconnect blocks become a plain ui::Button. Notes are NoteViews and rows are
            // RowViews, and disconnectButton() relies on this to find it.
            case RemoteHostsBlock::Kind::disconnect: {
                auto button = std::make_shared<ui::Button>();
                button->setTitle(block.text);
                button->setTitleColor(kBlue);
                button->setTitleColor(kMuted, ui::ControlState::disabled);
                button->setBackgroundColor(kCard);
                button->setCornerRadius(14);
                button->setEnabled(block.enabled);
                button->addAction(ui::ControlEvent::touchUpInside, [weak] {
                    if (auto self = weak.lock()) self->disconnectCurrent();
                });
                view = button;
                break;
            }
            case RemoteHostsBlock::Kind::row:
                view = makeRow(block);
                break;
        }
        scroll_->contentView()->addSubview(view);
        // The height comes from the content model. viewDidLayoutSubviews stacks the blocks by it.
        blocks_.push_back({view, block.height});
    }

    // Layout is forced now so that contentSize reflects the new blocks before the old offset is
    // clamped. Example: old offset 500, content 700, visible 400 gives a maximum of 300, so the
    // offset becomes 300.
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
    const double visible = scroll_->bounds().height;
    const double maxOffset = std::max(scroll_->contentSize().height - visible, 0.0);
    scroll_->setContentOffset({0, std::clamp(offset, 0.0, maxOffset)});
}

std::shared_ptr<ui::View> RemoteHostsViewController::makeNote(const std::string& text) {
    auto note = std::make_shared<NoteView>();
    note->label->setText(text);
    note->label->setFont(ui::Font::system(13));
    note->label->setTextColor(kMuted);
    note->label->setNumberOfLines(0);
    note->label->setUserInteractionEnabled(false);
    note->addSubview(note->label);
    return note;
}

// Both buttons carry the computer's id so that connectHost and manageHost can tell which computer
// was tapped. Each button is captured weakly in its own action, so its closure does not keep the
// button alive.
std::shared_ptr<ui::View> RemoteHostsViewController::makeRow(const RemoteHostsBlock& block) {
    auto row = std::make_shared<RowView>();
    row->setBackgroundColor(kCard);
    row->setCornerRadius(14);
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);

    row->main = std::make_shared<RemoteHostsButton>();
    row->main->identifier = block.id;
    row->main->setAccessibilityLabel(block.name);
    row->main->setEnabled(block.enabled);
    row->main->setAlpha(block.alpha);
    std::weak_ptr<RemoteHostsButton> mainButton = row->main;
    row->main->addAction(ui::ControlEvent::touchUpInside, [weak, mainButton] {
        auto self = weak.lock();
        auto button = mainButton.lock();
        if (self && button) self->connectHost(*button);
    });
    row->addSubview(row->main);

    // The icon, name and caption are added inside main with interaction off, so a tap anywhere on
    // them reaches the main button.
    row->icon = std::make_shared<ui::ImageView>();
    row->icon->setImage(services_.icon);
    row->icon->setContentMode(ui::ContentMode::aspectFit);
    row->icon->setUserInteractionEnabled(false);
    row->main->addSubview(row->icon);

    row->name = std::make_shared<ui::Label>();
    row->name->setText(block.name);
    row->name->setFont(ui::Font::system(17, ui::FontWeight::semibold));
    row->name->setTextColor(kInk);
    row->name->setNumberOfLines(2);
    row->name->setUserInteractionEnabled(false);
    row->main->addSubview(row->name);

    row->caption = std::make_shared<ui::Label>();
    row->caption->setText(block.caption);
    row->caption->setFont(ui::Font::system(12));
    row->caption->setTextColor(kMuted);
    row->caption->setNumberOfLines(4);
    row->caption->setUserInteractionEnabled(false);
    row->main->addSubview(row->caption);

    row->manage = std::make_shared<RemoteHostsButton>();
    row->manage->identifier = block.id;
    row->manage->setTitle("管理");
    row->manage->setTitleColor(kBlue);
    row->manage->setTitleColor(kMuted, ui::ControlState::disabled);
    row->manage->setAccessibilityLabel(block.manageLabel);
    row->manage->setEnabled(block.manageEnabled);
    std::weak_ptr<RemoteHostsButton> manageButton = row->manage;
    row->manage->addAction(ui::ControlEvent::touchUpInside, [weak, manageButton] {
        auto self = weak.lock();
        auto button = manageButton.lock();
        if (self && button) self->manageHost(*button);
    });
    row->addSubview(row->manage);
    return row;
}

// This returns early until viewDidLoad has made scroll_. Otherwise the scroll view fills the safe
// area and the blocks are stacked top-down. Example with blocks of 80 and 44: the first spans 16
// to 96, the second 108 to 152, and the content height is 164, one trailing gap included.
void RemoteHostsViewController::viewDidLayoutSubviews() {
    if (!scroll_) return;
    const auto area = view()->bounds();
    const auto insets = view()->safeAreaInsets();
    const double width = std::max(area.width - insets.left - insets.right, 1.0);
    const double height = std::max(area.height - insets.top - insets.bottom, 1.0);
    scroll_->setFrame({insets.left, insets.top, width, height});
    double y = kTop;
    for (auto& block : blocks_) {
        block.view->setFrame({kSide, y, std::max(width - 2 * kSide, 1.0), block.height});
        // Each block is marked for layout so that RowView and NoteView re-measure their text at
        // the new width.
        block.view->setNeedsLayout();
        y += block.height + kGap;
    }
    scroll_->setContentSize({width, y});
}

// Rows are matched by the main button's identifier. The result is null when no row shows that id,
// for example before the view has loaded.
std::shared_ptr<RemoteHostsButton> RemoteHostsViewController::rowButton(const std::string& id,
                                                                        bool manage) const {
    for (const auto& block : blocks_) {
        auto row = std::dynamic_pointer_cast<RowView>(block.view);
        if (row && row->main->identifier == id) return manage ? row->manage : row->main;
    }
    return nullptr;
}

// Returns the first block that is a ui::Button, which is the disconnect block, or null when the
// content has none.
std::shared_ptr<ui::Button> RemoteHostsViewController::disconnectButton() const {
    for (const auto& block : blocks_) {
        if (auto button = std::dynamic_pointer_cast<ui::Button>(block.view)) return button;
    }
    return nullptr;
}

// Looks in the profiles from the last refresh, not in the views, so it works whether or not the
// view is loaded.
std::optional<RemoteHostProfile> RemoteHostsViewController::row(const std::string& id) const {
    for (const auto& profile : rows_) {
        if (profile.id == id) return profile;
    }
    return std::nullopt;
}

std::shared_ptr<ui::ViewController> RemoteHostsViewController::presenter() {
    if (auto navigation = container_.lock()) return navigation;
    return shared_from_this();
}

// When embedded, this dismisses the whole navigation controller; otherwise it dismisses the list
// alone.
void RemoteHostsViewController::close() {
    presenter()->dismiss(true);
}

// The refresh button reloads only the account marks. The list content follows through the labels'
// change callback, which calls refresh.
void RemoteHostsViewController::reloadHosts() {
    reloadAccountLabels();
}

}  // namespace slate
