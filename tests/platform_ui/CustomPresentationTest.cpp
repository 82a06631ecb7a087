// Form sheets, custom presentations with their presentation controller and
// animators, the interface orientation, and the grouped table view.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/PresentationController.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {
namespace {

// A visible 400 × 300 window whose bare root controller the tests present from.
struct CustomShown {
    Window window{{400, 300}};
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    CustomShown() {
        window.setRootViewController(root);
        window.makeKeyAndVisible();
    }
};

// Puts the presented view inside a card 20 points in from every edge and
// records the calls it gets.
class CardPresentation final : public PresentationController {
public:
    using PresentationController::PresentationController;
    // Points into the owning CardDelegate's log; the delegate sets it right after creating the
    // controller.
    std::vector<std::string>* log = nullptr;
    // Stands between the container and the presented controller's view: presentedView hands out
    // the card, and the controller's own view is placed inside it.
    std::shared_ptr<View> card = std::make_shared<View>();

    std::shared_ptr<View> presentedView() const override { return card; }
    void presentationTransitionWillBegin() override {
        log->push_back("willBegin");
        card->addSubview(presentedViewController()->view());
    }
    void presentationTransitionDidEnd(bool completed) override {
        log->push_back(completed ? "didEnd" : "didEnd(cancelled)");
    }
    void dismissalTransitionDidEnd(bool) override { log->push_back("dismissed"); }
    // Card fills the container, and the presented view sits 20 in on each side: 400 × 300 gives
    // (20, 20, 360, 260), and 600 × 500 gives (20, 20, 560, 460).
    void containerViewWillLayoutSubviews() override {
        log->push_back("layout");
        card->setFrame(containerView()->bounds());
        presentedViewController()->view()->setFrame(containerView()->bounds().insetBy(20, 20));
    }
};

// Reports 0.2 seconds but completes at once inside animateTransition, so presenting and dismissing
// finish before present or dismiss returns.
class Fade final : public AnimatedTransitioning {
public:
    bool presenting = true;
    std::vector<std::string>* log = nullptr;
    double transitionDuration(const TransitionContext&) const override { return 0.2; }
    void animateTransition(TransitionContext& context) override {
        log->push_back(presenting ? "animateIn" : "animateOut");
        auto view = presenting ? context.toView() : context.fromView();
        if (presenting) {
            view->setFrame(context.containerView()->bounds());
            context.containerView()->addSubview(view);
        } else {
            view->removeFromSuperview();
        }
        // A cancelled transition completes as not completed, which would log "didEnd(cancelled)".
        context.completeTransition(!context.transitionWasCancelled());
    }
};

// Owns the log that every controller and animator it makes writes into by pointer, so it must
// outlive them; with animate false it returns no animators.
class CardDelegate final : public TransitioningDelegate {
public:
    std::vector<std::string> log;
    bool animate = true;
    std::shared_ptr<PresentationController> presentationController(
        const std::shared_ptr<ViewController>& presented, const std::shared_ptr<ViewController>& presenting,
        const std::shared_ptr<ViewController>&) override {
        auto p = std::make_shared<CardPresentation>(presented, presenting);
        p->log = &log;
        return p;
    }
    std::shared_ptr<AnimatedTransitioning> animationControllerForPresented(
        const std::shared_ptr<ViewController>&, const std::shared_ptr<ViewController>&,
        const std::shared_ptr<ViewController>&) override {
        if (!animate) return nullptr;
        auto fade = std::make_shared<Fade>();
        fade->log = &log;
        return fade;
    }
    std::shared_ptr<AnimatedTransitioning> animationControllerForDismissed(
        const std::shared_ptr<ViewController>&) override {
        if (!animate) return nullptr;
        auto fade = std::make_shared<Fade>();
        fade->presenting = false;
        fade->log = &log;
        return fade;
    }
};

TEST(CustomPresentation, TheDelegatesControllerPlacesTheViewAndFollowsTheWindow) {
    CustomShown s;
    auto delegate = std::make_shared<CardDelegate>();
    auto shown = std::make_shared<ViewController>();
    shown->modalPresentationStyle = ModalPresentationStyle::custom;
    shown->transitioningDelegate = delegate;
    auto button = std::make_shared<Button>();
    shown->view()->addSubview(button);
    button->setFrame({0, 0, 50, 50});

    ASSERT_TRUE(s.root->present(shown, true));
    auto presentation = std::dynamic_pointer_cast<CardPresentation>(shown->presentationController());
    ASSERT_NE(presentation, nullptr);
    s.window.layoutIfNeeded();
    // layout comes only with layoutIfNeeded, after the transition has already ended.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"willBegin", "animateIn", "didEnd", "layout"}));
    // The window draws and hit-tests the container, which holds the card.
    ASSERT_EQ(s.window.layers().size(), 2u);
    EXPECT_EQ(s.window.layers().back(), presentation->containerView());
    EXPECT_EQ(shown->view()->frame(), Rect(20, 20, 360, 260));
    // (30, 30) is (10, 10) inside the presented view at (20, 20), so it lands on the 50 × 50
    // button at its origin.
    EXPECT_EQ(s.window.hitTest({30, 30}), button.get());
    EXPECT_EQ(shown->view()->window(), &s.window);

    // A new window size reaches the container, which lays out again.
    s.window.setSize({600, 500});
    s.window.layoutIfNeeded();
    EXPECT_EQ(shown->view()->frame(), Rect(20, 20, 560, 460));

    delegate->log.clear();
    const auto container = presentation->containerView();
    s.root->dismiss(true);
    // Dismissing logs only animateOut and dismissed; after it the controller, container, superview
    // and extra layer are all gone.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"animateOut", "dismissed"}));
    EXPECT_EQ(shown->presentationController(), nullptr);
    EXPECT_EQ(presentation->containerView(), nullptr);
    EXPECT_EQ(container->window(), nullptr);
    EXPECT_EQ(shown->view()->superview(), nullptr);
    EXPECT_EQ(s.window.layers().size(), 1u);

    // Presented again without animators: the base placement, then the
    // controller's own layout.
    delegate->animate = false;
    delegate->log.clear();
    ASSERT_TRUE(s.root->present(shown, false));
    s.window.layoutIfNeeded();
    // No animators were given, so there is no animateIn between willBegin and didEnd.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"willBegin", "didEnd", "layout"}));
    EXPECT_EQ(shown->view()->frame(), Rect(20, 20, 560, 460));
}

TEST(CustomPresentation, WithoutADelegateTheViewFillsTheWindow) {
    CustomShown s;
    auto shown = std::make_shared<ViewController>();
    shown->modalPresentationStyle = ModalPresentationStyle::custom;
    ASSERT_TRUE(s.root->present(shown, false));
    ASSERT_NE(shown->presentationController(), nullptr);
    // No delegate still yields a presentation controller; the view fills the whole 400 × 300
    // window and takes a touch at (5, 5) itself.
    EXPECT_EQ(shown->view()->frame(), Rect(0, 0, 400, 300));
    EXPECT_EQ(s.window.hitTest({5, 5}), shown->view().get());
    s.root->dismiss(false);
    EXPECT_EQ(shown->presentationController(), nullptr);
}

TEST(FormSheet, IsACentredCardOfThePreferredSizeInsideTheWindow) {
    struct Case {
        Size preferred;
        Size window;
        Rect frame;
    };
    // Centred: (400 − 300) / 2 = 50 on both axes. With no preference, 540 × 620 in 1024 × 768
    // gives x = 242, y = 74. A sheet bigger than the window shrinks to leave 12 on each side: 376
    // × 276.
    const Case cases[] = {
        {{300, 200}, {400, 300}, {50, 50, 300, 200}},
        {{0, 0}, {1024, 768}, {242, 74, 540, 620}},  // no preference: 540 × 620
        {{490, 600}, {400, 300}, {12, 12, 376, 276}},
    };
    for (const auto& c : cases) {
        Window window(c.window);
        auto root = std::make_shared<ViewController>();
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        auto sheet = std::make_shared<ViewController>();
        sheet->modalPresentationStyle = ModalPresentationStyle::formSheet;
        sheet->setPreferredContentSize(c.preferred);
        ASSERT_TRUE(root->present(sheet, true));
        EXPECT_EQ(sheet->view()->frame(), c.frame);
        // Outside the card nothing takes the touch, not even the root.
        EXPECT_EQ(window.hitTest({1, 1}), nullptr);
    }
    Window window({400, 300});
    auto root = std::make_shared<ViewController>();
    window.setRootViewController(root);
    window.makeKeyAndVisible();
    auto sheet = std::make_shared<ViewController>();
    sheet->modalPresentationStyle = ModalPresentationStyle::formSheet;
    sheet->setPreferredContentSize({300, 200});
    ASSERT_TRUE(root->present(sheet, true));
    // No layoutIfNeeded call follows, so the resize alone recentres the sheet: (800 − 300) / 2 =
    // 250 and (600 − 200) / 2 = 200.
    window.setSize({800, 600});
    EXPECT_EQ(sheet->view()->frame(), Rect(250, 200, 300, 200));
}

TEST(InterfaceOrientation, FollowsTheShapeUntilSetAndLaysOutOnAChange) {
    Window wide({1024, 768});
    // Before any orientation is set, a wider-than-tall window reports landscapeRight and a taller
    // one reports portrait.
    EXPECT_EQ(wide.interfaceOrientation(), InterfaceOrientation::landscapeRight);
    Window tall({768, 1024});
    EXPECT_EQ(tall.interfaceOrientation(), InterfaceOrientation::portrait);

    struct Counting final : View {
        int passes = 0;
        // Counts layout passes so the test can tell that another one ran.
        void layoutSubviews() override { ++passes; }
    };
    auto root = std::make_shared<ViewController>();
    auto view = std::make_shared<Counting>();
    root->view()->addSubview(view);
    wide.setRootViewController(root);
    wide.makeKeyAndVisible();
    wide.layoutIfNeeded();
    const int before = view->passes;
    wide.setInterfaceOrientation(InterfaceOrientation::portraitUpsideDown);
    EXPECT_EQ(wide.interfaceOrientation(), InterfaceOrientation::portraitUpsideDown);
    // Marks the view explicitly, so the test checks that a layout pass still runs after the
    // orientation is set.
    view->setNeedsLayout();
    wide.layoutIfNeeded();
    EXPECT_GT(view->passes, before);
}

// Two sections of rows, with label headers; remembers the picked rows.
class Rows final : public TableViewDataSource, public TableViewDelegate {
public:
    std::vector<std::vector<std::string>> sections;
    std::vector<IndexPath> picked;
    std::size_t numberOfSections(TableView&) override { return sections.size(); }
    // sections[section] is unchecked, so the table must ask only for sections below
    // numberOfSections.
    std::size_t numberOfRows(TableView&, std::size_t section) override { return sections[section].size(); }
    std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath path) override {
        auto cell = std::make_shared<TableViewCell>();
        cell->textLabel()->setText(sections[path.section][path.row]);
        // Zero lines lets the label wrap, which the long-text row-height check relies on.
        cell->textLabel()->setNumberOfLines(0);
        return cell;
    }
    std::shared_ptr<View> headerView(TableView&, std::size_t section) override {
        auto label = std::make_shared<Label>();
        label->setText("Section " + std::to_string(section));
        return label;
    }
    void didSelectRow(TableView& table, IndexPath path) override {
        picked.push_back(path);
        // Deselects at once, which is why selectedRow is empty right after a tap.
        table.deselectRow(path, true);
    }
};

struct TableRig {
    CustomShown s;
    std::shared_ptr<Rows> rows = std::make_shared<Rows>();
    std::shared_ptr<TableView> table = std::make_shared<TableView>(TableView::Style::grouped);
    // Sections {one, two} and {three} in a grouped table filling the 400 × 300 root view;
    // reloadData and then layoutIfNeeded run before any frame is read.
    TableRig() {
        rows->sections = {{"one", "two"}, {"three"}};
        table->dataSource = rows;
        table->delegate = rows;
        s.root->view()->addSubview(table);
        table->setFrame({0, 0, 400, 300});
        table->reloadData();
        s.window.layoutIfNeeded();
    }
    // Touches sharing an id are one finger, so began, moved and ended must reuse it.
    void touch(std::uint64_t id, TouchPhase phase, Point at) {
        Touch t;
        t.id = id;
        t.phase = phase;
        t.location = at;
        s.window.sendTouch(t);
    }
};

TEST(GroupedTable, LaysOutSectionsWithHeadersAndRowsOfTheirTextsHeight) {
    TableRig r;
    ASSERT_EQ(r.table->numberOfSections(), 2u);
    EXPECT_EQ(r.table->numberOfRows(0), 2u);
    EXPECT_EQ(r.table->numberOfRows(1), 1u);
    const Rect first = r.table->cellForRow({0, 0})->frame();
    const Rect second = r.table->cellForRow({0, 1})->frame();
    const Rect third = r.table->cellForRow({1, 0})->frame();
    // Inset from the sides, a hairline between rows, space and a header
    // between sections, and every row at least 44 high.
    EXPECT_EQ(first.x, 16);
    // 400 minus 16 on each side leaves 368.
    EXPECT_EQ(first.width, 368);
    EXPECT_GE(first.height, 44);
    // One point between rows of a section.
    EXPECT_EQ(second.y, first.maxY() + 1);
    const Rect header = r.table->headerView(1)->frame();
    EXPECT_GT(header.y, second.maxY());
    EXPECT_GE(third.y, header.maxY());

    // A long text wraps into a taller row.
    r.rows->sections[1][0] = std::string(400, 'x');
    r.table->reloadData();
    r.s.window.layoutIfNeeded();
    // 400 characters wrap to more than two minimum rows, and the content grows past the 300-high
    // frame.
    EXPECT_GT(r.table->cellForRow({1, 0})->frame().height, 2 * 44.0);
    EXPECT_GT(r.table->contentSize().height, 300);
}

TEST(GroupedTable, ATapPicksTheRowAndADragScrollsInstead) {
    TableRig r;
    const Rect second = r.table->cellForRow({0, 1})->frame();
    r.touch(1, TouchPhase::began, second.center());
    // Ending 3 points from where it began still counts as a tap.
    r.touch(1, TouchPhase::ended, {second.midX() + 3, second.midY()});
    ASSERT_EQ(r.rows->picked.size(), 1u);
    EXPECT_EQ(r.rows->picked[0], (IndexPath{0, 1}));
    EXPECT_FALSE(r.table->selectedRow());  // the delegate deselected it

    r.touch(2, TouchPhase::began, second.center());
    // Moving 40 points makes this a scroll, so ending it picks nothing; the cancelled touch after
    // it picks nothing either.
    r.touch(2, TouchPhase::moved, {second.midX(), second.midY() - 40});
    r.touch(2, TouchPhase::ended, {second.midX(), second.midY() - 40});
    r.touch(3, TouchPhase::began, second.center());
    r.touch(3, TouchPhase::cancelled, second.center());
    EXPECT_EQ(r.rows->picked.size(), 1u);

    // Outside every row nothing is picked.
    r.touch(4, TouchPhase::began, {200, 295});
    r.touch(4, TouchPhase::ended, {200, 295});
    EXPECT_EQ(r.rows->picked.size(), 1u);
}

TEST(GroupedTable, InATurnedViewTheContentFollowsTheFinger) {
    TableRig r;
    r.rows->sections = {std::vector<std::string>(12, "row")};
    r.table->reloadData();
    // A quarter turn: the table's downward axis runs to the window's left.
    r.table->setTransform({0, 1, -1, 0, 0, 0});
    // A 300 × 400 table centred at (200, 150), once turned, covers the 400 × 300 window; 12 rows
    // overflow it, so it can scroll.
    r.table->setBoundsSize({300, 400});
    r.table->setCenter({200, 150});
    r.s.window.layoutIfNeeded();
    ASSERT_GT(r.table->maximumContentOffset().y, 0);
    // Dragging the finger to the window's right pulls the content up the
    // table: the offset grows by the distance moved.
    r.touch(1, TouchPhase::began, {150, 150});
    // 40 points right in the window is 40 up the turned table, so the y offset grows by exactly 40
    // and x stays 0; a move that long is a drag, so no row is picked.
    r.touch(1, TouchPhase::moved, {190, 150});
    r.touch(1, TouchPhase::ended, {190, 150});
    EXPECT_DOUBLE_EQ(r.table->contentOffset().y, 40);
    EXPECT_DOUBLE_EQ(r.table->contentOffset().x, 0);
    EXPECT_TRUE(r.rows->picked.empty());
}

}  // namespace
}  // namespace slate::ui
