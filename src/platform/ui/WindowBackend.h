#pragma once
// What shows a window: an SDL window on a display, or nothing (headless,
// for tests and --headless). Both lay the window out and draw it with the
// Cairo renderer, and both can save what they last composed.

#include <cairo.h>

#include <filesystem>

#include "platform/Result.h"
#include "platform/ui/CairoRenderer.h"
#include "platform/ui/Runtime.h"
#include "platform/ui/Window.h"

namespace slate::ui {

enum class ScreenshotError {
    readFailed,   // the composed picture could not be read back
    writeFailed,  // the PNG file could not be written
};

class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    // Writes the window's last composed content (video and views, opaque)
    // as a PNG file; composes first when nothing has been composed yet.
    virtual Status<ScreenshotError> screenshot(const std::filesystem::path& file) = 0;
};

// Writes an ARGB32 surface as an opaque PNG: transparent parts come out black.
Status<ScreenshotError> writeOpaquePng(cairo_surface_t* surface, const std::filesystem::path& file);

// Draws the window without a display. Main queue only.
class HeadlessWindowBackend final : public WindowBackend {
public:
    // Both outlive the backend.
    HeadlessWindowBackend(Runtime& runtime, Window& window);
    ~HeadlessWindowBackend() override;

    // Lays the window out and draws it now.
    const RenderReport& compose();
    const RenderReport& lastReport() const { return report_; }
    // The last composed picture; null before the first compose().
    cairo_surface_t* surface() const { return surface_; }

    Status<ScreenshotError> screenshot(const std::filesystem::path& file) override;

private:
    Runtime& runtime_;
    Window& window_;
    CairoRenderer renderer_;
    cairo_surface_t* surface_ = nullptr;  // owned
    RenderReport report_;
};

}  // namespace slate::ui
