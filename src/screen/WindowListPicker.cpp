/*
 * Shows the windows offered for moving, one table section per application, and reports the user's
 * choice through onSelect, onCancel or onRefresh. The constructor groups the items. viewDidLoad
 * builds the title, the status line, two buttons and the table, with the picker itself as the
 * table's data source and delegate, and viewDidLayoutSubviews stacks these from top to bottom.
 * expire marks the list stale: rows turn grey, taps are ignored and the status line changes.
 */
#include "screen/WindowListPicker.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/Unicode.h"
#include "platform/ui/CairoPainter.h"

namespace slate {

namespace {

const ui::Color kAccent = ui::Color::rgb(0.51, 0.73, 1.0);
const ui::Font kHeadline = ui::Font::system(17, ui::FontWeight::semibold);
const ui::Font kBody = ui::Font::system(17);
constexpr double kMargin = 20;
constexpr double kSpacing = 12;
constexpr double kButtonGap = 16;
constexpr double kButtonHeight = 44;

// Empty once white space and line breaks (the Unicode set) are trimmed.
bool isBlank(std::string_view text) {
    return unicode::trimmed(text).empty();
}

}  // namespace

// The picker is made through a shared_ptr because viewDidLoad hands the table shared references to
// the picker itself.
std::shared_ptr<WindowListPicker> WindowListPicker::create(std::vector<Item> items, std::string direction) {
    return std::make_shared<WindowListPicker>(std::move(items), std::move(direction));
}

WindowListPicker::WindowListPicker(std::vector<Item> items, std::string direction)
    : direction_(std::move(direction)) {
    // One group per application in order of first appearance.
    for (auto& item : items) {
        // Each item searches the groups made so far, so items with the same app string join one
        // group in their original order. Apps A, B, A give group A with two windows, then group B.
        auto group =
            std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.app == item.app; });
        if (group == groups_.end()) {
            groups_.push_back({item.app, {}});
            // An iterator is taken afresh after push_back, since the append can reallocate the
            // vector.
            group = groups_.end() - 1;
        }
        group->items.push_back(std::move(item));
    }
    modalPresentationStyle = ui::ModalPresentationStyle::overFullScreen;
}

std::size_t WindowListPicker::itemCount() const {
    std::size_t count = 0;
    for (const auto& group : groups_) count += group.items.size();
    return count;
}

const WindowListPicker::Item* WindowListPicker::item(ui::IndexPath path) const {
    // An out-of-range section or row gives null rather than failing, and every caller below checks
    // for it.
    if (path.section >= groups_.size() || path.row >= groups_[path.section].items.size()) return nullptr;
    return &groups_[path.section].items[path.row];
}

std::string WindowListPicker::titleText() const {
    // Any direction other than "in" reads as the outgoing one.
    return std::string(direction_ == "in" ? "移入副屏" : "移出到主屏") + " · " +
           std::to_string(groups_.size()) + " 个应用 · " + std::to_string(itemCount()) + " 个窗口";
}

std::string WindowListPicker::headerText(std::size_t section) const {
    if (section >= groups_.size()) return {};
    const auto& group = groups_[section];
    // An empty app string gets a placeholder name in the header.
    return (group.app.empty() ? std::string("未知应用") : group.app) + " · " +
           std::to_string(group.items.size()) + " 个窗口";
}

std::string WindowListPicker::rowText(ui::IndexPath path) const {
    const Item* window = item(path);
    if (!window) return {};
    // Rows are numbered from 1 within their section, and a title of only white space shows the
    // untitled text.
    return std::to_string(path.row + 1) + ". " +
           (isBlank(window->title) ? std::string("无标题窗口") : window->title);
}

std::string WindowListPicker::rowAccessibilityLabel(ui::IndexPath path) const {
    const Item* window = item(path);
    if (!window) return {};
    // The spoken label joins the app, the row number from 1, the title and the direction into one
    // sentence.
    return window->app + "，窗口" + std::to_string(path.row + 1) + "，" +
           (window->title.empty() ? std::string("无标题窗口") : window->title) + "，" +
           (direction_ == "in" ? "移入副屏" : "移出到主屏");
}

void WindowListPicker::viewDidLoad() {
    ViewController::viewDidLoad();
    auto& root = view();
    root->setBackgroundColor(ui::Color::white(0.08));

    title_ = std::make_shared<ui::Label>();
    title_->setFont(kHeadline);
    title_->setTextColor(ui::Color::white(1));
    title_->setNumberOfLines(0);
    title_->setText(titleText());
    root->addSubview(title_);

    status_ = std::make_shared<ui::Label>();
    status_->setFont(kBody);
    status_->setTextColor(ui::Color::lightGray());
    status_->setNumberOfLines(0);
    // The flag is read here as well because expire can run before the view exists, when it only
    // sets expired_.
    if (expired_) {
        status_->setText("列表已过期，请刷新后选择窗口。");
    } else if (itemCount() > 0) {
        status_->setText("请选择窗口；列表 30 秒后过期。");
    } else {
        status_->setText(direction_ == "in" ? "主屏暂无可移入的窗口，请在电脑打开窗口后刷新。"
                                            : "副屏暂无可移出的窗口。");
    }
    root->addSubview(status_);

    // The button actions capture a weak reference, so the buttons, which the picker's view holds,
    // do not keep the picker alive.
    std::weak_ptr<WindowListPicker> weak = weakSelf(this);
    cancel_ = std::make_shared<ui::Button>();
    cancel_->setTitle("取消");
    refresh_ = std::make_shared<ui::Button>();
    refresh_->setTitle("刷新列表");
    for (auto* button : {cancel_.get(), refresh_.get()}) {
        button->setTitleFont(kBody);
        button->setTitleColor(kAccent);
        button->setBackgroundColor(ui::Color::white(1, 0.08));
        button->setCornerRadius(10);
    }
    cancel_->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->cancelTapped();
    });
    refresh_->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->refreshTapped();
    });
    root->addSubview(cancel_);
    root->addSubview(refresh_);

    table_ = std::make_shared<ui::TableView>(ui::TableView::Style::grouped);
    table_->setBackgroundColor(ui::Color::white(0.08));
    table_->estimatedRowHeight = 72;
    table_->estimatedSectionHeaderHeight = 48;
    table_->separatorColor = ui::Color::white(0.25);
    // These aliasing shared_ptrs share ownership with the picker while pointing at its data-source
    // and delegate bases.
    auto self = weak.lock();
    table_->dataSource =
        std::shared_ptr<ui::TableViewDataSource>(self, static_cast<ui::TableViewDataSource*>(this));
    table_->delegate =
        std::shared_ptr<ui::TableViewDelegate>(self, static_cast<ui::TableViewDelegate*>(this));
    root->addSubview(table_);
    table_->reloadData();
}

void WindowListPicker::viewDidLayoutSubviews() {
    const ui::Rect b = view()->bounds();
    const ui::EdgeInsets safe = view()->safeAreaInsets();
    const double left = safe.left + kMargin;
    // Widths floor at 1 so that tiny or empty bounds never produce negative frames.
    const double width = std::max(b.width - safe.left - safe.right - 2 * kMargin, 1.0);
    double y = safe.top + kMargin;
    // Labels wrap, so their heights are measured for the available width and rounded up to whole
    // points.
    const double titleHeight = std::ceil(ui::measureText(title_->text(), title_->font(), width).height);
    title_->setFrame({left, y, width, titleHeight});
    y += titleHeight + kSpacing;
    const double statusHeight = std::ceil(ui::measureText(status_->text(), status_->font(), width).height);
    status_->setFrame({left, y, width, statusHeight});
    y += statusHeight + kSpacing;
    // The two buttons split the width left after the gap equally; with a 335-point width each is
    // 159.5 points.
    const double buttonWidth = std::max((width - kButtonGap) / 2, 1.0);
    cancel_->setFrame({left, y, buttonWidth, kButtonHeight});
    refresh_->setFrame({left + buttonWidth + kButtonGap, y, buttonWidth, kButtonHeight});
    y += kButtonHeight + kMargin;
    const double tableLeft = safe.left;
    // The table spans the full safe width without margins and takes the rest of the height below
    // the buttons.
    table_->setFrame({tableLeft, y, std::max(b.width - safe.left - safe.right, 1.0),
                      std::max(b.height - safe.bottom - y, 1.0)});
}

std::size_t WindowListPicker::numberOfRows(ui::TableView&, std::size_t section) {
    return section < groups_.size() ? groups_[section].items.size() : 0;
}

std::shared_ptr<ui::TableViewCell> WindowListPicker::cellForRow(ui::TableView&, ui::IndexPath path) {
    // A new cell is made for every row. Its look depends on expired_, which is why expire reloads
    // the table.
    auto cell = std::make_shared<ui::TableViewCell>();
    cell->setBackgroundColor(ui::Color::white(0.15));
    cell->textLabel()->setText(rowText(path));
    cell->textLabel()->setFont(kBody);
    cell->textLabel()->setNumberOfLines(0);
    cell->textLabel()->setTextColor(expired_ ? ui::Color::gray() : ui::Color::white(1));
    auto arrow = std::make_shared<ui::Label>();
    arrow->setText(direction_ == "in" ? "↘" : "↗");
    arrow->setFont(ui::Font::system(24));
    arrow->setTextColor(expired_ ? ui::Color::gray() : kAccent);
    cell->setAccessoryView(arrow);
    cell->setAccessibilityLabel(rowAccessibilityLabel(path));
    cell->setShowsSelection(!expired_);
    return cell;
}

std::shared_ptr<ui::View> WindowListPicker::headerView(ui::TableView&, std::size_t section) {
    auto label = std::make_shared<ui::Label>();
    label->setText(headerText(section));
    label->setFont(kHeadline);
    label->setNumberOfLines(0);
    label->setTextColor(kAccent);
    return label;
}

void WindowListPicker::didSelectRow(ui::TableView& table, ui::IndexPath path) {
    // The row is deselected first, so the highlight clears even when the tap is ignored.
    table.deselectRow(path, true);
    if (expired_) return;
    // A stale list sends nothing; only a valid row, with a handler set, reports its window id.
    if (const Item* window = item(path); window && onSelect) onSelect(window->id);
}

void WindowListPicker::expire() {
    expired_ = true;
    // Before the view loads, only the flag is set, and viewDidLoad reads it later.
    if (!isViewLoaded()) return;
    status_->setText("列表已过期，请刷新后选择窗口。");
    table_->reloadData();
    // The new status text may wrap differently, so layout runs again to measure its height afresh.
    view()->setNeedsLayout();
}

void WindowListPicker::cancelTapped() {
    if (onCancel) onCancel();
}

void WindowListPicker::refreshTapped() {
    if (onRefresh) onRefresh();
}

}  // namespace slate
