/*
 * Tests the FTP and SFTP helpers of HttpSimple: the URL text encoder and decoder, the parsers for
 * size replies and MLSD listings, size queries by confirmation method, and uploads that restart,
 * stop, time out or are interrupted. The FTP tests run against a vsftpd fixture, with or without
 * TLS, and the SFTP tests against an OpenSSH fixture; each fixture skips its test when its server
 * cannot start. The shared helpers work together: Pattern writes the source content, QuickRestarts
 * and ShortAttempts tune a puHttpContext, UploadFile runs one upload, and CapturedLog gathers the
 * log text that tests search. The global environment runs GlobalHttpInit once, before any test.
 */
#include "utilities/HttpSimpleFtp.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "fixtures/FtpServer.h"
#include "fixtures/SshServer.h"
#include "include/Common.h"
#include "support/TestSupport.h"
#include "utilities/HttpSimple.h"

namespace
{

using Clock = std::chrono::steady_clock;

using pvtest::U;
using pvtest::W;

// Each byte comes from its position as (i*131 + i/977) & 0xff, so content can be rebuilt and
// compared. For example, i=1 gives 131 and i=2 gives 262 & 255 = 6.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return data;
}

// Truncates toward zero to whole milliseconds, so elapsed-time bounds compare against a floor.
long long Millis(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every log line, the DEBUG ones included, for the life of a scope.
class CapturedLog : public wxLog
{
public:
    // Installs itself as the active wxLog target and keeps the previous one for the destructor to
    // restore, so instances must live in strictly nested scopes.
    CapturedLog() { m_previous = wxLog::SetActiveTarget(this); }
    ~CapturedLog() override { wxLog::SetActiveTarget(m_previous); }
    // Each message is appended with a trailing newline; tests search this text for fragments.
    std::string m_text;

protected:
    // The level is discarded, so the captured text cannot show which level a line had.
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { m_text += U(msg) + "\n"; }

private:
    wxLog* m_previous = nullptr;
};

// Raises a flag from another thread after a delay, as the service's main thread would.
class DelayedInterrupt
{
public:
    // The thread holds the flag by reference, so the flag must outlive this object. The destructor
    // joins, so the enclosing scope waits out the delay even when the upload returned sooner.
    DelayedInterrupt(bool& flag, int ms)
        : m_thread(
              [&flag, ms]
              {
                  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                  puRaiseInterrupt(flag);
              })
    {
    }
    ~DelayedInterrupt() { m_thread.join(); }

private:
    std::thread m_thread;
};

// Restarts in tests wait milliseconds, not seconds.
void QuickRestarts(puHttpContext& context, int maxStalled = 2, long firstMs = 20)
{
    context.EnableFtpRestart();
    context.m_ftp_restart_policy.m_maxStalledRestarts = maxStalled;
    context.m_ftp_restart_policy.m_firstBackoffMs = firstMs;
    // The back-off cap is ten times the first wait, e.g. firstMs 100 caps waits at 1000 ms.
    context.m_ftp_restart_policy.m_maxBackoffMs = 10 * firstMs;
}

// Each attempt ends with libcurl's time-out after `timeoutMs`, having sent about
// `bytesPerSecond` * `timeoutMs` / 1000 bytes. The time-out bounds the size queries on the same
// handle too, so it leaves room for a login on a busy machine.
void ShortAttempts(puHttpContext& context, long timeoutMs, curl_off_t bytesPerSecond)
{
    // A failing ASSERT here returns only from this helper, not from the calling test. Worked
    // example: 2000 ms at 600000 B/s sends about 1,200,000 bytes, so a 1,500,000-byte source needs
    // at least two attempts.
    ASSERT_EQ(curl_easy_setopt(context.GetHandle(), CURLOPT_TIMEOUT_MS, timeoutMs), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(context.GetHandle(), CURLOPT_MAX_SEND_SPEED_LARGE, bytesPerSecond),
              CURLE_OK);
}

// Holds the outputs of one upload. rc stays -1 unless the call sets it; in these tests 0 is
// success, 1 failure and 2 an interrupt.
struct Upload
{
    int rc = -1;
    wxString reply;
    wxString err;
    double speed = 0;
    double time = 0;
};

Upload UploadFile(puHttpContext& context, const std::string& url, const std::string& path,
                  bool* interrupt = nullptr)
{
    Upload u;
    // interrupt is null unless the caller passes a flag, as only the interrupt test does.
    u.rc = puHttpUploadFile(context, W(url), W(path), nullptr, "tid", interrupt, u.reply, u.speed,
                            u.time, u.err);
    return u;
}

class HttpSimpleFtpEnvironment : public ::testing::Environment
{
public:
    // Runs once before any test; a failed init makes SetUp fail fatally and reports the returned
    // text.
    void SetUp() override
    {
        wxString err;
        ASSERT_EQ(GlobalHttpInit(err), 0) << U(err);
    }
};
// Registering at static initialisation hands the environment to gtest, which owns it from then on.
const auto* const f_environment = ::testing::AddGlobalTestEnvironment(new HttpSimpleFtpEnvironment);

} // namespace

// ---------------------------------------------------------------------------------------------
// URL texts

TEST(UrlTextTest, EncodeTable)
{
    // From the rows: letters, digits and '.' are kept, space becomes '+', and every other
    // printable ASCII punctuation mark, '-', '_' and '~' included, becomes %XX in upper-case hex.
    // Bytes above ASCII, control characters and the empty string pass through unchanged.
    struct Row
    {
        const char* in;
        const char* out;
    } rows[] = {
        {"a b/c.d~", "a+b%2Fc.d%7E"},
        {"Clip_01.mpg", "Clip%5F01.mpg"},
        {"plain.text09", "plain.text09"},
        {"!\"#$%&'()*+,-/", "%21%22%23%24%25%26%27%28%29%2A%2B%2C%2D%2F"},
        {":;<=>?@[\\]^_`{|}~", "%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%5F%60%7B%7C%7D%7E"},
        {"caf\xC3\xA9\t\n", "caf\xC3\xA9\t\n"}, // outside ASCII and control characters stay
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(U(puUrlEncode(W(row.in))), row.out) << row.in;
}

TEST(UrlTextTest, DecodeTable)
{
    // From the rows: only upper-case escapes of punctuation are decoded, '+' becomes a space, and
    // incomplete or lower-case escapes stay as text.
    struct Row
    {
        const char* in;
        const char* out;
    } rows[] = {
        {"a+b%2Fc%20d", "a b/c d"},
        {"%2f%2a%2E%0A", "%2f%2a%2E%0A"}, // lower case, the full stop and control codes stay
        {"%2B+", "+ "},
        {"%252F", "%2F"}, // one pass: a decoded "%" starts nothing
        {"%2521", "%21"},
        {"%25%25", "%%"},
        {"%", "%"},
        {"ab%2", "ab%2"},
        {"%C3%A9", "%C3%A9"},
        {"caf\xC3\xA9%7E", "caf\xC3\xA9~"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(U(puUrlDecode(W(row.in))), row.out) << row.in;

    const wxString all = W("x !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~y");
    // Encoding and then decoding every printable punctuation mark and the space gives back the
    // input.
    EXPECT_EQ(puUrlDecode(puUrlEncode(all)), all);
}

// ---------------------------------------------------------------------------------------------
// Size replies and listings

TEST(FtpSizeParseTest, SizeReplyTable)
{
    // The Content-Length line must open the reply; the row where it follows another header fails.
    struct Row
    {
        const char* reply;
        bool ok;
        long long size;
    } rows[] = {
        {"Content-Length: 5000\r\nAccept-ranges: bytes\r\n", true, 5000},
        {"Content-Length: 0\r\n", true, 0},
        {"Content-Length: 6000000000\r\n", true, 6000000000LL},
        {"", false, 0},
        {"Last-Modified: Mon, 01 Jan 2024\r\nContent-Length: 5\r\n", false, 0},
        {"Content-Length: many\r\n", false, 0},
    };
    for (const Row& row : rows)
    {
        // The -7 start value is checked only for rows that parse, so the parser may leave any
        // value on failure.
        long long size = -7;
        EXPECT_EQ(puFtpParseSizeReply(W(row.reply), size), row.ok) << row.reply;
        if (row.ok)
        {
            EXPECT_EQ(size, row.size) << row.reply;
        }
    }
}

TEST(FtpSizeParseTest, MlsdListingTable)
{
    // Lines end in CRLF or a bare LF, a blank line sits in the middle, and the facts come in
    // varying order, so the parser must cope with each.
    const std::string listing = "type=cdir;modify=20240101120000; .\r\n"
                                "type=file;size=1234;modify=20240101120000; clip.mpg\r\n"
                                "\r\n"
                                "size=99;type=file; other.mpg\r\n"
                                "type=file; size=1.mpg\r\n"
                                "type=file;modify=20240101120000; nosize.mpg\n"
                                "type=file;size=abc; bad.mpg\r\n"
                                "type=file;size=7; Clip.MPG\r\n";
    // Name matching is case-sensitive (CLIP.mpg is not found). A malformed size gives rc 1 with a
    // message quoting the line, while an absent name gives pvNOT_FOUND and leaves err empty.
    struct Row
    {
        const char* name;
        int rc;
        long long size;
        const char* err;
    } rows[] = {
        {"clip.mpg", 0, 1234, ""},
        {"other.mpg", 0, 99, ""},
        {"Clip.MPG", 0, 7, ""},
        {"size=1.mpg", 1, 0,
         "Unterminated size listing in directory listing: type=file; size=1.mpg"},
        {"nosize.mpg", 1, 0,
         "Couldn't find size of file in directory listing: "
         "type=file;modify=20240101120000; nosize.mpg"},
        {"bad.mpg", 1, 0,
         "Could not convert size in directory listing: type=file;size=abc; bad.mpg"},
        {"missing.mpg", pvNOT_FOUND, 0, ""},
        {"CLIP.mpg", pvNOT_FOUND, 0, ""},
    };
    for (const Row& row : rows)
    {
        long long size = 0;
        wxString err;
        EXPECT_EQ(puFtpParseMlsdListing(W(listing), W(row.name), size, err), row.rc) << row.name;
        EXPECT_EQ(size, row.size) << row.name;
        EXPECT_EQ(U(err), row.err) << row.name;
    }
}

TEST(FtpSizeParseTest, LocalFileMethodAsksNobody)
{
    puHttpContext context;
    context.m_ftp_confirmation_method = puFtpConfirmationMethod_localfile;
    wxString err;
    long long size = -1;
    long long read = 4321;
    // Port 1 on loopback: any network call would fail.
    EXPECT_EQ(puFtpGetFileSize(context, "ftp://127.0.0.1:1/x.bin", err, size, read), 0);
    EXPECT_EQ(size, 4321);

    // An out-of-range method value yields rc 1 and the exact message below.
    context.m_ftp_confirmation_method = static_cast<puFtpConfirmationMethod>(9);
    EXPECT_EQ(puFtpGetFileSize(context, "ftp://127.0.0.1:1/x.bin", err, size, read), 1);
    EXPECT_EQ(err, "Unhandled ftp verifiation method");
}

// ---------------------------------------------------------------------------------------------
// FTP against vsftpd

namespace
{

// Each test starts its own vsftpd. SetUp runs after construction, so the Tls override of a
// subclass takes effect.
class FtpUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        PVTEST_PEER_STARTED_OR_SKIP(m_server.Start(Tls(), why), "vsftpd", why);
    }
    virtual bool Tls() const { return false; }

    std::string Source(const std::string& name, size_t size)
    {
        const std::string path = m_dir.File(name);
        pvtest::WriteFile(path, Pattern(size));
        return path;
    }
    std::string Remote(const std::string& name) const
    {
        // Reads the server's file straight from its home folder on disk, so checks see the stored
        // bytes, not what FTP reports.
        return pvtest::ReadFile(m_server.HomePath() + "/" + name);
    }
    bool RemoteExists(const std::string& name) const
    {
        struct stat st;
        return stat((m_server.HomePath() + "/" + name).c_str(), &st) == 0;
    }

    pvtest::FtpServer m_server;
    pvtest::TempDir m_dir;
};

class FtpsUploadTest : public FtpUploadTest
{
protected:
    bool Tls() const override { return true; }
};

} // namespace

// The rows show the default method trying SIZE and then MLSD. err is checked even when rc is 0,
// because it holds the diagnostic of the query that ran last.
TEST_F(FtpUploadTest, SizeQueriesByMethod)
{
    pvtest::WriteFile(m_server.HomePath() + "/there.bin", Pattern(5000));
    struct Row
    {
        puFtpConfirmationMethod method;
        const char* file;
        int rc;
        long long size;
        const char* errStart; // the diagnostic of the query that ran last
    } rows[] = {
        {puFtpConfirmationMethod_SIZE, "there.bin", 0, 5000,
         "----- FTP SIZE Failed:  output -----"},
        {puFtpConfirmationMethod_default, "there.bin", 0, 5000, "----- FTP SIZE Failed:"},
        {puFtpConfirmationMethod_SIZE, "missing.bin", 1, 0, "----- FTP SIZE Failed:"},
        // vsftpd knows no MLSD, so the listing fails too.
        {puFtpConfirmationMethod_default, "missing.bin", 1, 0, "----- FTP MLSD FAILED: output"},
        {puFtpConfirmationMethod_MLSD, "there.bin", 1, 0, "----- FTP MLSD FAILED: output"},
    };
    const std::string site = "ftp://127.0.0.1:" + std::to_string(m_server.Port()) + "/";
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.file) + " method " + std::to_string(row.method));
        puHttpContext context;
        context.m_ftp_confirmation_method = row.method;
        wxString err;
        long long size = -1;
        // read is 1 here, and a size of 5000 or 0 proves these methods ignore it.
        long long read = 1;
        EXPECT_EQ(puFtpGetFileSize(context, W(m_server.Url(row.file)), err, size, read), row.rc);
        EXPECT_EQ(size, row.size);
        EXPECT_TRUE(err.StartsWith(row.errStart)) << U(err);
        // URLs in diagnostics carry no credentials.
        EXPECT_EQ(U(err).find(m_server.Password()), std::string::npos) << U(err);
        // MLSD diagnostics name the folder URL, still without credentials, and the dirname "/".
        if (err.StartsWith("----- FTP MLSD"))
        {
            EXPECT_NE(U(err).find("\nURL = " + site + "  dirname = /\n"), std::string::npos)
                << U(err);
        }
    }
}

TEST_F(FtpUploadTest, UploadWithoutRestart)
{
    const std::string source = Source("src.bin", 300000);
    puHttpContext context;
    const Upload u = UploadFile(context, m_server.Url("plain.bin"), source);
    ASSERT_EQ(u.rc, 0) << U(u.err);
    EXPECT_EQ(Remote("plain.bin"), pvtest::ReadFile(source));
    EXPECT_GT(u.speed, 0);
    // After the upload, the context keeps none of its per-transfer pointers.
    EXPECT_EQ(context.m_pReadFile, nullptr);
    EXPECT_EQ(context.m_pHeaderText, nullptr);
    EXPECT_EQ(context.m_pXferInfoData, nullptr);

    wxString reply, err;
    double speed = 0, time = 0;
    // A missing local file ends the upload at once with rc 1 and a message naming the path.
    EXPECT_EQ(puHttpSimpleUpload(W(m_server.Url("x.bin")), W(m_dir.File("none")), nullptr, "",
                                 nullptr, reply, speed, time, err),
              1);
    EXPECT_EQ(err, "Could not open file for reading: " + W(m_dir.File("none")));
}

TEST_F(FtpUploadTest, TimedOutUploadResumesFromRemoteSize)
{
    const std::string source = Source("src.bin", 1500000);
    puHttpContext context;
    // Up to five stalled restarts; each 2000 ms attempt moves about 1.2 MB of the 1.5 MB source.
    QuickRestarts(context, 5);
    ShortAttempts(context, 2000, 600000);
    CapturedLog log;
    const Upload u = UploadFile(context, m_server.Url("resumed.bin"), source);
    ASSERT_EQ(u.rc, 0) << U(u.err) << log.m_text;
    EXPECT_EQ(Remote("resumed.bin"), pvtest::ReadFile(source));
    // At least one attempt timed out (28) and the next one appended to the server's copy.
    EXPECT_NE(log.m_text.find("Iteration = 0 Error during perform: "), std::string::npos);
    EXPECT_NE(log.m_text.find("(error 28)"), std::string::npos);
    // APPE in the server log shows the next attempt appended from the server's size instead of
    // starting over.
    EXPECT_NE(m_server.LogText().find("\"APPE resumed.bin\""), std::string::npos)
        << m_server.LogText();
}

TEST_F(FtpUploadTest, EmptyRemoteNeverCountsAsComplete)
{
    // The transfer itself succeeds, but a server copy of 0 bytes is never taken as complete.
    const std::string source = Source("empty.bin", 0);
    puHttpContext context;
    QuickRestarts(context);
    CapturedLog log;
    const Upload u = UploadFile(context, m_server.Url("empty.bin"), source);
    EXPECT_EQ(u.rc, 1);
    EXPECT_TRUE(RemoteExists("empty.bin"));
    EXPECT_NE(log.m_text.find("FTP failure to restart: "), std::string::npos) << log.m_text;
    EXPECT_NE(log.m_text.find(" confirmation ok NOT sane_result,"), std::string::npos)
        << log.m_text;
}

TEST_F(FtpUploadTest, RefusedUploadBacksOffAndStops)
{
    // A folder the account may not write to: every STOR is refused (libcurl's 25).
    ASSERT_EQ(mkdir((m_server.HomePath() + "/locked").c_str(), 0755), 0);
    const std::string source = Source("src.bin", 1000);
    puHttpContext context;
    // maxStalled 2 allows three attempts in all; the 1000 ms cap is not reached.
    QuickRestarts(context, /*maxStalled=*/2, /*firstMs=*/100);
    CapturedLog log;
    const auto start = Clock::now();
    const Upload u = UploadFile(context, m_server.Url("locked/refused.bin"), source);
    const long long elapsed = Millis(Clock::now() - start);
    EXPECT_EQ(u.rc, 1);
    EXPECT_TRUE(u.err.StartsWith("FTP upload stopped after 3 attempts\nIteration = 2 Error during "
                                 "perform: "))
        << U(u.err);
    EXPECT_NE(U(u.err).find("(error 25)"), std::string::npos) << U(u.err);
    // One logged error per attempt, so exactly three.
    EXPECT_EQ(Count(log.m_text, "Error: \nIteration = "), 3u) << log.m_text;
    // Two waits, 200 and 400 ms: the back-off doubles while nothing arrives.
    EXPECT_GE(elapsed, 600);
    // The upper bound only guards against a hang; the waits alone need 600 ms.
    EXPECT_LT(elapsed, 5000);
}

TEST_F(FtpUploadTest, CompleteServerCopyIsJudgedByTheUploadsOwnCode)
{
    // The STOR is refused (25), yet the server already holds the whole file: the size query
    // that confirms it succeeds, and the upload's failure is still the one reported.
    ASSERT_EQ(mkdir((m_server.HomePath() + "/locked").c_str(), 0755), 0);
    const std::string source = Source("src.bin", 4000);
    pvtest::WriteFile(m_server.HomePath() + "/locked/done.bin", pvtest::ReadFile(source));
    puHttpContext context;
    QuickRestarts(context);
    // SIZE is the query that confirms the server's copy.
    context.m_ftp_confirmation_method = puFtpConfirmationMethod_SIZE;
    CapturedLog log;
    const Upload u = UploadFile(context, m_server.Url("locked/done.bin"), source);
    // rc 0 shows a complete, confirmed server copy counts as success, while the log still records
    // the refusal.
    EXPECT_EQ(u.rc, 0) << U(u.err);
    const size_t at = log.m_text.find("FTPDEBUG-Curl returned error even though remote file size "
                                      "is correct: ");
    ASSERT_NE(at, std::string::npos) << log.m_text;
    EXPECT_NE(log.m_text.find("(error 25)", at), std::string::npos) << log.m_text;
}

TEST_F(FtpUploadTest, AttemptLimitEndsEvenAnAdvancingUpload)
{
    const std::string source = Source("src.bin", 1200000);
    puHttpContext context;
    QuickRestarts(context);
    context.m_ftp_restart_policy.m_maxAttempts = 2;
    // 300 ms at 1,000,000 B/s moves about 300,000 bytes per attempt, so 1,200,000 bytes need at
    // least four attempts; two are allowed.
    ShortAttempts(context, 300, 1000000);
    const Upload u = UploadFile(context, m_server.Url("limited.bin"), source);
    EXPECT_EQ(u.rc, 1);
    EXPECT_TRUE(u.err.StartsWith("FTP upload stopped after 2 attempts")) << U(u.err);
}

TEST_F(FtpUploadTest, InterruptIsAnAbort)
{
    ASSERT_EQ(mkdir((m_server.HomePath() + "/locked").c_str(), 0755), 0);
    const std::string source = Source("src.bin", 2000000);
    struct Row
    {
        const char* what;
        const char* target;
        long firstBackoffMs;
    } rows[] = {
        {"during a slow transfer", "slow.bin", 20},
        {"while waiting to restart", "locked/refused.bin", 10000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        puHttpContext context;
        QuickRestarts(context, 5, row.firstBackoffMs);
        ShortAttempts(context, 30000, 200000);
        bool interrupt = false;
        const auto start = Clock::now();
        Upload u;
        {
            DelayedInterrupt raise(interrupt, 300);
            u = UploadFile(context, m_server.Url(row.target), source, &interrupt);
        }
        EXPECT_EQ(u.rc, 2) << U(u.err);
        // Under 3 s shows that neither the transfer nor the wait ran to its end.
        EXPECT_LT(Millis(Clock::now() - start), 3000);
    }
}

TEST_F(FtpUploadTest, ClientAskingForTlsRefusesClearServer)
{
    const std::string source = Source("src.bin", 1000);
    puHttpContext context;
    // The client demands TLS from a server without it; libcurl's 64 follows, and no PASS in the
    // server log shows the password was never sent.
    context.m_bFtpExplicitSSL = true;
    const Upload u = UploadFile(context, m_server.Url("clear.bin"), source);
    EXPECT_EQ(u.rc, 1);
    EXPECT_NE(U(u.err).find("(error 64)"), std::string::npos) << U(u.err);
    EXPECT_FALSE(RemoteExists("clear.bin"));
    EXPECT_EQ(m_server.LogText().find("\"PASS"), std::string::npos) << m_server.LogText();
}

TEST_F(FtpsUploadTest, UploadOverTlsAndClearLoginRefused)
{
    const std::string source = Source("src.bin", 200000);
    {
        puHttpContext context;
        context.m_bFtpExplicitSSL = true;
        // The fixture's CA file lets libcurl verify the server certificate.
        context.m_strCAPath = W(m_server.CaFile());
        const Upload u = UploadFile(context, m_server.Url("secure.bin"), source);
        ASSERT_EQ(u.rc, 0) << U(u.err) << m_server.LogText();
        EXPECT_EQ(Remote("secure.bin"), pvtest::ReadFile(source));
    }
    {
        // The server refuses a login in clear text (530, libcurl's 67).
        puHttpContext context;
        // No TLS request is made, so the login goes out in clear text.
        const Upload u = UploadFile(context, m_server.Url("clear.bin"), source);
        EXPECT_EQ(u.rc, 1);
        EXPECT_NE(U(u.err).find("(error 67)"), std::string::npos) << U(u.err);
        EXPECT_FALSE(RemoteExists("clear.bin"));
    }
}

// ---------------------------------------------------------------------------------------------
// SFTP against OpenSSH

namespace
{

// Each test starts its own sshd and skips when it cannot.
class SftpUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        PVTEST_PEER_STARTED_OR_SKIP(m_server.Start(why), "sshd", why);
    }

    std::string Source(const std::string& name, size_t size)
    {
        const std::string path = m_dir.File(name);
        pvtest::WriteFile(path, Pattern(size));
        return path;
    }
    bool RemoteExists(const std::string& name) const
    {
        struct stat st;
        return stat((m_server.HomePath() + "/" + name).c_str(), &st) == 0;
    }

    pvtest::SshServer m_server;
    pvtest::TempDir m_dir;
};

} // namespace

TEST_F(SftpUploadTest, HostKeyIsChecked)
{
    const std::string source = Source("src.bin", 50000);
    struct Row
    {
        const char* what;
        std::string knownHosts;
        std::string sha256;
        int rc;
    } rows[] = {
        {"known hosts", m_server.KnownHostsFile(), "", 0},
        {"fingerprint", "", m_server.HostKeySha256(), 0},
        {"nothing configured", "", "", 1},
        {"another key in known hosts", m_server.WrongKnownHostsFile(), "", 1},
        {"another fingerprint", "", "47x2qZA9VsxzUB7aWs8fthb3OD2dCaSbL1YfT0lugu4", 1},
    };
    // Each row uploads to its own name (key0.bin, key1.bin, ...), so an earlier success cannot
    // make a later RemoteExists true.
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        const std::string name = "key" + std::to_string(n++) + ".bin";
        puHttpContext context;
        context.m_ssh_private_keyfile = W(m_server.KeyFile());
        context.m_ssh_known_hosts = W(row.knownHosts);
        context.m_ssh_host_key_sha256 = W(row.sha256);
        const Upload u = UploadFile(context, m_server.Url(name), source);
        EXPECT_EQ(u.rc, row.rc) << U(u.err) << m_server.LogText();
        EXPECT_EQ(RemoteExists(name), row.rc == 0);
        if (row.rc != 0)
        {
            // A failed host key check surfaces as libcurl's 60, and no file reaches the server.
            EXPECT_NE(U(u.err).find("(error 60)"), std::string::npos) << U(u.err);
        }
    }
}

TEST_F(SftpUploadTest, TimedOutUploadResumesFromSftpSize)
{
    const std::string source = Source("src.bin", 1500000);
    puHttpContext context;
    context.m_ssh_private_keyfile = W(m_server.KeyFile());
    context.m_ssh_known_hosts = W(m_server.KnownHostsFile());
    // With the sftp method, restarts take the remote size over SFTP.
    context.m_ftp_confirmation_method = puFtpConfirmationMethod_sftp;
    QuickRestarts(context, 5);
    ShortAttempts(context, 2000, 600000);
    CapturedLog log;
    const Upload u = UploadFile(context, m_server.Url("resumed.bin"), source);
    ASSERT_EQ(u.rc, 0) << U(u.err) << log.m_text;
    EXPECT_EQ(pvtest::ReadFile(m_server.HomePath() + "/resumed.bin"), pvtest::ReadFile(source));
    EXPECT_NE(log.m_text.find("(error 28)"), std::string::npos) << log.m_text;

    wxString err;
    long long size = 0;
    // Asking again after the upload confirms the size query reports the full 1,500,000 bytes.
    EXPECT_EQ(puFtpGetFileSize_FromSFTP(context, W(m_server.Url("resumed.bin")), err, size), 0)
        << U(err);
    EXPECT_EQ(size, 1500000);
}
