// The main window's menu actions against the real `service` and the delivery web service
// fixture: the log pane and the log level, Sync Now, Verify All Settings, the self test, the
// diagnostic information, the crash upload, About, and the close of a window while a worker
// waits for the service. Message boxes and the save dialog are answered by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>

#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include "ClientGuiSupport.h"
#include "client_utilities/client_thread.h"
#include "client_utilities/process_remote_command.h"
#include "controller/palvane_app.h"
#include "gui/downloader_client.h"
#include "gui/log_pane.h"
#include "gui/message_box.h"
#include "gui/settings_wizard.h"
#include "gui/transfer_data_view.h"
#include "include/Version.h"
#include "ipc/ipc_client.h"
#include "platform/ServiceManager.h"
#include "utilities/File.h"

namespace
{
using namespace pvtest;

struct Box
{
    std::string message;
    std::string caption;
    long style = 0;
};

// Answers every message box with `answer` and keeps what it showed; puts the real boxes back.
class Boxes
{
public:
    explicit Boxes(int answer = wxOK)
    {
        pvSetMessageBoxHandlerForTesting(
            [this, answer](const wxString& message, const wxString& caption, long style)
            {
                shown.push_back({U(message), U(caption), style});
                return answer;
            });
    }
    ~Boxes()
    {
        pvSetMessageBoxHandlerForTesting(nullptr);
        pvSetSaveFileDialogHandlerForTesting(nullptr);
    }
    std::vector<Box> shown;
};

std::string PaneText()
{
    return U(Window()->m_log_text_control->GetValue());
}

// Text logged from here on.
std::string PaneTextFrom(size_t start)
{
    const std::string text = PaneText();
    return start < text.size() ? text.substr(start) : std::string();
}

bool Checked(int id)
{
    return Window()->GetSupportMenu()->FindItem(id)->IsChecked();
}

std::string MenuLabel(int id)
{
    return U(Window()->GetMenuBar()->GetLabel(id));
}

class MenuActionsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The level as the client starts, and the log pane hidden as at start.
        Send(ID_MENUITEM_LOG_LEVEL_VERBOSE);
        Window()->HideLog();
        EXPECT_EQ(wxLog::GetLogLevel(), PV_LOG_LEVEL_VERBOSE);
        EXPECT_TRUE(Checked(ID_MENUITEM_LOG_LEVEL_VERBOSE));
    }
};

TEST_F(MenuActionsTest, LogPaneShowsStampedLinesAtTheChosenLevel)
{
    EXPECT_EQ(wxLog::GetActiveTarget(), static_cast<wxLog*>(Window()->m_log_text_control));
    EXPECT_EQ(wxLog::GetLogLevel(), PV_LOG_LEVEL_VERBOSE);
    EXPECT_TRUE(Checked(ID_MENUITEM_LOG_LEVEL_VERBOSE));
    Send(ID_MENUITEM_SHOW_LOG);
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Hide Log");

    size_t start = PaneText().size();
    wxLogMessage("a message with 100%% in it");
    wxLogVerbose("a verbose line");
    wxLogWarning("a warning");
    wxLogError("an error");
    wxLogDebug("a hidden debug line");
    // A worker's line reaches the pane through the GUI thread.
    std::thread worker([] { wxLogMessage("a worker's line"); });
    worker.join();
    // The main loop's idle time hands them over; the test's pump does not idle by itself.
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            wxTheApp->ProcessIdle();
            return PaneTextFrom(start).find("a worker's line") != std::string::npos;
        },
        5000));
    std::string text = PaneTextFrom(start);
    const std::string stamp = "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    for (const char* line : {"a message with 100% in it", "a verbose line", "Warning: a warning",
                             "Error: an error", "a worker's line"})
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + stamp + line + "\n")))
            << line << " in:\n"
            << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // Once, though the pane is the target for the GUI thread and the workers alike.
    Pump(300);
    text = PaneTextFrom(start);
    EXPECT_EQ(text.find("a worker's line"), text.rfind("a worker's line")) << text;
    Screenshot("log_pane");

    // DEBUG by the menu: debug lines show, without a prefix.
    start = PaneText().size();
    Send(ID_MENUITEM_LOG_LEVEL_DEBUG);
    EXPECT_TRUE(Checked(ID_MENUITEM_LOG_LEVEL_DEBUG));
    EXPECT_EQ(wxLog::GetLogLevel(), PV_LOG_LEVEL_DEBUG);
    wxLogDebug("a debug line");
    wxLogTrace("menu_actions_test", "a trace line without its level");
    text = PaneTextFrom(start);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^" + stamp + "Log Level is now DEBUG\n" + stamp + "a debug line\n$")))
        << text;

    // ERROR still writes its line, then hides messages.
    start = PaneText().size();
    Send(ID_MENUITEM_LOG_LEVEL_ERROR);
    EXPECT_TRUE(Checked(ID_MENUITEM_LOG_LEVEL_ERROR));
    EXPECT_FALSE(Checked(ID_MENUITEM_LOG_LEVEL_DEBUG));
    wxLogMessage("a hidden message");
    EXPECT_TRUE(std::regex_search(PaneTextFrom(start),
                                  std::regex("^" + stamp + "Log Level is now ERROR\n$")))
        << PaneTextFrom(start);

    // The command window's event: queued, then the item's own action.
    start = PaneText().size();
    Send(ID_MENUITEM_SET_LOG_LEVEL, ID_MENUITEM_LOG_LEVEL_TRACE);
    EXPECT_TRUE(Checked(ID_MENUITEM_LOG_LEVEL_TRACE));
    EXPECT_EQ(wxLog::GetLogLevel(), PV_LOG_LEVEL_ERROR);
    ASSERT_TRUE(PumpUntil([] { return wxLog::GetLogLevel() == PV_LOG_LEVEL_TRACE; }, 3000));
    wxLog::AddTraceMask("menu_actions_test");
    wxLogTrace("menu_actions_test", "a trace line of a mask that is on");
    wxLog::RemoveTraceMask("menu_actions_test");
    wxLogTrace("menu_actions_test", "a trace line of a mask that is off");
    text = PaneTextFrom(start);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^" + stamp + "Log Level is now TRACE\n" + stamp +
                         "\\(menu_actions_test\\) a trace line of a mask that is on\n$")))
        << text;

    // Ids that are no level item change nothing.
    for (const int id : {ID_MENUITEM_RUN_SELF_TEST, 12345})
    {
        start = PaneText().size();
        Send(ID_MENUITEM_SET_LOG_LEVEL, id);
        Pump(200);
        EXPECT_NE(PaneTextFrom(start).find(
                      "Error: DownloaderClient::OnMenuitemSetLogLevel failed to find item"),
                  std::string::npos);
        EXPECT_EQ(wxLog::GetLogLevel(), PV_LOG_LEVEL_TRACE);
        EXPECT_EQ(PaneTextFrom(start).find("Overall"), std::string::npos);
    }
}

TEST_F(MenuActionsTest, LogPaneContextMenuCopiesAndHides)
{
    Window()->ShowLog();
    pvLogOutputCtrl* pane = Window()->m_log_text_control;
    wxLogMessage("a line to copy");
    pane->SetInsertionPointEnd();
    std::unique_ptr<wxMenu> menu(pane->CreateContextMenu());
    EXPECT_FALSE(menu->IsEnabled(ID_LOG_COPY));
    EXPECT_TRUE(menu->IsEnabled(ID_LOG_COPY_ALL));
    EXPECT_EQ(U(menu->GetLabel(ID_LOG_HIDE)), "Hide Log Window");

    const long end = pane->GetLastPosition();
    pane->SetSelection(end - 15, end - 1);
    menu.reset(pane->CreateContextMenu());
    EXPECT_TRUE(menu->IsEnabled(ID_LOG_COPY));
    Send(ID_LOG_COPY, 0, pane);
    wxString copied;
    {
        wxClipboardLocker lock;
        wxTextDataObject data;
        ASSERT_TRUE(wxTheClipboard->GetData(data));
        copied = data.GetText();
    }
    EXPECT_EQ(U(copied), "a line to copy");

    Send(ID_LOG_COPY_ALL, 0, pane);
    {
        wxClipboardLocker lock;
        wxTextDataObject data;
        ASSERT_TRUE(wxTheClipboard->GetData(data));
        EXPECT_EQ(data.GetText(), pane->GetValue());
    }
    EXPECT_FALSE(pane->HasSelection());

    Send(ID_LOG_HIDE, 0, pane);
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Show Log");
    Send(ID_MENUITEM_SHOW_LOG);
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Hide Log");
}

TEST_F(MenuActionsTest, SyncNowStartsACycleAndShowsTheAnswer)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    const size_t pulls = web.Requests("pull").size();
    Send(ID_MENUITEM_SYNC_NOW);
    EXPECT_TRUE(
        PumpUntil([] { return StatusText() == "Call to Palvane servers initiated."; }, 10000))
        << U(StatusText());
    EXPECT_TRUE(web.WaitForRequests("pull", pulls + 1, 20000));
    ASSERT_TRUE(PumpUntil([] { return StatusText().IsEmpty(); }, 8000));
}

// Runs Verify All Settings and returns the one box it showed, once the self test is over.
Box Verify()
{
    Boxes boxes;
    Send(ID_MENUITEM_VERIFY_CONFIG);
    EXPECT_TRUE(PumpUntil([&] { return !boxes.shown.empty(); }, 60000));
    Pump(200);
    EXPECT_EQ(boxes.shown.size(), 1u);
    return boxes.shown.empty() ? Box() : boxes.shown[0];
}

TEST_F(MenuActionsTest, VerifyAllSettingsChecksTheServiceThenRunsTheSelfTest)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    ServiceProcess& service = ClientGuiEnvironment::Service();
    FakeSystemctl systemctl;
    systemctl.SetState(std::to_string(service.Pid()));

    {
        SCOPED_TRACE("running, self test passes");
        const size_t pings = web.Requests("ping").size();
        const Box box = Verify();
        EXPECT_EQ(box.caption, "Verify Success");
        EXPECT_EQ(box.message, "Self-test OK");
        EXPECT_EQ(box.style & wxOK, wxOK);
        EXPECT_GT(web.Requests("ping").size(), pings);
        EXPECT_NE(
            systemctl.Calls().find("show --no-pager --property=LoadState "
                                   "--property=ActiveState -- PalvaneDownloadService.service"),
            std::string::npos)
            << systemctl.Calls();
    }
    {
        SCOPED_TRACE("running, self test fails");
        ASSERT_TRUE(web.SetReplyFault("ping", ReplyFault::Error, "refused"));
        const Box box = Verify();
        web.SetReplyFault("ping", ReplyFault::None);
        EXPECT_EQ(box.caption, "Message");
        EXPECT_EQ(box.message.rfind("Overall: FAIL\n", 0), 0u) << box.message;
        EXPECT_NE(box.message.find("Access Code Validation: Error: Server response: refused"),
                  std::string::npos)
            << box.message;
    }
    {
        // As the service runs in the foreground: only the connection tells that it runs.
        SCOPED_TRACE("no service manager, connected");
        systemctl.SetState("offline");
        const Box box = Verify();
        EXPECT_EQ(box.caption, "Verify Success");
        EXPECT_EQ(box.message, "Self-test OK");
        systemctl.SetState(std::to_string(service.Pid()));
    }
    {
        SCOPED_TRACE("stopped");
        ASSERT_EQ(service.Stop(), 0);
        const Box box = Verify();
        EXPECT_EQ(box.caption, "Verify Fail");
        EXPECT_EQ(box.message, "Palvane service installed but not running.");
    }
    {
        SCOPED_TRACE("running, but the client has no connection");
        systemctl.SetState(std::to_string(getpid()));
        ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));
        const Box box = Verify();
        EXPECT_EQ(box.caption, "Message");
        EXPECT_EQ(box.message, "No IPC connection to service.");
    }
    {
        SCOPED_TRACE("no service manager, no connection");
        systemctl.SetState("offline");
        const Box box = Verify();
        EXPECT_EQ(box.caption, "Verify Fail");
        EXPECT_EQ(box.message, "No service manager (systemd) on this machine to ask whether the "
                               "Palvane service is installed and running, and the client has no "
                               "connection to the service.");
    }
    {
        SCOPED_TRACE("not installed");
        systemctl.SetState("not-found");
        const Box box = Verify();
        EXPECT_EQ(box.caption, "Verify Fail");
        EXPECT_EQ(box.message, "Palvane not found in Windows service list: Palvane "
                               "Delivery Autodownload You may need to reinstall "
                               "Palvane.");
    }
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
}

// An item that needs the service, chosen while the client has no connection: a box and the
// status bar say that it was not carried out.
TEST_F(MenuActionsTest, AnItemThatCannotReachTheServiceSaysSoInABox)
{
    const struct
    {
        int id;
        const char* caption;
        const char* message;
    } cases[] = {
        {ID_MENUITEM_SYNC_NOW, "Sync Now",
         "The sync was not started: No IPC connection to service."},
        {ID_MENUITEM_RUN_SELF_TEST, "Run Self-Test",
         "Running self-test... failed: No IPC connection to service."},
        {ID_MENUITEM_GET_DIAGNOSTIC_INFO, "Get Diagnostic Info",
         "Getting diagnostic info... failed: No IPC connection to service."},
    };
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ASSERT_EQ(ClientGuiEnvironment::Service().Stop(), 0);
    ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.caption);
        Boxes boxes;
        Send(c.id);
        ASSERT_TRUE(PumpUntil([&] { return !boxes.shown.empty(); }, 10000));
        EXPECT_EQ(boxes.shown[0].caption, c.caption);
        EXPECT_EQ(boxes.shown[0].message, c.message);
        EXPECT_EQ(boxes.shown[0].style, wxOK | wxICON_ERROR);
        EXPECT_EQ(boxes.shown.size(), 1u);
    }
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
}

TEST_F(MenuActionsTest, SelfTestAndDiagnosticInfoGoToTheLogPane)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const std::string stamp = "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

    // Shown at any level: the reply is written whatever the level.
    Send(ID_MENUITEM_LOG_LEVEL_ERROR);
    size_t start = PaneText().size();
    Send(ID_MENUITEM_RUN_SELF_TEST);
    ASSERT_TRUE(PumpUntil([] { return StatusText() == "Running self-test... Done"; }, 60000))
        << StatusText();
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Hide Log");
    std::string text = PaneTextFrom(start);
    EXPECT_TRUE(std::regex_search(text, std::regex("^" + stamp +
                                                   "Overall: PASS\nAccess Code: "
                                                   "OK\nInternet Connectivity: OK\n")))
        << text;
    EXPECT_NE(text.find("Directory Creation Test: OK\n"), std::string::npos) << text;
    Screenshot("log_pane_self_test");

    Window()->HideLog();
    start = PaneText().size();
    Send(ID_MENUITEM_GET_DIAGNOSTIC_INFO);
    ASSERT_TRUE(PumpUntil([] { return StatusText() == "Getting diagnostic info...Done"; }, 60000))
        << StatusText();
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Hide Log");
    text = PaneTextFrom(start);
    const std::string code = ClientGuiEnvironment::Web().AccessCode();
    ASSERT_GT(code.size(), 4u);
    const std::string masked = std::string(code.size() - 4, '*') + code.substr(code.size() - 4);
    EXPECT_TRUE(
        std::regex_search(text, std::regex("^" + stamp + "Palvane Log: .*\nAccess Code: " +
                                           std::regex_replace(masked, std::regex("\\*"), "\\*") +
                                           "\nConfiguration filename: ")))
        << text;
    EXPECT_EQ(text.find(code), std::string::npos) << text;
    EXPECT_NE(text.find("\nLocal Spot Folder: "), std::string::npos) << text;
}

// The crash files of the client's temporary folder, removed when the test ends.
class CrashFiles
{
public:
    ~CrashFiles() { RemoveAll(); }
    std::string Add(const std::string& name, const std::string& content)
    {
        const std::string path = ClientGuiEnvironment::Root().File(name);
        WriteFile(path, content);
        m_paths.push_back(path);
        return path;
    }
    void RemoveAll()
    {
        for (const std::string& path : m_paths)
            unlink(path.c_str());
    }

private:
    std::vector<std::string> m_paths;
};

void OpenMenu(wxMenu* menu)
{
    wxMenuEvent event(wxEVT_MENU_OPEN, 0, menu);
    event.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(event);
}

wxMenuItem* UploadItem()
{
    return Window()->GetSupportMenu()->FindChildItem(ID_MENUITEM_UPLOAD_CRASH_FILES);
}

std::string UploadLabel()
{
    return UploadItem() ? U(UploadItem()->GetItemLabelText()) : std::string("(none)");
}

// The Support menu on the menu bar while the test runs, as after Alt+S.
struct SupportMenuShown
{
    SupportMenuShown() { Window()->ShowSupportMenu(true); }
    ~SupportMenuShown() { Window()->ShowSupportMenu(false); }
};

// The text logged from `start` once it holds `part`; empty after a minute without it.
std::string PaneTextOnceItHolds(size_t start, const std::string& part)
{
    PumpUntil([&] { return PaneTextFrom(start).find(part) != std::string::npos; }, 60000);
    return PaneTextFrom(start);
}

TEST_F(MenuActionsTest, CrashFilesUploadThroughTheServiceAndStay)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    CrashFiles files;
    std::string many;
    for (int i = 1; i <= 1001; ++i)
        many += "frame " + std::to_string(i) + "\n";
    SupportMenuShown menu;
    const std::string first = files.Add("CrD00001a2b.tmp", "fault at C:\\dir \"quoted\"\r\nnext\n");
    files.Add("CrD00001a2c.tmp", many);
    EXPECT_TRUE(PumpUntil([] { return UploadLabel() == "Upload Crash Files"; }, 5000))
        << UploadLabel();

    const size_t uploads = web.Uploads().size();
    size_t start = PaneText().size();
    Send(ID_MENUITEM_UPLOAD_CRASH_FILES);
    EXPECT_NE(PaneTextOnceItHolds(start, " Crash file uploaded successfully.\n")
                  .find(" Crash file uploaded successfully.\n"),
              std::string::npos)
        << PaneTextFrom(start);
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Hide Log");
    const std::vector<RecordedUpload> received = web.Uploads();
    ASSERT_EQ(received.size(), uploads + 1);
    const RecordedUpload& upload = received.back();
    EXPECT_EQ(upload.clientRequest, "upload_client_crash_file");
    EXPECT_EQ(upload.filePart, "client_crash_file");
    EXPECT_TRUE(upload.accessCodeOk);
    const std::string& data = upload.data;
    EXPECT_EQ(data.front(), '"');
    EXPECT_EQ(data.substr(data.size() - 3), "\n\n\"");
    EXPECT_NE(data.find("==== Crash File: " + first + "\nctime: "), std::string::npos);
    EXPECT_NE(data.find("\n\nfault at C:\\\\dir \\\"quoted\\\"\nnext\n\n\n"), std::string::npos)
        << data;
    EXPECT_NE(data.find("frame 1000\n... (truncated)\n\n\n"), std::string::npos);
    EXPECT_EQ(data.find("frame 1001"), std::string::npos);

    // The files stay, and so does the item.
    EXPECT_EQ(access(first.c_str(), F_OK), 0);
    ASSERT_NE(UploadItem(), nullptr);

    // The web service refuses: its message.
    ASSERT_TRUE(web.SetReplyFault("upload", ReplyFault::Error, "Disk full", 1));
    start = PaneText().size();
    Send(ID_MENUITEM_UPLOAD_CRASH_FILES);
    EXPECT_NE(PaneTextOnceItHolds(start, " Error: Disk full\n").find(" Error: Disk full\n"),
              std::string::npos)
        << PaneTextFrom(start);

    // A crash folder that cannot be opened (chosen, then gone): a box, nothing sent.
    {
        Boxes boxes;
        const std::string gone = ClientGuiEnvironment::Root().File("gone");
        ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
        {
            EnvGuard tmp("TMPDIR", gone);
            ASSERT_EQ(U(pvGetWindowsTempFolder()), gone + "/");
        }
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        const size_t before = web.Uploads().size();
        Send(ID_MENUITEM_UPLOAD_CRASH_FILES);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].caption, "Message");
        EXPECT_EQ(boxes.shown[0].message, "Could not open crash report folder: " + gone + "/");
        EXPECT_EQ(web.Uploads().size(), before);
        ASSERT_EQ(U(pvGetWindowsTempFolder()), ClientGuiEnvironment::Root().Path() + "/");
    }

    // None left: a box, nothing sent, and the item goes.
    files.RemoveAll();
    {
        Boxes boxes;
        const size_t before = web.Uploads().size();
        Send(ID_MENUITEM_UPLOAD_CRASH_FILES);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].caption, "Message");
        EXPECT_EQ(boxes.shown[0].message, "No crash report files found.");
        EXPECT_EQ(web.Uploads().size(), before);
    }
    EXPECT_TRUE(PumpUntil([] { return UploadItem() == nullptr; }, 5000)) << UploadLabel();
    // One file: the item comes back at the end, singular.
    files.Add("CrD00001a2d.tmp", "one");
    ASSERT_TRUE(PumpUntil([] { return UploadLabel() == "Upload Crash File"; }, 5000))
        << UploadLabel();
    wxMenuItemList& items = Window()->GetSupportMenu()->GetMenuItems();
    EXPECT_EQ(items.GetLast()->GetData(), UploadItem());
}

// The Support menu is made up before it opens, as crash files come and go: a menu changed
// while it opens keeps its former size, with a gap below or its last item cut off.
TEST_F(MenuActionsTest, TheSupportMenuFollowsTheCrashFolderBeforeItOpens)
{
    CrashFiles files;
    {
        SupportMenuShown menu;
        EXPECT_EQ(UploadItem(), nullptr);
        files.Add("CrD00002a2b.tmp", "one");
        ASSERT_TRUE(PumpUntil([] { return UploadLabel() == "Upload Crash File"; }, 5000))
            << UploadLabel();
        files.Add("CrD00002a2c.tmp", "two");
        ASSERT_TRUE(PumpUntil([] { return UploadLabel() == "Upload Crash Files"; }, 5000))
            << UploadLabel();
        // Opening changes nothing any more, whatever the folder holds by then.
        const size_t count = Window()->GetSupportMenu()->GetMenuItemCount();
        files.RemoveAll();
        OpenMenu(Window()->GetSupportMenu());
        EXPECT_EQ(Window()->GetSupportMenu()->GetMenuItemCount(), count);
        EXPECT_TRUE(PumpUntil([] { return UploadItem() == nullptr; }, 5000)) << UploadLabel();
        EXPECT_EQ(Window()->GetSupportMenu()->GetMenuItemCount(), count - 1);
    }
    // Off the bar, then shown again: made up as it is put back.
    files.Add("CrD00002a2e.tmp", "three");
    Pump(300);
    SupportMenuShown again;
    EXPECT_EQ(UploadLabel(), "Upload Crash File");
}

TEST_F(MenuActionsTest, AboutShowsTheModalBox)
{
    wxString title;
    std::vector<std::string> texts;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER,
               [&](wxTimerEvent&)
               {
                   for (wxWindow* w : wxTopLevelWindows)
                   {
                       AboutDialog* dialog = dynamic_cast<AboutDialog*>(w);
                       if (dialog && dialog->IsModal())
                       {
                           title = dialog->GetTitle();
                           for (wxWindow* child : dialog->GetChildren())
                               if (auto* text = dynamic_cast<wxStaticText*>(child))
                                   texts.push_back(U(text->GetLabel()));
                           Screenshot("about_box", dialog);
                           dialog->EndModal(wxID_OK);
                           return;
                       }
                   }
                   timer.StartOnce(100);
               });
    timer.StartOnce(300);
    Send(ID_MENUITEM_ABOUT_PALVANE);
    EXPECT_EQ(U(title), "About Palvane Delivery");
    // The version names the source it was built from.
    const std::string version =
        "Palvane Delivery Application: Version 814" +
        (pvGetSourceId().empty() ? std::string() : " (" + U(pvGetSourceId()) + ")");
    EXPECT_NE(std::find(texts.begin(), texts.end(), version), texts.end())
        << version << " among " << ::testing::PrintToString(texts);
}

// The About box's address opens the desktop's mail program; where there is none, the operator
// is told so in a box, with the address to write to.
TEST_F(MenuActionsTest, TheAboutBoxsAddressOpensTheMailProgramOrSaysWhyNot)
{
    for (const bool handled : {true, false})
    {
        SCOPED_TRACE(handled ? "a mail program" : "none");
        // As xdg-open does: the link handed on, or exit 3 when no program takes it.
        StandInOpener opener(handled ? 0 : 3);
        ShownBoxes boxes;
        wxTimer timer;
        bool clicked = false;
        timer.Bind(wxEVT_TIMER,
                   [&](wxTimerEvent&)
                   {
                       for (wxWindow* w : wxTopLevelWindows)
                       {
                           AboutDialog* dialog = dynamic_cast<AboutDialog*>(w);
                           if (!dialog || !dialog->IsModal())
                               continue;
                           for (wxWindow* child : dialog->GetChildren())
                               if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child))
                               {
                                   wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
                                   link->GetEventHandler()->ProcessEvent(event);
                                   clicked = true;
                               }
                           PumpUntil([&]
                                     { return !opener.Opened().empty() || !boxes.texts.empty(); },
                                     10000);
                           dialog->EndModal(wxID_OK);
                           return;
                       }
                       timer.StartOnce(100);
                   });
        timer.StartOnce(300);
        Send(ID_MENUITEM_ABOUT_PALVANE);
        Pump(300);
        EXPECT_TRUE(clicked);
        EXPECT_EQ(opener.Opened(), handled ? "mailto:" PALVANE_SUPPORT_EMAIL "\n" : "");
        EXPECT_EQ(boxes.texts,
                  handled ? std::vector<std::string>{}
                          : std::vector<std::string>{
                                "About Palvane Delivery: Could not open the mail link: no mail "
                                "program could be started (xdg-open ended with 3). Write "
                                "to " PALVANE_SUPPORT_EMAIL " from the mail program you use."});
    }
}

// A crash upload beyond what one request of the channel carries: the newest files go whole,
// the rest is named in the upload and in the log pane, and the upload succeeds.
TEST_F(MenuActionsTest, ACrashUploadBeyondTheRequestLimitSendsWhatFitsAndSaysWhatNot)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    CrashFiles files;
    // Three reports of about 25 KiB each, the oldest first.
    std::vector<std::string> paths;
    const time_t now = time(nullptr);
    for (int i = 0; i < 3; ++i)
    {
        std::string report;
        for (int line = 1; line <= 400; ++line)
            report += "report " + std::to_string(i) + " frame " + std::to_string(line) +
                      " at \"C:\\src\\palvane\\module.cpp\" line 1234\n";
        paths.push_back(files.Add("CrD00003a2" + std::to_string(i) + ".tmp", report));
        const struct timeval times[2] = {{now - 300 + i * 100, 0}, {now - 300 + i * 100, 0}};
        ASSERT_EQ(utimes(paths.back().c_str(), times), 0);
    }

    const size_t uploads = web.Uploads().size();
    const size_t start = PaneText().size();
    Send(ID_MENUITEM_UPLOAD_CRASH_FILES);
    const std::string text = PaneTextOnceItHolds(start, " Crash file uploaded successfully.\n");
    EXPECT_NE(text.find(" Crash file uploaded successfully.\n"), std::string::npos) << text;
    // The log pane names what was left out.
    EXPECT_NE(text.find("Warning: Crash upload: left out, as a request may carry 65536 bytes: " +
                        paths[0] + " (beyond its first "),
              std::string::npos)
        << text;
    const std::vector<RecordedUpload> received = web.Uploads();
    ASSERT_EQ(received.size(), uploads + 1);
    const std::string& data = received.back().data;
    EXPECT_LE(data.size() + strlen("shell_command upload_client_crash_file "), 65536u);
    // The newest first and whole, then the beginning of the oldest, then what is left out.
    const size_t newest = data.find("==== Crash File: " + paths[2] + "\n");
    const size_t middle = data.find("==== Crash File: " + paths[1] + "\n");
    const size_t oldest = data.find("==== Crash File: " + paths[0] + "\n");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(middle, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, middle);
    EXPECT_LT(middle, oldest);
    EXPECT_NE(data.find("report 2 frame 400 "), std::string::npos);
    EXPECT_NE(data.find("report 1 frame 400 "), std::string::npos);
    EXPECT_NE(data.find("report 0 frame 1 "), std::string::npos);
    EXPECT_EQ(data.find("report 0 frame 400 "), std::string::npos);
    EXPECT_NE(data.find("... (truncated)\n\n\n==== Left out of this upload, which may carry "
                        "65536 bytes:\n" +
                        paths[0] + " (beyond its first "),
              std::string::npos);
}

TEST_F(MenuActionsTest, TheAdminMenuFollowsTheSyncAndTheList)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    DownloaderClient* window = Window();
    wxMenu* admin = window->GetMenuBar()->GetMenu(window->GetMenuBar()->FindMenu("Admin"));
    ASSERT_NE(admin, nullptr);
    const bool syncing = window->m_sync_in_progress;
    const wxDateTime since = window->m_sync_timestamp;

    // While a sync runs the item says since when, and no other can be started.
    window->m_sync_in_progress = true;
    window->m_sync_timestamp = wxDateTime::Now() - wxTimeSpan::Seconds(75);
    OpenMenu(admin);
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SYNC_NOW), "Sync In Progress (1:15 ago)");
    EXPECT_FALSE(admin->IsEnabled(ID_MENUITEM_SYNC_NOW));
    window->m_sync_in_progress = false;
    OpenMenu(admin);
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SYNC_NOW), "Sync Now");
    EXPECT_TRUE(admin->IsEnabled(ID_MENUITEM_SYNC_NOW));
    window->m_sync_in_progress = syncing;
    window->m_sync_timestamp = since;

    // File details need a file in the list; none need be selected.
    web.AddFile("menu.mxf", "a spot for the menu");
    ASSERT_TRUE(web.SetDeliveries({Listed(951, "menu.mxf")}));
    EXPECT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("webcall"),
              "Call to Palvane servers initiated.");
    ASSERT_TRUE(PumpUntil([] { return Record("951") != nullptr; }, 30000));
    window->GetTransferDataView()->UnselectAll();
    OpenMenu(admin);
    EXPECT_TRUE(admin->IsEnabled(ID_MENUITEM_SHOW_SPOT_DETAILS));
    ASSERT_TRUE(web.SetDeliveries({}));
    pvProcessRemoteCommand::ExecuteRemoteCommand("db_rebuild");
    ASSERT_TRUE(PumpUntil([] { return Window()->CountTransferDataItems() == 0; }, 30000));
    OpenMenu(admin);
    EXPECT_FALSE(admin->IsEnabled(ID_MENUITEM_SHOW_SPOT_DETAILS));
}

TEST_F(MenuActionsTest, TheSyncItemSaysHowLongAgoTheSyncBegan)
{
    DownloaderClient* window = Window();
    const wxDateTime since = window->m_sync_timestamp;
    const struct
    {
        bool known;
        long secondsAgo;
        const char* text;
    } cases[] = {
        {false, 0, " (Never)"},          {true, -30, " (Never)"},
        {true, 0, " (0:00 ago)"},        {true, 75, " (1:15 ago)"},
        {true, 299, " (4:59 ago)"},      {true, 300, " (5 min ago)"},
        {true, 3599, " (59 min ago)"},   {true, 3600, " (Disconnected)"},
        {true, 7200, " (Disconnected)"},
    };
    for (const auto& c : cases)
    {
        window->m_sync_timestamp =
            c.known ? wxDateTime::Now() - wxTimeSpan::Seconds(c.secondsAgo) : wxInvalidDateTime;
        EXPECT_EQ(U(window->GetElapsedSyncTime()), c.text) << c.secondsAgo;
    }
    window->m_sync_timestamp = since;
}

// A hung service never holds the window: every request waits its turn in the connection's
// queue while the window goes on; what the service answers at once waits no longer than the
// reply time-out once sent and says so; each result is written where it always is once the
// service answers, in the order asked.
TEST_F(MenuActionsTest, AHungServiceNeverHoldsTheWindow)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    ShortChannelTimeouts shortTimeouts;
    FakeSystemctl systemctl;
    systemctl.SetState(std::to_string(service.Pid()));
    Boxes boxes;
    size_t start = PaneText().size();
    {
        HungService hung(service);
        Send(ID_MENUITEM_RUN_SELF_TEST);
        EXPECT_EQ(U(StatusText()), "Running self-test...");
        Send(ID_MENUITEM_GET_DIAGNOSTIC_INFO);
        EXPECT_EQ(U(StatusText()), "Getting diagnostic info...");
        Send(ID_MENUITEM_VERIFY_CONFIG);
        // The window goes on while the commands wait.
        EXPECT_TRUE(HandlesEvents());
        EXPECT_EQ(PaneTextFrom(start).find("Overall:"), std::string::npos);
        EXPECT_TRUE(boxes.shown.empty());

        // A command the service answers at once waits for its turn behind them, as long as
        // they take; the connection stays.
        Send(ID_MENUITEM_SYNC_NOW);
        EXPECT_TRUE(HandlesEvents());
        EXPECT_TRUE(gIpcClient->IsConnected());
        EXPECT_EQ(pvRemoteCommandsWaiting(), 4u);
    }
    // The service goes on: the replies are written where they belong, in whichever order the
    // workers had their turns.
    EXPECT_TRUE(PumpUntil(
        [&]
        {
            return PaneTextFrom(start).find("Overall: PASS\n") != std::string::npos &&
                   PaneTextFrom(start).find("Palvane Log: ") != std::string::npos;
        },
        60000))
        << PaneTextFrom(start);
    const std::string text = PaneTextFrom(start);
    EXPECT_NE(text.find("Overall: PASS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Palvane Log: "), std::string::npos) << text;
    EXPECT_EQ(MenuLabel(ID_MENUITEM_SHOW_LOG), "Hide Log");
    ASSERT_TRUE(PumpUntil([&] { return !boxes.shown.empty(); }, 60000));
    EXPECT_EQ(boxes.shown[0].caption, "Verify Success");
    // The sync, asked for last, goes out last.
    EXPECT_TRUE(
        PumpUntil([] { return StatusText() == "Call to Palvane servers initiated."; }, 60000))
        << U(StatusText());

    // With the connection free, the request goes out and no reply comes in time: said in the
    // status bar and a box, and the connection is made anew once the service answers again.
    {
        HungService hung(service);
        boxes.shown.clear();
        Send(ID_MENUITEM_SYNC_NOW);
        ASSERT_TRUE(PumpUntil([&] { return !boxes.shown.empty(); }, 10000));
        EXPECT_EQ(boxes.shown[0].message, "The sync was not started: No reply from service.");
        EXPECT_EQ(boxes.shown[0].caption, "Sync Now");
    }
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    // The settings wizard asks for the settings as it opens: it opens without them.
    {
        HungService hung(service);
        bool opened = false;
        DriveNextWizard(
            [&](wxWizard* wizard)
            {
                opened = true;
                pvWizardConfig* config = wxDynamicCast(wizard, pvWizardConfig);
                ASSERT_NE(config, nullptr);
                EXPECT_EQ(config->m_configpage_account_info->m_text_access_id->GetValue(), "");
            });
        Send(ID_MENUITEM_CONFIG_WIZARD);
        EXPECT_TRUE(opened);
    }
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
}

// The close sequence on a second main window, so that the test program keeps its own; the
// client's globals it changes are put back afterwards.
struct CloseCase
{
    const char* name;
    bool traceExit;
    int answer;     // to the save question
    bool badFolder; // a path that cannot be written
};

class CloseTest : public MenuActionsTest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(CloseTest, ExitForgetsTheConnectionWaitsForWorkersAndOffersTheLog)
{
    const CloseCase& c = GetParam();
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    DeliveryService& web = ClientGuiEnvironment::Web();
    TempDir dir;

    // A worker waits for the service, which waits for the web service.
    const bool busyWorker = c.answer == wxNO && !c.traceExit;
    if (busyWorker)
    {
        ASSERT_TRUE(web.SetReplyFault("upload", ReplyFault::Hang));
        const size_t uploads = web.Requests("upload").size();
        ASSERT_EQ(DoRemoteCommand("upload_config_file"), 0);
        ASSERT_TRUE(web.WaitForRequests("upload", uploads + 1, 20000));
        // A redownload waits its turn behind it, in the queue.
        ASSERT_EQ(DoRemoteCommand("redownload 901"), 0);
        EXPECT_EQ(gThreadManager.CountThreads(), 1u);
        EXPECT_EQ(pvRemoteCommandsWaiting(), 2u);
    }

    DownloaderClient* other = new DownloaderClient(nullptr, ID_DOWNLOADERCLIENT, "second");
    bool destroyed = false;
    other->Bind(wxEVT_DESTROY,
                [&](wxWindowDestroyEvent& event)
                {
                    if (event.GetEventObject() == other)
                        destroyed = true;
                    event.Skip();
                });
    wxLogMessage("a line of the second window");
    if (c.traceExit)
        wxLog::AddTraceMask(PV_TRACE_APPLICATION_EXIT);
    Boxes boxes(c.answer);
    std::string paneText;
    std::string dialogInfo;
    const std::string path = c.badFolder ? dir.File("missing/log.txt") : dir.File("saved.txt");
    pvSetSaveFileDialogHandlerForTesting(
        [&](wxFileDialog& dialog, wxString& chosen)
        {
            dialogInfo =
                U(dialog.GetMessage() + "|" + dialog.GetFilename() + "|" + dialog.GetWildcard());
            paneText = U(other->m_log_text_control->GetValue());
            chosen = W(path);
            return wxID_OK;
        });

    Send(ID_MENUITEM_EXIT_PALVANE, 0, other);
    // The close is done: the connection forgotten and its link closed, so that a worker
    // waiting for the service has ended at once; the window on its way.
    const bool connected = gIpcClient->IsConnected();
    const size_t threads = gThreadManager.CountThreads();
    const size_t waiting = pvRemoteCommandsWaiting();
    ASSERT_TRUE(PumpUntil([&] { return destroyed; }, 5000));

    // Put back what the close changed.
    wxLog::RemoveTraceMask(PV_TRACE_APPLICATION_EXIT);
    wxLog::DoCreateOnDemand();
    delete wxLog::SetActiveTarget(Window()->m_log_text_control);
    gExiting = false;
    gIpcClient->SetAdviseTarget(Window());
    if (busyWorker)
        web.SetReplyFault("upload", ReplyFault::None);
    Window()->InitializeServiceConnection(false);
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;

    EXPECT_FALSE(connected);
    EXPECT_EQ(threads, 0u);
    // What waited its turn was dropped with the close, and the upload abandoned (the service
    // finishes or drops it on its side).
    EXPECT_EQ(waiting, 0u);
    EXPECT_TRUE(PumpUntil([] { return gThreadManager.CountThreads() == 0; }, 20000));
    if (!c.traceExit)
    {
        EXPECT_TRUE(boxes.shown.empty());
        return;
    }
    ASSERT_GE(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Save Log");
    EXPECT_EQ(boxes.shown[0].message, "Do you want to save the log before exiting?");
    EXPECT_EQ(boxes.shown[0].style, wxYES_NO | wxICON_QUESTION);
    if (c.answer == wxNO)
    {
        EXPECT_EQ(boxes.shown.size(), 1u);
        EXPECT_TRUE(dialogInfo.empty());
        return;
    }
    EXPECT_EQ(dialogInfo, "Save Log File|log.txt|Text files (*.txt)|*.txt|All files "
                          "(*.*)|*.*");
    if (c.badFolder)
    {
        ASSERT_EQ(boxes.shown.size(), 2u);
        EXPECT_EQ(boxes.shown[1].caption, "Error");
        EXPECT_EQ(boxes.shown[1].message, "Failed to save the file.");
        return;
    }
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(paneText.find(" a line of the second window\n"), std::string::npos) << paneText;
    EXPECT_EQ(ReadFile(path), paneText);
}

INSTANTIATE_TEST_SUITE_P(MenuActions, CloseTest,
                         ::testing::Values(CloseCase{"WorkerBusy", false, wxNO, false},
                                           CloseCase{"NoSave", true, wxNO, false},
                                           CloseCase{"Save", true, wxYES, false},
                                           CloseCase{"SaveFails", true, wxYES, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info)
                         { return std::string(info.param.name); });

} // namespace
