/*
 * Drives the test's X display for the client tests. A gtest global environment starts openbox with
 * a private configuration folder and records in s_why why the desktop is unusable, or clears it
 * once the window manager has taken the display. Callers check Available() first. Every
 * DesktopSession action then runs xdotool, or import for screenshots, as a child process and waits
 * for it through PumpUntil, so this program's own event handling goes on meanwhile. Type() first
 * gives non-ASCII characters keys of their own in the server's keyboard map via xcb.
 */
#include "DesktopSession.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "ClientGuiSupport.h"
#include "support/ChildProcess.h"

#ifndef PV_SCREENSHOT_FOLDER
// Screenshots go to the current directory unless the build defines the folder.
#define PV_SCREENSHOT_FOLDER "."
#endif

namespace pvtest
{

namespace
{

const char* const kOpenbox = "/usr/bin/openbox";
const char* const kXdotool = "/usr/bin/xdotool";

// The window manager of the whole test program: set up before the environment that creates
// the client's window, so that the window is managed from its first showing.
class DesktopEnvironment : public ::testing::Environment
{
public:
    // s_why starts as "not set up"; each failing branch sets its own reason and only full success
    // clears it, so Available() is true only after this completed.
    void SetUp() override
    {
        const char* display = getenv("DISPLAY");
        if (!display || !*display)
        {
            s_why = "no display";
            return;
        }
        for (const char* program : {kOpenbox, kXdotool})
        {
            if (access(program, X_OK) != 0)
            {
                s_why = std::string(program) + " is not installed";
                return;
            }
        }
        ChildProcess::Options options;
        options.outputFile = "/dev/null";
        // Its own configuration folder: no operator's settings or autostart programs.
        m_home.reset(new TempDir());
        options.environment = {"HOME=" + m_home->Path(), "XDG_CONFIG_HOME=" + m_home->Path()};
        m_openbox.reset(new ChildProcess({kOpenbox, "--sm-disable"}, options));
        // A managed display names its window manager's desktops on the root window.
        const bool managed = m_openbox->Started() &&
                             WaitUntil(
                                 [&]
                                 {
                                     // Stops waiting if openbox exited; the final Wait(0) check
                                     // then makes managed false.
                                     if (m_openbox->Wait(0) != -1)
                                         return true;
                                     // Each probe may take up to 5 s, within the overall 20 s
                                     // limit.
                                     ChildProcess probe({kXdotool, "get_num_desktops"});
                                     return probe.Wait(5000) == 0;
                                 },
                                 20000) &&
                             m_openbox->Wait(0) == -1;
        if (!managed)
        {
            s_why = "openbox did not take the display";
            // With the process dropped, TearDown() has nothing to stop.
            m_openbox.reset();
            return;
        }
        s_why.clear();
    }

    void TearDown() override
    {
        if (m_openbox)
            m_openbox->Stop();
        m_openbox.reset();
        m_home.reset();
    }

    static std::string s_why;

private:
    std::unique_ptr<TempDir> m_home;
    std::unique_ptr<ChildProcess> m_openbox;
};

std::string DesktopEnvironment::s_why = "not set up";

// The wait status of `child` once it has ended, while this program's windows go on handling
// events; -1 when it did not end in `timeoutMs`.
int WaitHandlingEvents(ChildProcess& child, int timeoutMs)
{
    // Stays -1 when the timeout passes before the child ends, since the last poll returned -1.
    int status = -1;
    PumpUntil(
        [&]
        {
            status = child.Wait(0);
            return status != -1;
        },
        timeoutMs);
    return status;
}

bool Succeeded(int status)
{
    // A timeout (-1), a nonzero exit code or death by a signal are all failures.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The comma expression registers the environment during static initialization, before any test
// runs; gtest owns the environment from then on.
const bool f_registered = (::testing::AddGlobalTestEnvironment(new DesktopEnvironment()), true);

// The keysyms of the characters of the UTF-8 `text` beyond ASCII.
std::vector<xcb_keysym_t> NonAsciiKeysyms(const std::string& text)
{
    std::vector<xcb_keysym_t> keysyms;
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, below 0xe0 two, below 0xf0
        // three, otherwise four.
        const int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // The mask keeps the lead's payload bits: length 2 keeps 0x1f. For "é" (0xC3 0xA9): 0xC3 &
        // 0x1f = 3, then (3 << 6) | 0x29 = 0xE9, a Latin-1 keysym used as it is.
        uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        // A sequence cut short at the end of the text uses only the bytes present; i then passes
        // the end and the loop stops.
        for (int k = 1; k < length && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += length;
        if (code >= 0x80)
            // Latin-1 characters are their own keysyms; the others are Unicode keysyms.
            keysyms.push_back(code <= 0xff ? code : 0x01000000u | code);
    }
    return keysyms;
}

// Gives each character of `text` that no key of the keyboard map types a key of its own, kept
// while the display lasts. Otherwise xdotool lends a spare key for each such character and
// takes it back at once: a window that reads the key after that reads nothing, and a loaded
// machine loses characters that way.
bool KeysForCharacters(const std::string& text)
{
    const std::vector<xcb_keysym_t> wanted = NonAsciiKeysyms(text);
    if (wanted.empty())
        return true;
    // A null name connects to the display in DISPLAY; xcb returns a connection object even on
    // error, and it still has to be disconnected.
    xcb_connection_t* display = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(display))
    {
        xcb_disconnect(display);
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(display);
    const xcb_keycode_t first = setup->min_keycode;
    // The reply holds count × keysyms_per_keycode keysyms, one row of per entries for each keycode
    // from first on.
    const int count = setup->max_keycode - first + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        display, xcb_get_keyboard_mapping(display, first, count), nullptr);
    bool mapped = map != nullptr;
    if (map)
    {
        const int per = map->keysyms_per_keycode;
        xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map);
        for (xcb_keysym_t wanted_keysym : wanted)
        {
            bool present = false;
            int spare = -1;
            // A key counts as spare only if each of its keysyms is 0; the scan ends at the first
            // key that already types the character.
            for (int key = 0; key < count && !present; ++key)
            {
                bool empty = true;
                for (int i = 0; i < per; ++i)
                {
                    present = present || keysyms[key * per + i] == wanted_keysym;
                    empty = empty && keysyms[key * per + i] == 0;
                }
                if (empty && spare < 0)
                    spare = key;
            }
            if (present)
                continue;
            // With no empty key left, the whole call fails and the characters after this one stay
            // unmapped.
            if (spare < 0)
            {
                mapped = false;
                break;
            }
            // The same character with and without Shift.
            for (int i = 0; i < per; ++i)
                keysyms[spare * per + i] = i < 2 ? wanted_keysym : 0;
            xcb_change_keyboard_mapping(display, 1, static_cast<xcb_keycode_t>(first + spare),
                                        static_cast<uint8_t>(per), &keysyms[spare * per]);
        }
        // A round trip: the server has the new map before xdotool reads it.
        free(xcb_get_input_focus_reply(display, xcb_get_input_focus(display), nullptr));
        free(map);
    }
    xcb_disconnect(display);
    return mapped;
}

} // namespace

bool DesktopSession::Available(std::string& why)
{
    why = DesktopEnvironment::s_why;
    return f_registered && why.empty();
}

// Every action runs xdotool with the given arguments, for example {"key", "Escape"} runs "xdotool
// key Escape".
bool DesktopSession::Run(const std::vector<std::string>& args, std::string* output, int timeoutMs)
{
    std::vector<std::string> argv = {kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess xdotool(argv);
    if (!xdotool.Started())
        return false;
    const int status = WaitHandlingEvents(xdotool, timeoutMs);
    // Output is read even after a timeout, so a caller still gets whatever xdotool printed.
    const std::string out = xdotool.ReadAll(2000);
    if (output)
        *output = out;
    if (status == -1)
    {
        // A timed-out xdotool is stopped and the call fails.
        xdotool.Stop(0);
        return false;
    }
    return Succeeded(status);
}

std::string DesktopSession::FindWindow(const std::string& title, pid_t pid, int timeoutMs)
{
    std::vector<std::string> args = {"search", "--all", "--onlyvisible"};
    if (pid > 0)
        args.insert(args.end(), {"--pid", std::to_string(pid)});
    // Anchoring the pattern matches only the whole title, not windows whose titles merely contain
    // it.
    args.insert(args.end(), {"--name", "^" + title + "$"});
    std::string found;
    PumpUntil(
        [&]
        {
            std::string out;
            if (!Run(args, &out) || out.empty())
                return false;
            // When several windows match, the first id printed is used; if none shows within
            // timeoutMs the result is empty.
            found = out.substr(0, out.find('\n'));
            return true;
        },
        timeoutMs);
    return found;
}

bool DesktopSession::Activate(const std::string& window)
{
    // An empty id fails without running xdotool; --sync returns only once the window is active.
    return !window.empty() && Run({"windowactivate", "--sync", window});
}

bool DesktopSession::Keys(const std::vector<std::string>& keys)
{
    std::vector<std::string> args = {"key", "--delay", "50"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Run(args);
}

bool DesktopSession::Type(const std::string& text)
{
    // A missing spare key marks the test failed but still tries to type the text.
    if (!KeysForCharacters(text))
        ADD_FAILURE() << "no spare key in the keyboard map for the characters of \"" << text
                      << "\"";
    // Characters beyond ASCII go one at a time, each with time to be read.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // "--" keeps text that starts with "-" from being read as an xdotool option.
    return Run({"type", "--delay", plain ? "50" : "400", "--", text});
}

bool DesktopSession::Click(int x, int y)
{
    return Run({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

bool DesktopSession::RightClickThenKeys(int x, int y, const std::vector<std::string>& keys,
                                        int delayMs)
{
    // The second xdotool starts before the click and sleeps on its own, so its keys arrive while
    // the menu opened by the click is showing; a delayMs of 1500 becomes a sleep of "1.500000"
    // seconds.
    std::vector<std::string> argv = {kXdotool, "sleep",   std::to_string(delayMs / 1000.0),
                                     "key",    "--delay", "200"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ChildProcess later(argv);
    const bool clicked = Run({"mousemove", std::to_string(x), std::to_string(y), "click", "3"});
    // Both the click and the delayed keys must succeed; the keys get up to 20 s.
    return Succeeded(WaitHandlingEvents(later, 20000)) && clicked;
}

bool DesktopSession::KeysThenKeys(const std::vector<std::string>& keys,
                                  const std::vector<std::string>& later, int delayMs)
{
    std::vector<std::string> argv = {kXdotool, "sleep",   std::to_string(delayMs / 1000.0),
                                     "key",    "--delay", "200"};
    argv.insert(argv.end(), later.begin(), later.end());
    // Started before the first keys, so its delay counts from before them, not after.
    ChildProcess after(argv);
    const bool pressed = Keys(keys);
    return Succeeded(WaitHandlingEvents(after, 20000)) && pressed;
}

bool DesktopSession::Screenshot(const std::string& window, const std::string& name)
{
    // The image is written as client_<name>.png in the screenshot folder.
    ChildProcess import({"/usr/bin/import", "-window", window,
                         std::string(PV_SCREENSHOT_FOLDER) + "/client_" + name + ".png"});
    return Succeeded(WaitHandlingEvents(import, 20000));
}

bool DesktopSession::Geometry(const std::string& window, int& x, int& y, int& width, int& height)
{
    std::string out;
    // --shell prints NAME=value lines; only X, Y, WIDTH and HEIGHT are taken, and any other line
    // is skipped.
    if (!Run({"getwindowgeometry", "--shell", window}, &out))
        return false;
    int found = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
    {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        const int value = atoi(line.c_str() + eq + 1);
        for (auto field : {std::make_pair("X", &x), std::make_pair("Y", &y),
                           std::make_pair("WIDTH", &width), std::make_pair("HEIGHT", &height)})
        {
            if (name == field.first)
            {
                *field.second = value;
                ++found;
            }
        }
    }
    // Fails unless all four values were seen; a value that is not a number is read by atoi as 0.
    return found == 4;
}

bool DesktopSession::Resize(const std::string& window, int width, int height)
{
    return Run({"windowsize", window, std::to_string(width), std::to_string(height)});
}

} // namespace pvtest
