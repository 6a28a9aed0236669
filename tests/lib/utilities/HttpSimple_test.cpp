#include "utilities/HttpSimple.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "fixtures/HttpServer.h"
#include "platform/MonotonicClock.h"
#include "support/TestSupport.h"
#include "utilities/HttpSimpleCallbacks.h"
#include "utilities/HttpSimpleFtp.h"
#include "utilities/Utils.h"

namespace
{

using Clock = std::chrono::steady_clock;

using pvtest::U;
using pvtest::W;

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return data;
}

off_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Receives progress events the way the service's application object does: queued from the
// transferring thread, handled when the owner processes its pending events. Records when each
// event was queued, and can raise the transfer's interrupt flag at the first one.
class ProgressSink : public wxEvtHandler
{
public:
    void QueueEvent(wxEvent* event) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queuedAt.push_back(Clock::now());
        }
        if (m_interruptOnFirst)
            *m_interruptOnFirst = true;
        wxEvtHandler::QueueEvent(event);
    }

    // wxEvtHandler handles one pending event per call.
    void ProcessAll()
    {
        for (int i = 0; i < 1000 && m_pendingEvents && !m_pendingEvents->IsEmpty(); ++i)
            ProcessPendingEvents();
    }

    void OnProgress(pveUpdateFileProgress& event)
    {
        EXPECT_EQ(event.GetEventType(), pvEVT_PV_UPDATE_FILE_PROGRESS);
        m_handled.push_back(event);
    }

    bool* m_interruptOnFirst = nullptr;
    std::vector<Clock::time_point> m_queuedAt;
    std::vector<pveUpdateFileProgress> m_handled;

private:
    std::mutex m_mutex;
    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(ProgressSink, wxEvtHandler)
    EVT_PV_UPDATE_FILE_PROGRESS(wxID_ANY, ProgressSink::OnProgress) wxEND_EVENT_TABLE()

    // Collects every log line (traces included, with the "http" mask on) for the life of a scope.
    class CapturedLog : public wxLog
{
public:
    CapturedLog()
    {
        m_previous = wxLog::SetActiveTarget(this);
        wxLog::AddTraceMask("http");
    }
    ~CapturedLog() override
    {
        wxLog::RemoveTraceMask("http");
        wxLog::SetActiveTarget(m_previous);
    }
    std::string m_text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { m_text += U(msg) + "\n"; }

private:
    wxLog* m_previous = nullptr;
};

// A file written beside the running program for one scope; the test refuses to overwrite one
// that was already there.
class FileBesideProgram
{
public:
    FileBesideProgram(const std::string& name, const std::string& content)
    {
        wxString folder;
        wxString err;
        EXPECT_EQ(pvGetExecutablePath(folder, err), pvOK) << U(err);
        m_path = U(folder) + "/" + name;
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        EXPECT_GE(fd, 0) << m_path << " already exists or cannot be made";
        if (fd >= 0)
        {
            EXPECT_EQ(write(fd, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            close(fd);
            m_made = true;
        }
    }
    ~FileBesideProgram()
    {
        if (m_made)
            unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_made = false;
};

class HttpSimpleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        wxString err;
        ASSERT_EQ(GlobalHttpInit(err), 0) << U(err);
        s_server = new pvtest::HttpServer();
        std::string why;
        if (!s_server->Start(why))
        {
            delete s_server;
            s_server = nullptr;
            FAIL() << why;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(s_server, nullptr);
        s_server->ClearRequests();
    }

    static pvtest::HttpServer& Server() { return *s_server; }
    static size_t CountRequests(const std::string& line)
    {
        const std::vector<std::string> all = Server().Requests();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
    // Puts a file under /files/ and returns its content.
    static std::string ServeFile(const std::string& name, size_t size)
    {
        const std::string data = Pattern(size);
        pvtest::WriteFile(Server().FilesDir() + "/" + name, data);
        return data;
    }

    pvtest::TempDir m_dir;

private:
    static pvtest::HttpServer* s_server;
};

pvtest::HttpServer* HttpSimpleTest::s_server = nullptr;

} // namespace

// ---------------------------------------------------------------------------------------------
// Web-service PUT

TEST_F(HttpSimpleTest, PutSendsTheTextAsUtf8WithOneZeroByte)
{
    struct Case
    {
        std::string path;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/echo", "{}"},
        {"/echo", "{\"client_request\":\"pull\",\"name\":\"Zo\xc3\xab \xe2\x82\xac\"}"},
        // Redirected with 307 the body is rewound and sent again, whole.
        {"/redirect/307/echo", "{\"access_code\":\"x\"}"},
        // Far larger than one read of libcurl's: the body goes out in many pieces.
        {"/echo", std::string(200000, 'a')},
    };
    for (const Case& c : cases)
    {
        wxString reply;
        wxString err;
        double speed = -1;
        double seconds = -1;
        long status = 0;
        ASSERT_EQ(puHttpSimpleSendData(W(Server().HttpUrl(c.path)), W(c.text), nullptr, "", nullptr,
                                       reply, speed, seconds, err, &status),
                  0)
            << U(err);
        const std::string expected = "method=PUT\nlength=" + std::to_string(c.text.size() + 1) +
                                     "\nagent=PalvaneDownloadService 814\nexpect=100-continue\n" +
                                     "body=" + Hex(c.text) + "00\n";
        EXPECT_EQ(U(reply), expected) << c.path;
        EXPECT_EQ(status, 200);
        EXPECT_GE(speed, 0);
        EXPECT_GE(seconds, 0);
        // The same reply as the bytes received, for the same body given as its bytes.
        std::string bytes;
        const std::string body = c.text + std::string(1, '\0');
        ASSERT_EQ(puHttpSimpleSendBodyBytes(W(Server().HttpUrl(c.path)), body.data(), body.size(),
                                            nullptr, bytes, err),
                  0)
            << U(err);
        EXPECT_EQ(bytes, expected) << c.path;
    }
}

TEST_F(HttpSimpleTest, PutRefusesEmptyTextAndStopsOnTheInterruptFlag)
{
    wxString reply = "untouched";
    wxString err;
    double speed = 0;
    double seconds = 0;
    EXPECT_EQ(puHttpSimpleSendData(W(Server().HttpUrl("/echo")), "", nullptr, "", nullptr, reply,
                                   speed, seconds, err),
              1);
    EXPECT_EQ(err, "Cannot upload empty data string");
    EXPECT_TRUE(Server().Requests().empty());

    bool interrupt = true;
    puHttpContext context;
    EXPECT_EQ(puHttpUploadData(context, W(Server().HttpUrl("/echo")), "{}", nullptr, "7",
                               &interrupt, reply, speed, seconds, err),
              2);
    EXPECT_TRUE(context.WasAborted());
    EXPECT_EQ(err, "Internet comm error: " +
                       wxString::FromUTF8(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)) +
                       " (error 42)");
    EXPECT_EQ(reply, "untouched");
    EXPECT_EQ(context.m_pXferInfoData, nullptr);
}

TEST_F(HttpSimpleTest, ErrorStatusIsNoFailureOutsideTheDownload)
{
    puHttpContext get;
    wxString reply;
    wxString err;
    ASSERT_EQ(puHttpGet(get, W(Server().HttpUrl("/status/404")), reply, err, PUHTTPGET_CONVERT), 0)
        << U(err);
    EXPECT_EQ(reply, "status 404 body");
    EXPECT_EQ(get.m_last_response_http_code, 404);

    double speed = 0;
    double seconds = 0;
    long status = 0;
    ASSERT_EQ(puHttpSimpleSendData(W(Server().HttpUrl("/status/500")), "{}", nullptr, "", nullptr,
                                   reply, speed, seconds, err, &status),
              0)
        << U(err);
    EXPECT_EQ(reply, "status 500 body");
    EXPECT_EQ(status, 500);
}

// ---------------------------------------------------------------------------------------------
// Download

TEST_F(HttpSimpleTest, DownloadWritesTheBodyAndReportsSpeedAndTime)
{
    const std::string data = ServeFile("spot.mxf", 3 * 1024 * 1024 + 17);
    for (const std::string path : {"/files/spot.mxf", "/redirect/302/files/spot.mxf"})
    {
        const std::string target = m_dir.File("download" + std::to_string(path.size()) + ".bin");
        puHttpContext context;
        context.m_secsTimeout = 20;
        double speed = -1;
        double seconds = -1;
        wxString err;
        ASSERT_EQ(puHttpDownloadFile(context, W(Server().HttpUrl(path)), W(target), nullptr,
                                     nullptr, "1", speed, seconds, err),
                  0)
            << U(err);
        EXPECT_TRUE(pvtest::ReadFile(target) == data) << path;
        EXPECT_GT(speed, 0);
        EXPECT_GT(seconds, 0);
        EXPECT_EQ(context.m_last_response_http_code, 200);
        EXPECT_EQ(U(context.m_lasturl), Server().HttpUrl("/files/spot.mxf"));
    }
}

TEST_F(HttpSimpleTest, DownloadFailuresBeforeAndAfterTheRequest)
{
    struct Case
    {
        std::string url;
        std::string target;
        std::string error; // the error text, or a part of it after "..."
        bool requestSent;
    };
    const std::string missing = m_dir.File("no-such-folder/file.bin");
    const std::vector<Case> cases = {
        {Server().HttpUrl("/files/x"), missing, "Could not open path for storage: " + missing,
         false},
        // An error page never passes for the delivery file: nothing of it is written.
        {Server().HttpUrl("/status/404"), m_dir.File("404.bin"), "...(error 22)", true},
        {Server().HttpUrl("/status/503"), m_dir.File("503.bin"), "...(error 22)", true},
        {"file:///etc/hostname", m_dir.File("local.bin"), "...(error 1)", false},
    };
    for (const Case& c : cases)
    {
        const size_t before = Server().Requests().size();
        puHttpContext context;
        double speed = 0;
        double seconds = 0;
        wxString err;
        EXPECT_EQ(puHttpDownloadFile(context, W(c.url), W(c.target), nullptr, nullptr, "1", speed,
                                     seconds, err),
                  1)
            << c.url;
        if (c.error.rfind("...", 0) == 0)
            EXPECT_NE(U(err).find(c.error.substr(3)), std::string::npos) << U(err);
        else
            EXPECT_EQ(U(err), c.error);
        EXPECT_EQ(Server().Requests().size() > before, c.requestSent) << c.url;
        EXPECT_LE(FileSize(c.target), 0) << c.url;
    }
}

TEST_F(HttpSimpleTest, DownloadFileIsPrivateAndNeverReachedThroughALink)
{
    const std::string data = ServeFile("private.bin", 1000);
    const std::string url = Server().HttpUrl("/files/private.bin");
    double speed = 0;
    double seconds = 0;
    wxString err;

    // What stands at the download's name first stays exactly as it was: a planted link (and
    // the file it points to), a file another account made.
    const std::string victim = m_dir.File("victim.txt");
    pvtest::WriteFile(victim, "keep");
    const std::string link = m_dir.File("link.bin");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string planted = m_dir.File("planted.bin");
    pvtest::WriteFile(planted, "another account's");
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    const struct
    {
        std::string name;    // the download's name
        std::string kept;    // the file whose content stays
        std::string content; // that content
    } taken[] = {{link, victim, "keep"}, {planted, planted, "another account's"}};
    for (const auto& t : taken)
    {
        SCOPED_TRACE(t.name);
        puHttpContext refused;
        EXPECT_EQ(puHttpDownloadFile(refused, W(url), W(t.name), nullptr, nullptr, "1", speed,
                                     seconds, err),
                  1);
        EXPECT_EQ(U(err), "Could not open path for storage: " + t.name);
        EXPECT_EQ(pvtest::ReadFile(t.kept), t.content);
    }
    struct stat st;
    ASSERT_EQ(stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(Server().Requests().empty());

    const std::string target = m_dir.File("private.bin");
    puHttpContext context;
    ASSERT_EQ(
        puHttpDownloadFile(context, W(url), W(target), nullptr, nullptr, "1", speed, seconds, err),
        0)
        << U(err);
    EXPECT_TRUE(pvtest::ReadFile(target) == data);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files of this process cannot grow beyond `bytes` while it lives (a write there fails with
// EFBIG instead of raising SIGXFSZ); the earlier limit and action come back afterwards.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_action = signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {bytes, m_saved.rlim_max};
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_action);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool IsSet() const { return m_set; }

private:
    struct rlimit m_saved = {};
    sighandler_t m_action = SIG_DFL;
    bool m_set = false;
};

TEST_F(HttpSimpleTest, DownloadFailsWhenTheFileCannotBeCompleted)
{
    ServeFile("small.bin", 100);
    ServeFile("big.bin", 4 * 1024 * 1024);
    struct Case
    {
        const char* path;
        const char* error;
    };
    // A file that may not grow beyond 50 bytes takes writes into stdio's buffer and refuses
    // them on flush: a small file fails only when it is closed, one larger than the buffer
    // (1 MiB) while it is written.
    const std::string small = m_dir.File("small.bin");
    for (const Case& c : {Case{"/files/small.bin", "Could not close downloaded file "},
                          Case{"/files/big.bin", "(error 23)"}})
    {
        const std::string target = m_dir.File(std::string(c.path).substr(7));
        CapturedLog log;
        puHttpContext context;
        double speed = 0;
        double seconds = 0;
        wxString err;
        int rc = 0;
        {
            FileSizeLimit limit(50);
            ASSERT_TRUE(limit.IsSet());
            rc = puHttpDownloadFile(context, W(Server().HttpUrl(c.path)), W(target), nullptr,
                                    nullptr, "1", speed, seconds, err);
        }
        EXPECT_EQ(rc, 1);
        if (target == small)
        {
            EXPECT_EQ(U(err), "Could not close downloaded file " + small + ": (27) File too large");
        }
        else
        {
            EXPECT_NE(U(err).find(c.error), std::string::npos) << U(err);
            EXPECT_NE(log.m_text.find("Error: file write failed: (27) "), std::string::npos)
                << log.m_text;
        }
    }
}

TEST_F(HttpSimpleTest, ProgressEventsComeAtLeast900MsApartWithTheTransferId)
{
    // About four seconds of 1000-byte chunks every 100 ms.
    const std::string url = Server().HttpUrl("/drip?bytes=40000&chunk=1000&interval=100");
    const std::string target = m_dir.File("drip.bin");
    ProgressSink sink;
    puHttpContext context;
    double speed = 0;
    double seconds = 0;
    wxString err;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(
        puHttpDownloadFile(context, W(url), W(target), &sink, nullptr, "4711", speed, seconds, err),
        0)
        << U(err);
    EXPECT_EQ(FileSize(target), 40000);
    EXPECT_EQ(context.m_pXferInfoData, nullptr);

    ASSERT_GE(sink.m_queuedAt.size(), 3u);
    EXPECT_GE(sink.m_queuedAt.front() - start, std::chrono::milliseconds(899));
    for (size_t i = 1; i < sink.m_queuedAt.size(); ++i)
        // The throttle reads a millisecond clock, so a gap may look one millisecond short.
        EXPECT_GE(sink.m_queuedAt[i] - sink.m_queuedAt[i - 1], std::chrono::milliseconds(899));

    EXPECT_TRUE(sink.m_handled.empty()); // nothing runs before the owner processes its queue
    sink.ProcessAll();
    ASSERT_EQ(sink.m_handled.size(), sink.m_queuedAt.size());
    int previous = 0;
    for (const pveUpdateFileProgress& e : sink.m_handled)
    {
        EXPECT_EQ(e.m_tid, "4711");
        EXPECT_EQ(e.m_total, wxLongLong(40000));
        EXPECT_GT(e.m_now, wxLongLong(0));
        EXPECT_GE(e.GetPercentComplete(), previous);
        EXPECT_LE(e.GetPercentComplete(), 100);
        previous = e.GetPercentComplete();
    }
}

TEST_F(HttpSimpleTest, DownloadStopsOnTheInterruptFlag)
{
    const std::string url = Server().HttpUrl("/drip?bytes=60000&chunk=1000&interval=100");
    const std::string target = m_dir.File("cut.bin");
    double speed = 0;
    double seconds = 0;
    wxString err;

    // Midway: the flag goes up when the first progress event is queued.
    {
        bool interrupt = false;
        ProgressSink sink;
        sink.m_interruptOnFirst = &interrupt;
        puHttpContext context;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(puHttpDownloadFile(context, W(url), W(target), &sink, &interrupt, "9", speed,
                                     seconds, err),
                  1);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(U(err).find("(error 42)") != std::string::npos ||
                    U(err).find("(error 23)") != std::string::npos)
            << U(err);
        EXPECT_GT(FileSize(target), 0); // what was written stays for the caller
        EXPECT_LT(FileSize(target), 60000);
    }
    // Set before the start, without a target: the file sink alone sees it.
    {
        const std::string untouched = m_dir.File("cut before.bin");
        bool interrupt = true;
        puHttpContext context;
        EXPECT_EQ(puHttpDownloadFile(context, W(url), W(untouched), nullptr, &interrupt, "9", speed,
                                     seconds, err),
                  1);
        EXPECT_NE(U(err).find("(error 23)"), std::string::npos) << U(err);
        EXPECT_EQ(FileSize(untouched), 0);
    }
}

TEST_F(HttpSimpleTest, StalledPeerEndsWithTheTimeOutAndRedirectLoopsEnd)
{
    puHttpContext stalled;
    // The handle's own limit is two minutes; a shorter window keeps the test short.
    ASSERT_EQ(curl_easy_setopt(stalled.GetHandle(), CURLOPT_LOW_SPEED_TIME, 2L), CURLE_OK);
    wxString reply;
    wxString err;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(puHttpGet(stalled, W(Server().HttpUrl("/stall")), reply, err, PUHTTPGET_CONVERT), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(U(err).find("(error 28)"), std::string::npos) << U(err);
    EXPECT_TRUE(reply.empty());

    puHttpContext looping;
    EXPECT_EQ(puHttpGet(looping, W(Server().HttpUrl("/loop")), reply, err, PUHTTPGET_CONVERT), 1);
    EXPECT_NE(U(err).find("(error 47)"), std::string::npos) << U(err);
    EXPECT_EQ(CountRequests("http GET /loop"), 31u); // the first request and 30 redirects

    const std::string file = m_dir.File("upload.txt");
    pvtest::WriteFile(file, "x");
    EXPECT_EQ(pvHttpUploadFileMimeWithAccessCode(W(Server().HttpUrl("/loop")), W(file), "code",
                                                 "upload_log", "log_file", reply, err),
              1);
    EXPECT_NE(U(err).find("(error 47)"), std::string::npos) << U(err);
    EXPECT_EQ(CountRequests("http POST /loop"), 51u); // the multipart upload allows 50
}

// ---------------------------------------------------------------------------------------------
// Multipart upload

TEST_F(HttpSimpleTest, MultipartKeepsItsPartsAndPostAcrossRedirects)
{
    const std::string file = m_dir.File("palvane.db");
    const std::string content = std::string("SQLite format 3\0", 16) + Pattern(70000);
    pvtest::WriteFile(file, content);
    const std::string expected = "method=POST\n"
                                 "part name=client_request filename= data=" +
                                 Hex("upload_db") +
                                 "\n"
                                 "part name=access_code filename= data=" +
                                 Hex("AB12-cd34") +
                                 "\n"
                                 "part name=db_file filename=palvane.db data=" +
                                 Hex(content) + "\n";
    for (const std::string path :
         {"/mime-echo", "/redirect/301/mime-echo", "/redirect/302/mime-echo",
          "/redirect/303/mime-echo", "/redirect/307/mime-echo"})
    {
        wxString reply;
        wxString err;
        long status = 0;
        ASSERT_EQ(pvHttpUploadFileMimeWithAccessCode(W(Server().HttpUrl(path)), W(file),
                                                     "AB12-cd34", "upload_db", "db_file", reply,
                                                     err, &status),
                  0)
            << U(err);
        EXPECT_TRUE(U(reply) == expected) << path;
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(CountRequests("http POST /mime-echo"), 5u);
}

// ---------------------------------------------------------------------------------------------
// TLS and redirects between schemes

// The one test that puts a "cacert.pem" beside the program: the test processes run side by side,
// and every other case here must see the folder without one.
TEST_F(HttpSimpleTest, TlsVerification)
{
    const std::string ca = pvtest::ReadFile(Server().CaFile());
    const std::string corrupt = "-----BEGIN CERTIFICATE-----\nnot a certificate\n"
                                "-----END CERTIFICATE-----\n";
    const std::string corruptFile = m_dir.File("corrupt.pem");
    pvtest::WriteFile(corruptFile, corrupt);
    pvtest::WriteFile(Server().FilesDir() + "/tls.txt", std::string(64, 't'));

    struct Case
    {
        const char* name;
        std::string url;
        std::string caPath;     // the context's own CA bundle
        std::string besideProg; // content of "cacert.pem" beside the program, if any
        bool verifyCallback;
        int code;           // libcurl's result
        const char* logged; // a line the failure writes to the log
    };
    const std::string file = "/files/tls.txt";
    const std::vector<Case> cases = {
        {"trusted CA", Server().HttpsUrl(file), Server().CaFile(), "", false, 0, ""},
        {"no CA", Server().HttpsUrl(file), "", "", false, 60,
         "SSL Error Details: SSL certificate verification failed with error code: 20"},
        {"wrong host name", Server().WrongNameUrl(file), Server().CaFile(), "", false, 60,
         "SSL Error Details: "},
        {"cacert.pem beside the program", Server().HttpsUrl(file), "", ca, false, 0, ""},
        {"corrupt cacert.pem is ignored", Server().HttpsUrl(file), "", corrupt, false, 60, ""},
        {"corrupt explicit CA file", Server().HttpsUrl(file), corruptFile, "", false, 77, ""},
        {"http redirected to a host that does not verify", Server().HttpUrl("/to-wrongname" + file),
         Server().CaFile(), "", false, 60, "SSL Error Details: "},
        {"verify callback, trusted CA", Server().HttpsUrl(file), Server().CaFile(), "", true, 0,
         ""},
        {"verify callback, no CA", Server().HttpsUrl(file), "", "", true, 60,
         "SSL Certificate verification failed (depth 0): unable to get local issuer "
         "certificate"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FileBesideProgram> beside;
        if (!c.besideProg.empty())
            beside = std::make_unique<FileBesideProgram>("cacert.pem", c.besideProg);
        CapturedLog log;
        puHttpContext context;
        context.EnableDebugMessages(); // libcurl's own account of the trust it loaded
        wxString err;
        if (!c.caPath.empty())
            context.SetCAPath(W(c.caPath), err);
        if (c.verifyCallback)
        {
            ASSERT_EQ(context.SetSSLVerifyCallback(err), 0) << U(err);
        }
        wxString reply;
        const int rc = puHttpGet(context, W(c.url), reply, err, PUHTTPGET_CONVERT);
        EXPECT_EQ(static_cast<int>(context.m_last_perform_retcode), c.code) << U(err);
        if (c.code == 0)
        {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(reply.length(), 64u);
        }
        else
        {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(err,
                      "Internet comm error: " +
                          wxString::FromUTF8(curl_easy_strerror(static_cast<CURLcode>(c.code))) +
                          wxString::Format(" (error %d)", c.code));
        }
        EXPECT_NE(log.m_text.find(c.logged), std::string::npos) << log.m_text;
        if (!c.besideProg.empty())
        {
            EXPECT_NE(log.m_text.find("Also loading CA bundle file: " + beside->Path()),
                      std::string::npos);
            const bool ignored = c.besideProg == corrupt;
            EXPECT_EQ(log.m_text.find("using system certificate store only") != std::string::npos,
                      ignored);
            // Added to the system store, which stays in use.
            EXPECT_EQ(log.m_text.find("CAfile: " + beside->Path()) != std::string::npos, !ignored);
            EXPECT_NE(log.m_text.find("CApath: /"), std::string::npos);
        }
    }
}

TEST_F(HttpSimpleTest, RedirectFromHttpsToHttpIsRefused)
{
    ServeFile("secret.txt", 10);
    {
        puHttpContext context;
        wxString err;
        context.SetCAPath(W(Server().CaFile()), err);
        wxString reply;
        EXPECT_EQ(puHttpGet(context, W(Server().HttpsUrl("/to-http/files/secret.txt?a=1")), reply,
                            err, PUHTTPGET_CONVERT),
                  1);
        EXPECT_EQ(U(err), "Internet comm error: Redirect from https to http refused: " +
                              Server().HttpUrl("/files/secret.txt") + " (error 42)");
    }
    {
        puHttpContext context;
        wxString err;
        context.SetCAPath(W(Server().CaFile()), err);
        wxString reply;
        double speed = 0;
        double seconds = 0;
        // Not an abort by the caller's flag, so not 2.
        EXPECT_EQ(puHttpUploadData(context, W(Server().HttpsUrl("/to-http/echo")),
                                   "{\"access_code\":\"secret\"}", nullptr, "", nullptr, reply,
                                   speed, seconds, err),
                  1);
        EXPECT_NE(U(err).find("Redirect from https to http refused"), std::string::npos);
    }
    EXPECT_EQ(CountRequests("https GET /to-http/files/secret.txt?a=1"), 1u);
    EXPECT_EQ(CountRequests("https PUT /to-http/echo"), 1u);
    EXPECT_EQ(CountRequests("http GET /files/secret.txt?a=1"), 0u);
    EXPECT_EQ(CountRequests("http PUT /echo"), 0u);

    // The other way is fine.
    puHttpContext upgrade;
    wxString err;
    upgrade.SetCAPath(W(Server().CaFile()), err);
    wxString reply;
    EXPECT_EQ(puHttpGet(upgrade, W(Server().HttpUrl("/to-https/files/secret.txt")), reply, err,
                        PUHTTPGET_CONVERT),
              0)
        << U(err);
    EXPECT_EQ(U(upgrade.m_lasturl), Server().HttpsUrl("/files/secret.txt"));
}

// ---------------------------------------------------------------------------------------------
// What reaches logs and error texts

TEST_F(HttpSimpleTest, LogsAndErrorsShowNoQueryNoUserInformationAndNoBody)
{
    CapturedLog log;
    puHttpContext download;
    double speed = 0;
    double seconds = 0;
    wxString err;
    const std::string url = "http://user:pw-secret@127.0.0.1:" +
                            Server().HttpUrl("/status/404?access_code=CODE-SECRET").substr(17);
    EXPECT_EQ(puHttpDownloadFile(download, W(url), W(m_dir.File("x.bin")), nullptr, nullptr, "1",
                                 speed, seconds, err),
              1);

    puHttpContext put;
    put.EnableDebugMessages();
    wxString reply;
    EXPECT_EQ(puHttpUploadData(put, W(Server().HttpUrl("/echo")),
                               "{\"access_code\":\"BODY-SECRET\"}", nullptr, "", nullptr, reply,
                               speed, seconds, err),
              0);
    EXPECT_NE(U(reply).find(Hex("BODY-SECRET")), std::string::npos);
    EXPECT_NE(log.m_text.find("HD_TX: PUT /echo HTTP/1.1"), std::string::npos) << log.m_text;
    EXPECT_NE(log.m_text.find("puHttpContext::Perform - URL: http://127.0.0.1:"),
              std::string::npos);

    const std::string all = log.m_text + U(err) + U(download.Format()) + U(put.Format());
    for (const char* secret : {"CODE-SECRET", "pw-secret", "BODY-SECRET"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;

    struct Case
    {
        const char* in;
        const char* out;
    };
    for (const Case& c :
         {Case{"http://u:p@h:1/a?b=c", "http://h:1/a"}, Case{"https://h/p@x?y@z", "https://h/p@x"},
          Case{"https://user@h", "https://h"}, Case{"h/x?y", "h/x"}})
        EXPECT_EQ(puUrlForLog(c.in), c.out) << c.in;
}

TEST_F(HttpSimpleTest, DebugStreamMasksQueryCredentialsAndCookies)
{
    CapturedLog log;
    const wxLogLevel level = wxLog::GetLogLevel();
    wxLog::SetLogLevel(wxLOG_Debug);
    ServeFile("debug.txt", 10);
    puHttpContext context;
    context.EnableDebugMessages();
    context.m_strCookies = "sid=COOKIE-SECRET";
    // Through a redirect, whose target keeps the query.
    const std::string url =
        "http://user:pw-secret@127.0.0.1:" +
        Server().HttpUrl("/redirect/302/files/debug.txt?access_code=CODE-SECRET").substr(17);
    wxString reply, err;
    EXPECT_EQ(puHttpGet(context, W(url), reply, err, PUHTTPGET_CONVERT), 0) << U(err);
    wxLog::SetLogLevel(level);

    EXPECT_NE(log.m_text.find("HD_TX: GET /redirect/302/files/debug.txt HTTP/1.1"),
              std::string::npos)
        << log.m_text;
    EXPECT_NE(log.m_text.find("HD_TX: GET /files/debug.txt HTTP/1.1"), std::string::npos)
        << log.m_text;
    EXPECT_NE(log.m_text.find("Authorization: ***"), std::string::npos) << log.m_text;
    EXPECT_NE(log.m_text.find("Cookie: ***"), std::string::npos) << log.m_text;
    for (const char* secret : {"CODE-SECRET", "COOKIE-SECRET", "dXNlcjpwdy1zZWNyZXQ="})
        EXPECT_EQ(log.m_text.find(secret), std::string::npos) << secret << "\n" << log.m_text;
}

TEST(HttpCallbacks, DebugStreamRedactsOutgoingHeaders)
{
    struct Case
    {
        curl_infotype type;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {CURLINFO_HEADER_OUT,
         "GET /ping?access_code=S1&x=y HTTP/1.1\r\nHost: h\r\nAuthorization: Basic S2\r\n"
         "cookie: a=S3; b=S4\r\nAccept: */*\r\n\r\n",
         "HD_TX: GET /ping HTTP/1.1\r\nHost: h\r\nAuthorization: ***\r\ncookie: ***\r\n"
         "Accept: */*\r\n\r\n"},
        {CURLINFO_HEADER_OUT, "POST /a/b HTTP/2\r\nProxy-Authorization: Bearer S5\r\n",
         "HD_TX: POST /a/b HTTP/2\r\nProxy-Authorization: ***\r\n"},
        {CURLINFO_HEADER_OUT, "USER bob\r\n", "HD_TX: USER bob\r\n"},
        {CURLINFO_HEADER_OUT, "PASS S6\r\n", "HD_TX: PASS ***\r\n"},
        {CURLINFO_HEADER_OUT, "pass S7", "HD_TX: pass ***"},
        {CURLINFO_TEXT, "Issue another request to this URL: 'https://u:S8@h:1/x?code=S9'\n",
         "TEXT : Issue another request to this URL: 'https://h:1/x'\n"},
        {CURLINFO_TEXT, "Connected to h (127.0.0.1) port 80\n",
         "TEXT : Connected to h (127.0.0.1) port 80\n"},
        {CURLINFO_HEADER_IN,
         "HTTP/1.1 302 Found\r\nlocation: /x?code=S10\r\nSet-Cookie: sid=S11; Path=/\r\n",
         "HD_RX: HTTP/1.1 302 Found\r\nlocation: /x\r\nSet-Cookie: ***\r\n"},
        {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", "HD_RX: HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases)
    {
        puHttpCommunique_MemoryBlock block;
        std::string in = c.in;
        EXPECT_EQ(puHttpCommunique_DebugWriteMemoryCallback(nullptr, c.type, in.data(), in.size(),
                                                            &block),
                  0);
        EXPECT_EQ(std::string(block.m_memory, block.m_size), c.out) << c.in;
    }
}

TEST_F(HttpSimpleTest, MemoryReplyIsCappedAndNeverThrows)
{
    ServeFile("huge.bin", PU_HTTP_MAX_MEMORY_REPLY + 1);
    puHttpContext context;
    wxString reply = "stale", err;
    EXPECT_EQ(
        puHttpGet(context, W(Server().HttpUrl("/files/huge.bin")), reply, err, PUHTTPGET_NOCONVERT),
        1);
    EXPECT_EQ(err, "Internet comm error: reply larger than 64 MiB refused");
    EXPECT_TRUE(reply.empty());
    unlink((Server().FilesDir() + "/huge.bin").c_str());

    // An exception of an operation becomes its failure.
    EXPECT_EQ(puHttpNoThrow(err, []() -> int { throw std::bad_alloc(); }), 1);
    EXPECT_TRUE(err.StartsWith("Internet comm error: ")) << U(err);
}

TEST_F(HttpSimpleTest, FirstUrlOfAnotherSchemeIsRefused)
{
    const std::string local = m_dir.File("local.txt");
    pvtest::WriteFile(local, "local content");
    const wxString fileUrl = W("file://" + local);
    const wxString target = W("file://" + m_dir.File("written.txt"));
    double speed = 0, seconds = 0;
    long long size = -1;

    struct Case
    {
        const char* what;
        std::function<int(wxString& reply, wxString& err)> run;
    };
    const std::vector<Case> cases = {
        {"get",
         [&](wxString& reply, wxString& err)
         {
             puHttpContext c;
             return puHttpGet(c, fileUrl, reply, err, PUHTTPGET_CONVERT);
         }},
        {"get dict",
         [&](wxString& reply, wxString& err)
         {
             puHttpContext c;
             return puHttpGet(c, W("dict://127.0.0.1:1/x"), reply, err, PUHTTPGET_CONVERT);
         }},
        {"download",
         [&](wxString&, wxString& err)
         {
             puHttpContext c;
             return puHttpDownloadFile(c, fileUrl, W(m_dir.File("down.bin")), nullptr, nullptr, "1",
                                       speed, seconds, err);
         }},
        {"put",
         [&](wxString& reply, wxString& err)
         {
             puHttpContext c;
             return puHttpUploadData(c, target, "text", nullptr, "", nullptr, reply, speed, seconds,
                                     err);
         }},
        {"upload file",
         [&](wxString& reply, wxString& err)
         {
             puHttpContext c;
             return puHttpUploadFile(c, target, W(local), nullptr, "", nullptr, reply, speed,
                                     seconds, err);
         }},
        {"size",
         [&](wxString&, wxString& err)
         {
             puHttpContext c;
             return puFtpGetFileSize_FromSIZE(c, fileUrl, err, size);
         }},
        {"sftp size",
         [&](wxString&, wxString& err)
         {
             puHttpContext c;
             return puFtpGetFileSize_FromSFTP(c, W(Server().HttpUrl("/files/x")), err, size);
         }},
    };
    for (const Case& c : cases)
    {
        wxString reply, err;
        EXPECT_EQ(c.run(reply, err), 1) << c.what;
        EXPECT_NE(U(err).find("(error 1)"), std::string::npos) << c.what << ": " << U(err);
        EXPECT_EQ(U(reply).find("local content"), std::string::npos) << c.what;
    }
    EXPECT_FALSE(wxFileExists(target.Mid(7)));
}

namespace
{
// Runs `body` on a thread whose stack is unmapped when it ends: whatever still points into that
// stack afterwards faults when it is used.
void RunOnThrowawayStack(std::function<void()> body)
{
    constexpr size_t size = 8 * 1024 * 1024;
    void* stack =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    auto run = [](void* arg) -> void*
    {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    munmap(stack, size);
}
} // namespace

TEST_F(HttpSimpleTest, ContextUsedTwiceCallsIntoNothingOfTheFirstOperation)
{
    ServeFile("first.bin", 200000);
    puHttpContext context;
    ProgressSink sink;
    RunOnThrowawayStack(
        [&]()
        {
            context.EnableDebugMessages();
            double speed = 0, seconds = 0;
            wxString err;
            EXPECT_EQ(puHttpDownloadFile(context, W(Server().HttpUrl("/files/first.bin")),
                                         W(m_dir.File("first.bin")), &sink, nullptr, "1", speed,
                                         seconds, err),
                      0)
                << U(err);
            wxString reply;
            EXPECT_EQ(puHttpGet(context, W(Server().HttpUrl("/files/first.bin")), reply, err,
                                PUHTTPGET_NOCONVERT),
                      0)
                << U(err);
        });
    context.DisableDebugMessages();
    // The first operations' sink, progress data and debug block were on the stack that is gone.
    const std::string drip = Server().HttpUrl("/drip?bytes=3000&chunk=1000&interval=100");
    auto second = [&]()
    {
        wxString reply, err;
        const int rc = puHttpGet(context, W(drip), reply, err, PUHTTPGET_CONVERT);
        std::exit(rc == 0 && reply.length() == 3000 ? 0 : 1);
    };
    EXPECT_EXIT(second(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpGlobal, InitIgnoresSigpipeForTheWholeProcess)
{
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &previous), 0);
    signal(SIGPIPE, SIG_DFL);
    wxString err;
    ASSERT_EQ(GlobalHttpInit(err), 0) << U(err);
    struct sigaction now = {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    GlobalHttpTerminate();
    sigaction(SIGPIPE, &previous, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The context's own parts

TEST(HttpContext, StateDumpHidesSecretsAndMimeNeedsAForm)
{
    puHttpContext context;
    ASSERT_TRUE(context.IsValid());
    wxString err;
    context.SetClientCertificate("c.pem", "k.pem", "pass-phrase", err);
    context.m_strCookies = "session=abc";
    const wxString dump = context.Format();
    EXPECT_TRUE(dump.StartsWith("puHttpContext state:\n  m_handle: "));
    EXPECT_NE(dump.Find("  m_strClientKeyPassword: (set)\n"), wxNOT_FOUND);
    EXPECT_NE(dump.Find("  m_strCookies: (set)\n"), wxNOT_FOUND);
    EXPECT_EQ(dump.Find("pass-phrase"), wxNOT_FOUND);
    EXPECT_EQ(dump.Find("abc"), wxNOT_FOUND);
    EXPECT_NE(dump.Find("  m_secsTimeout: -1\n"), wxNOT_FOUND);

    EXPECT_EQ(context.MimeAddPart(err), nullptr);
    EXPECT_EQ(err, "MIME object not initialized. Call InitMime() first.");
    EXPECT_EQ(context.SetMimePost(err), 1);

    wxString cookies;
    EXPECT_EQ(context.PrintCookies(cookies, err), 0);
    EXPECT_EQ(cookies, "Cookies, curl knows:\n(none)\n");

    context.Close();
    context.Close();
    EXPECT_FALSE(context.IsValid());
    EXPECT_FALSE(context.HasConnectivity(err));
    EXPECT_EQ(err, "Could not get internet connection: bad handle");
    wxString reply;
    EXPECT_EQ(puHttpGet(context, "http://127.0.0.1:1/", reply, err, PUHTTPGET_CONVERT), 1);
    EXPECT_EQ(err, "Could not get internet connection: bad handle");
}

TEST(HttpContext, VersionText)
{
    const std::string text = U(puGetLibcurlVersion());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string protocols;
    for (const char* const* p = info->protocols; *p; ++p)
        protocols += std::string(protocols.empty() ? "" : ", ") + *p;
    EXPECT_EQ(text, std::string(info->version) + " with host=" + info->host +
                        ", ssl=" + info->ssl_version + ", libz=" + info->libz_version +
                        ", protocols=(" + protocols +
                        "), libssh=" + (info->libssh_version ? info->libssh_version : ""));
    EXPECT_NE(text.find(", protocols=(dict, file, ftp"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Progress event and callbacks

TEST(HttpProgress, PercentSpeedAndDump)
{
    struct Case
    {
        long long total;
        long long now;
        int percent;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{1024, 512, 50}, Case{1024, 1024, 100},
                          Case{3, 1, 33}, Case{1024, 4096, 100}, Case{1024, -5, 0}})
    {
        pveUpdateFileProgress e;
        e.Init(wxLongLong(c.total), wxLongLong(c.now), 0, "1");
        EXPECT_EQ(e.GetPercentComplete(), c.percent) << c.total << " " << c.now;
        EXPECT_EQ(e.GetPercentCompleteString(), wxString::Format("%d", c.percent));
    }

    pveUpdateFileProgress e(12);
    EXPECT_EQ(e.GetId(), 12);
    e.Init(wxLongLong(1000000), wxLongLong(1000000), 0.0, "77");
    EXPECT_EQ(e.GetAggregateSpeed(), 0);
    e.m_secs_from_start = 8;
    EXPECT_EQ(e.GetAggregateSpeed(), 1000000);

    const wxLongLong big = wxLongLong(1) << 33;
    e.Init(big, big, 8.0, "77");
    EXPECT_EQ(e.Format(), "pveUpdateFileProgress: \nm_total: 8589934592\nm_now: 8589934592\n"
                          "m_secs_from_start: 8.000000\nm_tid: 77\naggregate speed: "
                          "8589934592.000000\npercent complete: 100");

    std::unique_ptr<wxEvent> clone(e.Clone());
    auto* copy = dynamic_cast<pveUpdateFileProgress*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetId(), 12);
    EXPECT_EQ(copy->GetEventType(), pvEVT_PV_UPDATE_FILE_PROGRESS);
    EXPECT_EQ(copy->m_total, big);
    EXPECT_EQ(copy->m_now, big);
    EXPECT_EQ(copy->m_secs_from_start, 8.0);
    EXPECT_EQ(copy->m_tid, "77");
    EXPECT_NE(copy->m_tid.wx_str(), e.m_tid.wx_str());
    EXPECT_STREQ(copy->GetClassInfo()->GetClassName(), L"pveUpdateFileProgress");
}

TEST(HttpProgress, CallbackThrottlesPicksADirectionAndSeesTheInterrupt)
{
    ProgressSink sink;
    bool interrupt = false;
    puHttpCommunique_ProgressData data;
    data.m_tid = "5";
    data.m_pbInterrupt = &interrupt;
    const curl_off_t big = curl_off_t(1) << 33;

    // Without a target: no event, but the interrupt still ends the transfer (a web call's
    // exchange has no one watching its progress and must end at the stop all the same).
    interrupt = true;
    EXPECT_EQ(puHttpCommunique_Progress(&data, 10, 5, 0, 0), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(puHttpCommunique_Progress(nullptr, 10, 5, 0, 0), 0);
    interrupt = false;
    data.m_last_update_ms = pvSysMonotonicMs() - 1000;
    EXPECT_EQ(puHttpCommunique_Progress(&data, 10, 5, 0, 0), 0);
    interrupt = true;
    data.m_last_update_ms = pvSysMonotonicMs();
    data.m_pEvtTarget = &sink;
    EXPECT_EQ(puHttpCommunique_Progress(&data, 10, 5, 0, 0), CURLE_ABORTED_BY_CALLBACK);
    interrupt = false;

    // Within the first 900 ms: nothing.
    EXPECT_EQ(puHttpCommunique_Progress(&data, 10, 5, 0, 0), 0);
    EXPECT_TRUE(sink.m_queuedAt.empty());

    // No bytes moved: no event, but the window restarts.
    data.m_last_update_ms = pvSysMonotonicMs() - 1000;
    EXPECT_EQ(puHttpCommunique_Progress(&data, 10, 0, 10, 0), 0);
    EXPECT_TRUE(sink.m_queuedAt.empty());
    EXPECT_EQ(puHttpCommunique_Progress(&data, 10, 5, 0, 0), 0);
    EXPECT_TRUE(sink.m_queuedAt.empty());

    // Both directions moved: the download pair, in full 64 bits.
    data.m_last_update_ms = pvSysMonotonicMs() - 1000;
    data.m_start_ms = pvSysMonotonicMs() - 2500;
    EXPECT_EQ(puHttpCommunique_Progress(&data, big, big / 2, 100, 50), 0);
    // Only the upload moved.
    data.m_last_update_ms = pvSysMonotonicMs() - 1000;
    EXPECT_EQ(puHttpCommunique_Progress(&data, 0, 0, 100, 50), 0);

    sink.ProcessAll();
    ASSERT_EQ(sink.m_handled.size(), 2u);
    EXPECT_EQ(sink.m_handled[0].m_total, wxLongLong(big));
    EXPECT_EQ(sink.m_handled[0].m_now, wxLongLong(big / 2));
    EXPECT_EQ(sink.m_handled[0].m_secs_from_start, 2.0);
    EXPECT_EQ(sink.m_handled[0].m_tid, "5");
    EXPECT_EQ(sink.m_handled[1].m_total, wxLongLong(100));
    EXPECT_EQ(sink.m_handled[1].m_now, wxLongLong(50));
    EXPECT_EQ(data.m_llBytesTransferred, 50);
}

TEST(HttpCallbacks, MemoryBlocksAndUploadSource)
{
    puHttpCommunique_MemoryBlock block;
    EXPECT_EQ(block.m_memory, nullptr);
    char chunk[] = {'a', 'b', '\0', 'c'};
    EXPECT_EQ(puHttpCommunique_WriteMemoryCallback(chunk, 1, 4, &block), 4u);
    EXPECT_EQ(puHttpCommunique_WriteMemoryCallback(chunk, 2, 1, &block), 2u);
    EXPECT_EQ(block.m_size, 6u);
    EXPECT_EQ(block.m_memory[6], '\0');
    EXPECT_STREQ(block.m_memory, "ab"); // a reply reads as text up to its first zero byte

    puHttpCommunique_MemoryRead empty;
    EXPECT_EQ(empty.Initialize("", nullptr), 1);

    puHttpCommunique_MemoryRead source;
    ASSERT_EQ(source.Initialize(wxString::FromUTF8("\xc3\xa9t\xc3\xa9"), nullptr), 0);
    EXPECT_EQ(source.GetByteCount(), 6); // five UTF-8 bytes and the zero byte
    char out[16] = {1};
    EXPECT_EQ(puHttpCommunique_ReadLocalMemory(out, 1, 4, &source), 4u);
    EXPECT_EQ(puHttpCommunique_ReadLocalMemory(out + 4, 1, 16, &source), 2u);
    EXPECT_EQ(std::string(out, 6), std::string("\xc3\xa9t\xc3\xa9\0", 6));
    EXPECT_EQ(puHttpCommunique_ReadLocalMemory(out, 1, 16, &source), 0u);

    struct Seek
    {
        curl_off_t offset;
        int origin;
        int result;
    };
    for (const Seek& s : {Seek{6, SEEK_SET, 0}, Seek{7, SEEK_SET, -1}, Seek{-1, SEEK_SET, -1},
                          Seek{0, SEEK_CUR, -1}, Seek{0, SEEK_END, -1}})
        EXPECT_EQ(source.Seek(s.offset, s.origin), s.result) << s.offset << " " << s.origin;
    EXPECT_EQ(source.Read(out, 16), 0u);
    EXPECT_EQ(puHttpCommunique_SeekLocalMemory(&source, 1, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(source.Read(out, 16), 5u);
    EXPECT_EQ(puHttpCommunique_SeekLocalMemory(nullptr, 0, SEEK_SET), CURL_SEEKFUNC_FAIL);

    bool interrupt = true;
    puHttpCommunique_MemoryRead stopped;
    ASSERT_EQ(stopped.Initialize("{}", &interrupt), 0);
    EXPECT_EQ(puHttpCommunique_ReadLocalMemory(out, 1, 16, &stopped), size_t(CURL_READFUNC_ABORT));
}

TEST(HttpCallbacks, HeaderLines)
{
    puHttpCommunique_HeaderData headers;
    char line[] = "Content-Length: 42\r\n";
    EXPECT_EQ(puHttpCommunique_Headers(line, 1, strlen(line), &headers), strlen(line));
    EXPECT_EQ(headers.GetLength(), 42);
    EXPECT_EQ(headers.GetLengthAsString(), "42");
    EXPECT_EQ(headers.m_Headers, "Content-Length: 42\r\n\n");
    char lower[] = "content-length: 7\r\n";
    puHttpCommunique_Headers(lower, 1, strlen(lower), &headers);
    EXPECT_EQ(headers.GetLength(), 42);
}
