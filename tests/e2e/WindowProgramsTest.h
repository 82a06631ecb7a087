#pragma once
// The programs in a window: a ProgramsTest with a private Xvfb display of
// its own, skipped (failed in CI) where none can be started.

#include <cstdlib>
#include <memory>
#include <string>

#include "e2e/ProgramsTest.h"
#include "e2e/XvfbDisplay.h"

namespace slate::test {

class WindowProgramsTest : public ProgramsTest {
protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        if (IsSkipped()) return;
        display_ = std::make_unique<XvfbDisplay>();
        if (!display_->ok()) GTEST_SKIP() << display_->problem();
    }

    // Runs xdotool with `arguments` on the test's display; true when it
    // succeeded.
    bool xdotool(const std::string& arguments) const {
        const std::string command = "DISPLAY=" + display_->name() + " xdotool " + arguments;
        return std::system(command.c_str()) == 0;
    }
    // A click at (x, y) of the receiver's window, in points.
    bool click(int x, int y) const {
        return xdotool("search --sync --name 'Slate Receiver' mousemove --sync --window %1 " + std::to_string(x) +
                       " " + std::to_string(y) + " click 1");
    }

    std::unique_ptr<XvfbDisplay> display_;
};

}  // namespace slate::test
