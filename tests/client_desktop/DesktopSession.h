// The desktop an operator has: a window manager (openbox) on the test's display, and keys and
// clicks that go through the X server (xdotool), so that focus, activation and the toolkit's own
// key handling take their real paths. openbox is started once for the test program, before the
// client's window exists, and stopped by its process id at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pvtest
{

class DesktopSession
{
public:
    // True when openbox manages the display and xdotool can be run; else false with the
    // reason (no display, or a program missing).
    static bool Available(std::string& why);

    // Runs xdotool with `args` while the test program's own windows go on handling events
    // (a window of this program may have to answer the window manager meanwhile). Its
    // standard output in `output` when given; false when it failed or did not end in
    // `timeoutMs`.
    static bool Run(const std::vector<std::string>& args, std::string* output = nullptr,
                    int timeoutMs = 20000);

    // The X id of the visible top-level window titled exactly `title` (of process `pid`, or
    // of any process when 0), waiting up to `timeoutMs` for it; empty when there is none.
    static std::string FindWindow(const std::string& title, pid_t pid = 0, int timeoutMs = 20000);

    // Brings `window` to the front with the keyboard focus, through the window manager.
    static bool Activate(const std::string& window);

    // Key names as xdotool takes them ("Tab", "ctrl+End", "Return"), one after the other, to
    // the window that has the focus.
    static bool Keys(const std::vector<std::string>& keys);

    // Text typed as the keyboard types it, any character included.
    static bool Type(const std::string& text);

    // A click of the left button at `x`, `y` of the screen.
    static bool Click(int x, int y);

    // A click of the right button at `x`, `y`, then `keys` for the menu it opens: the menu
    // runs a loop of its own until it closes, so the keys go from a program started before the
    // click, after `delayMs`.
    static bool RightClickThenKeys(int x, int y, const std::vector<std::string>& keys,
                                   int delayMs = 1000);

    // `keys` that open a menu, then `later` for the menu once it has opened, as above.
    static bool KeysThenKeys(const std::vector<std::string>& keys,
                             const std::vector<std::string>& later, int delayMs = 1000);

    // The screen's picture of `window` (an X id), written as "client_<name>.png" into the
    // build folder.
    static bool Screenshot(const std::string& window, const std::string& name);

    // The position and size of `window` on the screen.
    static bool Geometry(const std::string& window, int& x, int& y, int& width, int& height);

    // Asks the window manager to size `window` to `width` by `height` (its client area); the
    // window takes the size when it handles the request.
    static bool Resize(const std::string& window, int width, int height);
};

// A test of the desktop: skipped, with the reason, where there is none.
class DesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!DesktopSession::Available(why))
            GTEST_SKIP() << why;
    }
};

} // namespace pvtest
