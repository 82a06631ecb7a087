// Real SDL windows on a virtual X display (Xvfb). The screen demo runs as a
// program and its screenshots are checked: the waiting view's Chinese title
// is drawn with real glyphs (compared against the same screen drawn with a
// font set that has no Chinese, where the characters come out as boxes),
// and the video beneath the views lands where the sizing mode puts it. In
// this process, SDL's input and window events become the model's events,
// and new pictures are presented over the kept views, which are drawn again
// when they change.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SdlSoftwareOutput.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/SdlWindowBackend.h"
#include "platform/ui/TouchGestures.h"
#include "platform/ui/ViewController.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A child process with its standard output on a pipe.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv,
          int keepFd = -1) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!extraEnv.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
        }
        for (auto& [key, value] : extraEnv) env.push_back(key + "=" + value);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        (void)keepFd;  // inherited as it is: made without close-on-exec
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            // A child that does not end on SIGTERM within 5 s (a hung window
            // program) is killed, so the test fails instead of hanging.
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (output_ >= 0) ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads the output until the child exits or `seconds` pass; the exit
    // status, or none on a timeout (the child is then killed).
    std::optional<int> wait(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char buffer[4096];
        for (;;) {
            pollfd p{output_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (::poll(&p, 1, int(std::min<long long>(left.count(), 200))) > 0) {
                const ssize_t n = ::read(output_, buffer, sizeof buffer);
                if (n > 0) {
                    text_.append(buffer, std::size_t(n));
                    continue;
                }
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (true) {  // what is left in the pipe
                    const ssize_t n = ::read(output_, buffer, sizeof buffer);
                    if (n <= 0) break;
                    text_.append(buffer, std::size_t(n));
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return std::nullopt;
    }

    const std::string& output() const { return text_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool exited_ = false;
    std::string text_;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Rect> rectLine(const std::string& output, const std::string& name) {
    const auto at = output.find(name + "=");
    if (at == std::string::npos) return std::nullopt;
    Rect r;
    if (std::sscanf(output.c_str() + at + name.size() + 1, "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) !=
        4) {
        return std::nullopt;
    }
    return r;
}

std::optional<int> numberLine(const std::string& output, const std::string& name) {
    const auto at = output.find(name + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(output.c_str() + at + name.size() + 1);
}

// A screenshot's pixels as 0xRRGGBB.
class Picture {
public:
    explicit Picture(const fs::path& file) : surface_(cairo_image_surface_create_from_png(file.c_str())) {}
    ~Picture() { cairo_surface_destroy(surface_); }
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    std::uint32_t at(int x, int y) const {
        const auto* row = cairo_image_surface_get_data(surface_) +
                          std::size_t(y) * cairo_image_surface_get_stride(surface_);
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
    }
    static int luminance(std::uint32_t rgb) {
        return int(((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF)) / 3;
    }

private:
    cairo_surface_t* surface_;
};

// A window model of 320 x 200 points on a virtual main queue, its root
// screen shown: what the tests that open a real SDL window draw.
struct WindowModel {
    slate::test::VirtualTime time{"main"};
    slate::ui::Runtime runtime{
        std::shared_ptr<slate::DispatchQueue>(std::shared_ptr<slate::DispatchQueue>(), &time.queue)};
    slate::ui::Window window{{320, 200}};
    std::shared_ptr<slate::ui::ViewController> controller = std::make_shared<slate::ui::ViewController>();

    WindowModel() {
        window.setRootViewController(controller);
        window.makeKeyAndVisible();
    }
};

class WindowDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto xvfb = findProgram("Xvfb");
        if (!xvfb) {
            skipReason_ = "Xvfb is not installed (scripts/setup installs it)";
            return;
        }
        int display[2];
        if (::pipe(display) != 0) {
            skipReason_ = "no pipe for Xvfb's display number";
            return;
        }
        ::fcntl(display[0], F_SETFD, FD_CLOEXEC);
        // -noreset: by default the server resets when its last client leaves,
        // and a demo that connects during that reset can wait forever for
        // the server's greeting.
        server_ = new Child({xvfb->string(), "-displayfd", std::to_string(display[1]), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                            {}, display[1]);
        ::close(display[1]);
        std::string number;
        pollfd p{display[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (server_->started() && std::chrono::steady_clock::now() < deadline &&
               number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 200) > 0) {
                char c[16];
                const ssize_t n = ::read(display[0], c, sizeof c);
                if (n <= 0) break;
                number.append(c, std::size_t(n));
            }
        }
        ::close(display[0]);
        if (number.find('\n') == std::string::npos) {
            skipReason_ = "Xvfb could not start a display";
            delete server_;
            server_ = nullptr;
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    static void TearDownTestSuite() {
        delete server_;  // ends the Xvfb this suite started
        server_ = nullptr;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    }

    struct Run {
        std::optional<int> status;
        std::string output;
    };

    // Runs the demo on the suite's display; `env` adds variables.
    Run demo(const fs::path& shot, std::vector<std::string> extraArgs,
             std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args{std::string(SLATE_BINARY_DIR) + "/tests/ui_screen_demo", "--screenshot",
                                      shot.string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        env["DISPLAY"] = display_;
        env["SDL_VIDEODRIVER"] = "x11";
        // Leaks inside the X and font libraries are not this program's.
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        Child child(args, env);
        if (!child.started()) return {};
        auto status = child.wait(60);
        return {status, child.output()};
    }

    // This process's SDL windows on the suite's display, drawn by SDL's
    // software renderer on X11's own framebuffer: no GL driver is loaded
    // into the test process (one unloaded at the end would leave
    // allocations the leak checker cannot attribute), and the views'
    // texture takes the path for renderers without custom blending
    // (straight alpha).
    static void useSoftwareRendererOnTheDisplay() {
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        ::setenv("SDL_RENDER_DRIVER", "software", 1);
        ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    }

    // Starts `backend` and ticks the virtual clock until it presented its
    // first frame. The X server maps the window in its own time; the ticks
    // run on the virtual clock, the wait is for the server.
    static bool startUntilFirstFrame(slate::ui::SdlWindowBackend& backend, slate::test::VirtualTime& time) {
        backend.start();
        for (int i = 0; i < 300 && backend.framesPresented() == 0; ++i) {
            time.advance(1.0 / 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return backend.framesPresented() > 0;
    }

    slate::test::TempDir dir_;
    static inline Child* server_ = nullptr;  // the Xvfb started here
    static inline std::string display_;
    static inline std::string skipReason_;
};

TEST_F(WindowDemo, TheWaitingTitleIsDrawnInChineseNotAsBoxes) {
    const auto shot = dir_ / "chinese.png";
    const Run run = demo(shot, {});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(numberLine(run.output, "unknown-glyphs"), 0) << "a Chinese font is needed (fonts-wqy-microhei)";
    const auto title = rectLine(run.output, "title");
    ASSERT_TRUE(title) << run.output;

    // The same screen with only a Latin font: every Chinese character is a
    // box with its code in it.
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    if (!fs::exists(dejavu)) GTEST_SKIP() << "no DejaVu fonts for the comparison drawing";
    const auto config = dir_ / "latin-only.conf";
    std::ofstream(config)
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>"
        << dejavu.string() << "</dir><cachedir>" << (dir_ / "fc-cache").string()
        << "</cachedir></fontconfig>\n";
    const auto boxesShot = dir_ / "boxes.png";
    const Run boxes = demo(boxesShot, {}, {{"FONTCONFIG_FILE", config.string()}});
    ASSERT_EQ(boxes.status, 0) << boxes.output;
    EXPECT_GT(numberLine(boxes.output, "unknown-glyphs").value_or(0), 0) << "the comparison must draw boxes";

    Picture chinese(shot);
    Picture boxed(boxesShot);
    ASSERT_TRUE(chinese.ok());
    ASSERT_TRUE(boxed.ok());
    ASSERT_EQ(chinese.width(), 1024);
    ASSERT_EQ(chinese.height(), 768);

    // The waiting view's own background shows, so the views were composed.
    EXPECT_NEAR(Picture::luminance(chinese.at(5, 5)), (11 + 16 + 24) / 3, 3);

    int ink = 0;
    int differing = 0;
    for (int y = title->y; y < title->y + title->height; ++y) {
        for (int x = title->x; x < title->x + title->width; ++x) {
            const bool inked = Picture::luminance(chinese.at(x, y)) > 90;
            ink += inked;
            if (inked != (Picture::luminance(boxed.at(x, y)) > 90)) ++differing;
        }
    }
    // Nine characters at 15 points leave hundreds of lit pixels, and real
    // glyphs light other pixels than boxes do.
    EXPECT_GT(ink, 300);
    EXPECT_GT(differing, ink / 4);
}

TEST_F(WindowDemo, TheVideoLiesBeneathTheViewsWhereTheSizingModePutsIt) {
    struct Case {
        const char* sizing;
        bool barsAtTop;  // picture above y = 96 (the fit picture starts there)
    };
    for (const Case& c : {Case{"fit", false}, Case{"stretch", true}, Case{"fill", true}}) {
        SCOPED_TRACE(c.sizing);
        const auto shot = dir_ / (std::string(c.sizing) + ".png");
        const Run run = demo(shot, {"--video", "1920x1080", "--sizing", c.sizing});
        ASSERT_EQ(run.status, 0) << run.output;
        // Xvfb's OpenGL is drawn on the processor, where SDL's software
        // renderer costs less.
        EXPECT_NE(run.output.find("renderer=software\n"), std::string::npos) << run.output;
        Picture picture(shot);
        ASSERT_TRUE(picture.ok());
        // The middle bar (x = 512 of 1024) is green in every mode.
        EXPECT_EQ(picture.at(512, 384), 0x00C000u);
        if (c.barsAtTop) {
            EXPECT_EQ(picture.at(512, 40), 0x00C000u);
        } else {
            EXPECT_EQ(picture.at(512, 40), 0x000000u);
            EXPECT_EQ(picture.at(512, 95), 0x000000u);
            EXPECT_EQ(picture.at(512, 97), 0x00C000u);
            EXPECT_EQ(picture.at(512, 700), 0x000000u);
        }
    }
}

// Takes typed text while it is the first responder.
class TextSink final : public slate::ui::View {
public:
    std::vector<std::string> got;
    bool canBecomeFirstResponder() const override { return true; }
    bool handleText(const slate::ui::TextEvent& text) override {
        got.push_back(text.text);
        return true;
    }
};

TEST_F(WindowDemo, SdlInputAndWindowEventsBecomeTheModelsEvents) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    WindowModel model;
    auto& [time, runtime, window, controller] = model;
    auto button = std::make_shared<ui::Button>();
    button->setFrame({10, 10, 100, 50});
    controller->view()->addSubview(button);
    int pressed = 0;
    button->addAction(ui::ControlEvent::touchUpInside, [&] { ++pressed; });
    auto field = std::make_shared<TextSink>();
    controller->view()->addSubview(field);
    auto veil = std::make_shared<ui::View>(ui::Rect{200, 100, 50, 50});
    veil->setBackgroundColor(ui::Color::white(1, 0.5));
    controller->view()->addSubview(veil);

    std::vector<std::string> lifeCycle;
    std::vector<ui::Application::Subscription> observers;
    for (auto [event, name] : {std::pair{ui::ApplicationEvent::willResignActive, "resign"},
                               std::pair{ui::ApplicationEvent::didEnterBackground, "background"},
                               std::pair{ui::ApplicationEvent::willEnterForeground, "foreground"},
                               std::pair{ui::ApplicationEvent::didBecomeActive, "active"}}) {
        observers.push_back(
            runtime.application().observe(event, [&lifeCycle, name] { lifeCycle.push_back(name); }));
    }

    auto opened = ui::SdlWindowBackend::open(runtime, window, {"input test", 320, 200});
    ASSERT_TRUE(opened) << "the window did not open on " << display_;
    auto& backend = **opened;
    EXPECT_EQ(window.size(), (ui::Size{320, 200}));
    ASSERT_TRUE(startUntilFirstFrame(backend, time)) << "no frame was presented on " << display_;
    EXPECT_TRUE(runtime.application().isActive());
    lifeCycle.clear();

    const auto push = [&](SDL_Event event) {
        SDL_PushEvent(&event);
        time.advance(1.0 / 60);
    };
    const auto mouse = [](Uint32 type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        return e;
    };
    const auto window_event = [](SDL_WindowEventID id) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = id;
        return e;
    };

    // A click on the button is a pointer touch that presses it.
    push(mouse(SDL_MOUSEBUTTONDOWN, 50, 30));
    EXPECT_TRUE(button->isHighlighted());
    push(mouse(SDL_MOUSEBUTTONUP, 50, 30));
    EXPECT_EQ(pressed, 1);
    push(mouse(SDL_MOUSEBUTTONDOWN, 50, 30));
    push(mouse(SDL_MOUSEBUTTONUP, 200, 150));
    EXPECT_EQ(pressed, 1) << "released beside the button";

    // Typed text reaches the first responder only.
    SDL_Event typed{};
    typed.type = SDL_TEXTINPUT;
    std::snprintf(typed.text.text, sizeof typed.text.text, "%s", "你好");
    push(typed);
    EXPECT_TRUE(field->got.empty());
    ASSERT_TRUE(field->becomeFirstResponder());
    push(typed);
    EXPECT_EQ(field->got, (std::vector<std::string>{"你好"}));

    // Focus and minimising move the application through its states.
    push(window_event(SDL_WINDOWEVENT_FOCUS_LOST));
    push(window_event(SDL_WINDOWEVENT_MINIMIZED));
    push(window_event(SDL_WINDOWEVENT_RESTORED));
    push(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
    EXPECT_EQ(lifeCycle, (std::vector<std::string>{"resign", "background", "foreground", "active"}));

    // A press in progress when the window loses focus is cancelled, not
    // left down.
    push(mouse(SDL_MOUSEBUTTONDOWN, 50, 30));
    push(window_event(SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_FALSE(button->isHighlighted());
    push(mouse(SDL_MOUSEBUTTONUP, 50, 30));
    EXPECT_EQ(pressed, 1);

    // Composed through a renderer without custom blending: the views'
    // premultiplied pixels are blended as straight alpha.
    const auto shot = dir_ / "input.png";
    ASSERT_TRUE(backend.screenshot(shot));
    Picture picture(shot);
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture.at(5, 190), 0x000000u);
    EXPECT_NEAR(Picture::luminance(picture.at(225, 125)), 128, 3);
    backend.stop();
}

// A view with finger gestures that notes what they made of the input.
class GestureLog final : public slate::ui::View, public slate::ui::TouchGestures {
public:
    explicit GestureLog(slate::DispatchQueue& queue) : TouchGestures(*this, queue) {
        using slate::ui::GestureState;
        const auto name = [](GestureState s) {
            return s == GestureState::began ? "began" : s == GestureState::changed ? "changed" : "ended";
        };
        onTap = [this](slate::ui::Point) { log.push_back("tap"); };
        onLongPress = [this, name](GestureState s, slate::ui::Point) {
            log.push_back(std::string("long ") + name(s));
        };
        onPan = [this, name](GestureState s, slate::ui::Point, slate::ui::Point, int) {
            log.push_back(std::string("pan ") + name(s));
        };
        onScroll = [this](slate::ui::Point at, slate::ui::Point) {
            log.push_back("scroll at " + std::to_string(int(at.x)) + "," + std::to_string(int(at.y)));
        };
    }
    void touchesBegan(const std::vector<slate::ui::Touch>& t) override { gesturesTouchesBegan(t); }
    void touchesMoved(const std::vector<slate::ui::Touch>& t) override { gesturesTouchesMoved(t); }
    void touchesEnded(const std::vector<slate::ui::Touch>& t) override { gesturesTouchesEnded(t); }
    void touchesCancelled(const std::vector<slate::ui::Touch>& t) override { gesturesTouchesCancelled(t); }
    bool handlePointer(const slate::ui::PointerEvent& event) override { return gesturesHandlePointer(event); }

    std::vector<std::string> log;
};

// A busy window reads its input late, several events at once. A finger
// held 1.5 s, dragged and lifted, then a wheel notch over the gesture view
// while the pointer has since moved on to the right half: read together,
// they are still a long press (timed by SDL's stamps, not by when they
// were read) and a scroll where the pointer was when the wheel turned.
TEST_F(WindowDemo, InputReadLateKeepsTheTimeAndPlaceItHappenedAt) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    WindowModel model;
    auto& [time, runtime, window, controller] = model;
    auto gestures = std::make_shared<GestureLog>(time.queue);
    gestures->setFrame({0, 0, 160, 200});
    controller->view()->addSubview(gestures);

    ui::SdlWindowOptions options{"late input test", 320, 200};
    options.mouseAsFinger = true;
    auto opened = ui::SdlWindowBackend::open(runtime, window, options);
    ASSERT_TRUE(opened) << "the window did not open on " << display_;
    auto& backend = **opened;
    ASSERT_TRUE(startUntilFirstFrame(backend, time)) << "no frame was presented on " << display_;

    // The pointer rests on the right half, outside the gesture view.
    SDL_WarpMouseInWindow(SDL_RenderGetWindow(backend.renderer()), 250, 100);
    int x = 0;
    int y = 0;
    for (int i = 0; i < 300 && (x != 250 || y != 100); ++i) {
        time.advance(1.0 / 60);
        SDL_GetMouseState(&x, &y);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(x, 250) << "the pointer did not move";
    ASSERT_EQ(y, 100);

    // Queued as they were stamped, milliseconds before now; SDL keeps the
    // stamps of events added this way.
    const Uint32 now = Uint32(SDL_GetTicks64());
    const auto add = [](SDL_Event event, Uint32 stamp) {
        event.common.timestamp = stamp;
        ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_ADDEVENT, 0, 0), 1) << SDL_GetError();
    };
    const auto button = [](Uint32 type, int bx, int by) {
        SDL_Event e{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = bx;
        e.button.y = by;
        return e;
    };
    SDL_Event move{};
    move.type = SDL_MOUSEMOTION;
    move.motion.state = SDL_BUTTON_LMASK;
    move.motion.x = 100;
    move.motion.y = 100;
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1;
    wheel.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    wheel.wheel.mouseX = 60;
    wheel.wheel.mouseY = 150;
    add(button(SDL_MOUSEBUTTONDOWN, 40, 100), now - 1600);
    add(move, now - 400);
    add(button(SDL_MOUSEBUTTONUP, 100, 100), now - 300);
    add(wheel, now - 200);
    time.advance(1.0 / 60);
    EXPECT_EQ(gestures->log,
              (std::vector<std::string>{"long began", "long changed", "long ended", "scroll at 60,150"}));
    backend.stop();
}

// A name typed on the real keyboard into an alert's field, without a click
// first: the field has the focus and its old text selected, so the name
// replaces it; after End, control-A selects again and a letter replaces it.
TEST_F(WindowDemo, AnAlertsFieldTakesTypingAtOnceAndControlASelectsItsText) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    WindowModel model;
    auto& [time, runtime, window, controller] = model;
    auto opened = ui::SdlWindowBackend::open(runtime, window, {"field test", 320, 200});
    ASSERT_TRUE(opened) << "the window did not open on " << display_;
    auto& backend = **opened;
    ASSERT_TRUE(startUntilFirstFrame(backend, time)) << "no frame was presented on " << display_;

    auto alert = ui::AlertController::create("电脑名称", std::string("例如：家里的 Mac、办公室 Windows"));
    auto field = alert->addTextField();
    field->setText("Office PC");
    std::vector<std::string> saved;
    alert->addAction({"保存", ui::AlertActionStyle::normal, [&] { saved.push_back(field->text()); }});
    alert->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    ASSERT_TRUE(controller->present(alert, true));

    const auto push = [&](SDL_Event event) {
        SDL_PushEvent(&event);
        time.advance(1.0 / 60);
    };
    const auto text = [](const char* typed) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::snprintf(e.text.text, sizeof e.text.text, "%s", typed);
        return e;
    };
    const auto key = [](Uint32 type, SDL_Keycode code, Uint16 mod) {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.sym = code;
        e.key.keysym.mod = mod;
        return e;
    };
    push(text("书房"));
    EXPECT_EQ(field->text(), "书房");
    push(key(SDL_KEYDOWN, SDLK_END, KMOD_NONE));
    push(key(SDL_KEYUP, SDLK_END, KMOD_NONE));
    push(text(" Mac"));
    EXPECT_EQ(field->text(), "书房 Mac");
    push(key(SDL_KEYDOWN, SDLK_a, KMOD_LCTRL));
    push(key(SDL_KEYUP, SDLK_a, KMOD_LCTRL));
    push(text("x"));
    EXPECT_EQ(field->text(), "x");
    // The caret stands after the text while the field has the focus.
    EXPECT_FALSE(field->caret()->isHidden());
    ASSERT_TRUE(alert->choose("保存"));
    EXPECT_EQ(saved, (std::vector<std::string>{"x"}));
    backend.stop();
}

// A picture of one colour filling the place it is given; the test sets the
// colour of the next picture.
class SolidPictures final : public slate::ui::VideoUnderlay {
public:
    std::uint32_t colour = 0x0000FF;  // 0xRRGGBB
    bool drawVideo(SDL_Renderer* renderer, const SDL_Rect& destination) override {
        SDL_SetRenderDrawColor(renderer, Uint8(colour >> 16), Uint8(colour >> 8), Uint8(colour), 255);
        SDL_RenderFillRect(renderer, &destination);
        return true;
    }
};

// Fills the 30 x 30 points at its bottom right corner: green while the
// window's interface is turned to landscape, red in portrait.
class OrientationMark final : public slate::ui::View {
public:
    void draw(slate::ui::Painter& painter) const override {
        using slate::ui::InterfaceOrientation;
        const auto turned = window() ? window()->interfaceOrientation() : InterfaceOrientation::unknown;
        const bool portrait =
            turned == InterfaceOrientation::portrait || turned == InterfaceOrientation::portraitUpsideDown;
        painter.fillRect({bounds().width - 40, bounds().height - 40, 30, 30},
                         portrait ? slate::ui::Color::rgb(1, 0, 0) : slate::ui::Color::rgb(0, 1, 0));
    }
};

// The views are drawn once into a layer of their own and kept: a new
// picture is presented at once, over the kept views, without a tick and
// without drawing them again; a changed label, a turned interface and a
// resized window draw them again.
TEST_F(WindowDemo, PicturesArePresentedOverTheKeptViewsWhichAreDrawnAgainWhenTheyChange) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    WindowModel model;
    auto& [time, runtime, window, controller] = model;
    auto surface = std::make_shared<ui::VideoSurfaceView>();
    surface->setFrame({0, 0, 320, 200});
    surface->setFlexibleSize(true);
    controller->view()->addSubview(surface);
    auto strip = std::make_shared<ui::Label>();
    strip->setFrame({8, 8, 200, 25});
    strip->setBackgroundColor(ui::Color::white(0, 0.5));
    strip->setTextColor(ui::Color::white(1));
    controller->view()->addSubview(strip);
    auto mark = std::make_shared<OrientationMark>();
    mark->setFrame({0, 0, 320, 200});
    mark->setFlexibleSize(true);
    controller->view()->addSubview(mark);

    auto opened = ui::SdlWindowBackend::open(runtime, window, {"layer test", 320, 200});
    ASSERT_TRUE(opened) << "the window did not open on " << display_;
    auto& backend = **opened;
    auto pictures = std::make_shared<SolidPictures>();
    backend.setVideoUnderlay(pictures);
    ASSERT_TRUE(startUntilFirstFrame(backend, time)) << "no frame was presented on " << display_;
    // Whatever the server's first events asked for is drawn.
    time.advance(0.1);

    int shots = 0;
    const auto shoot = [&] {
        const auto file = dir_ / ("layer-" + std::to_string(++shots) + ".png");
        EXPECT_TRUE(backend.screenshot(file));
        return file;
    };
    // White glyph pixels in the strip.
    const auto ink = [](const Picture& picture) {
        int lit = 0;
        for (int y = 8; y < 33; ++y) {
            for (int x = 8; x < 208; ++x) lit += Picture::luminance(picture.at(x, y)) > 200;
        }
        return lit;
    };

    const std::uint64_t drawings = backend.viewDrawings();
    const std::uint64_t presented = backend.framesPresented();
    pictures->colour = 0x00C0C0;
    backend.requestRender();
    time.drain();
    EXPECT_EQ(backend.framesPresented(), presented + 1);
    // Two pictures before the queue gets to them: the newest is presented, once.
    backend.requestRender();
    pictures->colour = 0xC00000;
    backend.requestRender();
    time.drain();
    EXPECT_EQ(backend.framesPresented(), presented + 2);
    EXPECT_EQ(backend.viewDrawings(), drawings);
    {
        Picture picture(shoot());
        ASSERT_TRUE(picture.ok());
        EXPECT_EQ(picture.at(160, 100), 0xC00000u);
        EXPECT_EQ(picture.at(295, 175), 0x00FF00u) << "the mark over the picture";
        // The half-black strip darkens the picture beneath it.
        EXPECT_NEAR(int(picture.at(100, 20) >> 16), 0x60, 3);
        EXPECT_EQ(ink(picture), 0);
    }

    // A label's new text is drawn at the next tick, over the same picture.
    strip->setText("60 FPS · 00:01");
    time.advance(1.0 / 60);
    EXPECT_EQ(backend.viewDrawings(), drawings + 1);
    {
        Picture picture(shoot());
        EXPECT_GT(ink(picture), 40);
        EXPECT_EQ(picture.at(160, 100), 0xC00000u);
    }
    strip->setText("");
    time.advance(1.0 / 60);
    EXPECT_EQ(ink(Picture(shoot())), 0) << "the text went with the next drawing";

    // Turned to portrait: the views are drawn again and the mark turns red.
    window.setInterfaceOrientation(ui::InterfaceOrientation::portrait);
    time.advance(1.0 / 60);
    EXPECT_EQ(Picture(shoot()).at(295, 175), 0xFF0000u);

    // A larger window: the views are drawn at its size, the mark at its new
    // corner, the picture where the mark was.
    SDL_SetWindowSize(SDL_RenderGetWindow(backend.renderer()), 400, 240);
    for (int i = 0; i < 300 && window.size().width != 400; ++i) {
        time.advance(1.0 / 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(window.size(), (ui::Size{400, 240}));
    time.advance(1.0 / 60);
    {
        Picture picture(shoot());
        ASSERT_EQ(picture.width(), 400);
        EXPECT_EQ(picture.at(375, 215), 0xFF0000u);
        EXPECT_EQ(picture.at(295, 175), 0xC00000u);
        EXPECT_EQ(picture.at(395, 235), 0xC00000u);
    }
    backend.stop();
}

// Pictures that come and go: a plain colour while `shown`, nothing else.
class OccasionalPictures final : public slate::ui::VideoUnderlay {
public:
    bool shown = false;
    bool drawVideo(SDL_Renderer* renderer, const SDL_Rect& destination) override {
        if (!shown) return false;
        SDL_SetRenderDrawColor(renderer, 0x20, 0x80, 0x20, 255);
        SDL_RenderFillRect(renderer, &destination);
        return true;
    }
    bool hasPicture() const override { return shown; }
};

// With no picture beneath them, views that move or change are composed
// again only where they were drawn, over what the window already shows:
// after every change the window holds what composing all of it gives.
TEST_F(WindowDemo, ViewsChangingOverNoPictureLeaveTheWindowAsAWholeCompositionWould) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    WindowModel model;
    auto& [time, runtime, window, controller] = model;
    auto surface = std::make_shared<ui::VideoSurfaceView>();
    surface->setFrame({0, 0, 320, 200});
    controller->view()->addSubview(surface);
    // A badge sliding over a dark panel that covers the top of the picture,
    // a half-transparent strip of text, and the picture's area below.
    auto panel = std::make_shared<ui::View>();
    panel->setFrame({0, 0, 320, 120});
    panel->setBackgroundColor(ui::Color::rgb(0.05, 0.06, 0.1));
    controller->view()->addSubview(panel);
    auto badge = std::make_shared<ui::View>();
    badge->setFrame({10, 40, 40, 40});
    badge->setBackgroundColor(ui::Color::white(1));
    badge->setCornerRadius(12);
    ui::Animation slide;
    slide.property = ui::AnimatedProperty::translationX;
    slide.to = 250;
    slide.duration = 1;
    slide.repeatsForever = true;
    badge->addAnimation("slide", slide);
    panel->addSubview(badge);
    auto strip = std::make_shared<ui::Label>();
    strip->setFrame({8, 100, 200, 40});
    strip->setBackgroundColor(ui::Color::white(0, 0.5));
    strip->setTextColor(ui::Color::white(1));
    strip->setText("正在连接");
    controller->view()->addSubview(strip);

    auto opened = ui::SdlWindowBackend::open(runtime, window, {"partial test", 320, 200});
    ASSERT_TRUE(opened) << "the window did not open on " << display_;
    auto& backend = **opened;
    auto pictures = std::make_shared<OccasionalPictures>();
    backend.setVideoUnderlay(pictures);
    ASSERT_TRUE(startUntilFirstFrame(backend, time)) << "no frame was presented on " << display_;
    time.advance(0.1);

    // The window's pixels as they are, against a whole composition of it
    // (which the screenshot draws): how many differ.
    int shots = 0;
    const auto differing = [&] {
        std::vector<std::uint32_t> shown(320 * 200);
        EXPECT_EQ(
            SDL_RenderReadPixels(backend.renderer(), nullptr, SDL_PIXELFORMAT_RGB888, shown.data(), 320 * 4),
            0);
        const auto file = dir_ / ("partial-" + std::to_string(++shots) + ".png");
        EXPECT_TRUE(backend.screenshot(file));
        Picture whole(file);
        EXPECT_TRUE(whole.ok());
        int count = 0;
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 320; ++x)
                count += (shown[std::size_t(y * 320 + x)] & 0xFFFFFF) != whole.at(x, y);
        }
        return count;
    };

    struct Step {
        const char* change;
        std::function<void()> apply;
    };
    const Step steps[] = {
        {"the badge slides", [] {}},
        {"and slides on", [] {}},
        {"new text", [&] { strip->setText("正在连接 · 00:01"); }},
        {"shorter text", [&] { strip->setText("好"); }},
        {"the strip moves",
         [&] {
             strip->setFrame({60, 150, 200, 40});
         }},
        {"the badge stops", [&] { badge->removeAllAnimations(); }},
        {"the badge goes", [&] { badge->setHidden(true); }},
        {"a picture comes",
         [&] {
             pictures->shown = true;
             backend.requestRender();
         }},
        {"the strip moves over it",
         [&] {
             strip->setFrame({8, 100, 200, 40});
         }},
        {"the picture goes",
         [&] {
             pictures->shown = false;
             backend.requestRender();
         }},
        {"the badge comes back", [&] { badge->setHidden(false); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        const std::uint64_t presented = backend.framesPresented();
        step.apply();
        time.advance(0.07);
        EXPECT_GT(backend.framesPresented(), presented);
        EXPECT_EQ(differing(), 0);
    }
    backend.stop();
}

// A picture written straight into the window's pixels, a band of 16 rows
// at a time, as the video sink does on the software renderer; with
// `banded`, the part of each band the backend's overlay covers goes
// through it before the band is stored, otherwise the band is stored as it
// is and the views are blended after.
class BandedPictures final : public slate::ui::VideoUnderlay {
public:
    bool banded = false;
    int overlaidDraws = 0;
    int bandsOffered = 0;
    int bandsOverlaid = 0;
    bool drawVideo(SDL_Renderer* renderer, const SDL_Rect& destination) override {
        bool overlaid = false;
        return write(renderer, destination, {}, overlaid);
    }
    bool drawVideoUnder(SDL_Renderer* renderer, const SDL_Rect& destination, const BandOverlay& overlay,
                        bool& overlaid) override {
        return write(renderer, destination, banded ? overlay : BandOverlay{}, overlaid);
    }

private:
    bool write(SDL_Renderer* renderer, const SDL_Rect& destination, const BandOverlay& overlay, bool& overlaid) {
        overlaid = false;
        auto output = slate::softwareOutput(renderer);
        if (!output) return false;
        SDL_Rect inside{};
        if (!SDL_IntersectRect(&destination, &output->clip, &inside) || !SDL_RectEquals(&inside, &destination))
            return false;
        constexpr int kRows = 16;
        std::vector<std::uint32_t> band(std::size_t(destination.w) * kRows);
        for (int top = 0; top < destination.h; top += kRows) {
            const int rows = std::min(kRows, destination.h - top);
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < destination.w; ++x) {
                    band[std::size_t(y * destination.w + x)] =
                        0xFF000000u | std::uint32_t((x * 7) & 0xFF) << 16 | std::uint32_t(((top + y) * 5) & 0xFF) << 8 | 0x40u;
                }
            }
            // As the sink does: only what the overlay says it covers goes
            // through it, so a part it wrongly leaves out misses views.
            const SDL_Rect area{destination.x, destination.y + top, destination.w, rows};
            bandsOffered += bool(overlay);
            if (const SDL_Rect covered = overlay.coveredIn(area); !SDL_RectEmpty(&covered)) {
                // Only the columns it says it covers, over the band's rows.
                overlay.blend(reinterpret_cast<std::uint8_t*>(band.data() + (covered.x - destination.x)),
                              destination.w * 4, {covered.x, area.y, covered.w, rows});
                ++bandsOverlaid;
            }
            for (int y = 0; y < rows; ++y) {
                std::memcpy(output->pixels + std::ptrdiff_t(destination.y + top + y) * output->pitch + destination.x * 4,
                            band.data() + std::size_t(y * destination.w), std::size_t(destination.w) * 4);
            }
        }
        overlaid = bool(overlay);
        overlaidDraws += overlaid;
        return true;
    }
};

// The views over a picture written straight into the window are blended
// onto its bands before they are stored, and only around it afterwards:
// the window shows exactly what blending them over the stored picture
// shows, for a view that lies partly over the picture and partly over the
// bars.
TEST_F(WindowDemo, ViewsBlendedOntoThePicturesBandsLookAsBlendedAfterwards) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    WindowModel model;
    auto& [time, runtime, window, controller] = model;
    auto surface = std::make_shared<ui::VideoSurfaceView>();
    surface->setFrame({0, 20, 320, 160});
    controller->view()->addSubview(surface);
    // Half-transparent, across the picture's top edge and down its side to
    // the middle, so the lower bands lie under no view.
    for (const ui::Rect frame : {ui::Rect{8, 8, 200, 25}, ui::Rect{290, 0, 20, 90}}) {
        auto strip = std::make_shared<ui::View>();
        strip->setFrame(frame);
        strip->setBackgroundColor(ui::Color::rgb(1, 1, 1, 0.4));
        controller->view()->addSubview(strip);
    }

    auto opened = ui::SdlWindowBackend::open(runtime, window, {"band test", 320, 200});
    ASSERT_TRUE(opened) << "the window did not open on " << display_;
    auto& backend = **opened;
    auto pictures = std::make_shared<BandedPictures>();
    backend.setVideoUnderlay(pictures);
    ASSERT_TRUE(startUntilFirstFrame(backend, time)) << "no frame was presented on " << display_;
    time.advance(0.1);

    const auto shoot = [&](const char* name) {
        const auto file = dir_ / name;
        EXPECT_TRUE(backend.screenshot(file));
        return Picture(file);
    };
    Picture after = shoot("blended-after.png");
    ASSERT_EQ(pictures->overlaidDraws, 0);
    pictures->banded = true;
    Picture onBands = shoot("blended-on-bands.png");
    ASSERT_GT(pictures->overlaidDraws, 0) << "the backend offered no overlay on the software renderer";
    EXPECT_GT(pictures->bandsOverlaid, 0);
    EXPECT_LT(pictures->bandsOverlaid, pictures->bandsOffered) << "bands under no view are left alone";
    ASSERT_TRUE(after.ok() && onBands.ok());
    ASSERT_EQ(onBands.width(), after.width());
    int differing = 0;
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) differing += onBands.at(x, y) != after.at(x, y);
    }
    EXPECT_EQ(differing, 0);
    // The strips lighten the bar and the picture, each once; elsewhere the
    // picture is as written (x = 150, row 80 of the picture).
    EXPECT_NEAR(Picture::luminance(after.at(100, 10)), 102, 3) << "over the black bar";
    EXPECT_NEAR(int((after.at(100, 25) >> 8) & 0xFF), 25 + (255 - 25) * 2 / 5, 3) << "over the picture";
    EXPECT_EQ(after.at(150, 100), 0x1A9040u);
    backend.stop();
}

// What the backend's callbacks hold goes while the window's renderer still
// lives: the receiver's frame callback holds its video sink, whose texture
// was made on that renderer and is destroyed with the sink. Destroyed after
// the renderer, the texture would be freed memory.
TEST_F(WindowDemo, WhatTheCallbacksHoldGoesBeforeTheRendererItsTexturesWereMadeOn) {
    using namespace slate;
    useSoftwareRendererOnTheDisplay();

    // A texture on the window's renderer, destroyed with its holder, which
    // notes whether the renderer was still the window's then. The window is
    // looked up by its identifier: one already destroyed is not read.
    struct TextureHolder {
        Uint32 windowId = 0;
        SDL_Renderer* renderer = nullptr;
        SDL_Texture* texture = nullptr;
        bool* rendererLived = nullptr;
        ~TextureHolder() {
            SDL_Window* sdlWindow = SDL_GetWindowFromID(windowId);
            *rendererLived = sdlWindow && SDL_GetRenderer(sdlWindow) == renderer;
            if (*rendererLived) SDL_DestroyTexture(texture);
        }
    };
    using Hold = std::function<void(ui::SdlWindowBackend&, std::shared_ptr<TextureHolder>)>;
    const std::vector<std::pair<std::string, Hold>> callbacks{
        {"onFramePresented",
         [](ui::SdlWindowBackend& backend, std::shared_ptr<TextureHolder> holder) {
             backend.onFramePresented = [holder](const ui::RenderReport&) {};
         }},
        {"onQuit",
         [](ui::SdlWindowBackend& backend, std::shared_ptr<TextureHolder> holder) {
             backend.onQuit = [holder] {};
         }},
    };
    for (const auto& [name, hold] : callbacks) {
        WindowModel model;
        auto opened = ui::SdlWindowBackend::open(model.runtime, model.window, {"teardown test", 320, 200});
        ASSERT_TRUE(opened) << "the window did not open on " << display_;
        auto backend = std::move(*opened);
        bool rendererLived = false;
        auto holder = std::make_shared<TextureHolder>();
        holder->renderer = backend->renderer();
        holder->windowId = SDL_GetWindowID(SDL_RenderGetWindow(backend->renderer()));
        holder->texture =
            SDL_CreateTexture(backend->renderer(), SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 16, 16);
        ASSERT_NE(holder->texture, nullptr) << SDL_GetError();
        holder->rendererLived = &rendererLived;
        hold(*backend, std::move(holder));
        backend.reset();
        EXPECT_TRUE(rendererLived) << name;
    }
}

}  // namespace
