// Libraries that keep allocations past exit on purpose: Pango keeps
// fontconfig's font patterns cached, and SDL's session-bus connection lives
// until SDL_Quit, which a window does not call (other parts may still use
// SDL). The leak checker would report them on every run that draws text or
// opens a window.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
