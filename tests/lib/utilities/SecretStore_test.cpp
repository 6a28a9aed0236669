/*
 * Checks that strings protected to base64 round-trip, and that the 32-byte mode-0600 key file is
 * created on the first protect under the folder that ALLUSERSPROFILE names. Each test gets a fresh
 * temporary root with that variable pointed into it, so every test starts without a key. Tests
 * decode blobs and check their layout byte by byte: a version byte of 1, a 12-byte nonce, the
 * UTF-16LE text and a 16-byte tag. They then alter bytes or text, swap or delete the key, plant a
 * damaged key, and race eight threads on first use. Every failure must give the fixed error text
 * and leave the caller's output untouched.
 */
#include "utilities/SecretStore.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/base64.h>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace
{

class SecretStoreTest : public ::testing::Test
{
protected:
    pvtest::TempDir m_root;
    // Members are initialized in declaration order, so m_root exists before this guard builds a
    // path from it. The key therefore lives inside the temporary root and goes away with it.
    pvtest::EnvGuard m_allUsers{"ALLUSERSPROFILE", m_root.File("all")};

    // This is the key file that the first successful protect writes. Tests stat it, delete it or
    // write a damaged one before protecting.
    std::string KeyPath() const { return m_root.File("all/PalvaneApp/machine.key"); }

    // A failure here is non-fatal and prints the error text. The caller then gets whatever b64
    // holds, which is empty unless the call filled it.
    wxString Protect(const wxString& plain)
    {
        wxString b64;
        wxString err;
        EXPECT_EQ(pvOK, pvProtectStringToBase64(plain, b64, err)) << err;
        return b64;
    }

    // Unprotecting must fail with the one failure text and leave the output alone.
    void ExpectUnprotectFails(const wxString& b64)
    {
        // The output is seeded with a marker, so the last check can prove that a failed call does
        // not touch it.
        wxString out = "keep";
        wxString err;
        EXPECT_EQ(pvERROR, pvUnprotectStringFromBase64(b64, out, err));
        EXPECT_EQ("CryptUnprotectData failed", err);
        EXPECT_EQ("keep", out);
    }
};

// Turns a blob into raw bytes so tests can check its layout or alter single bytes.
std::vector<unsigned char> Decode(const wxString& b64)
{
    const wxMemoryBuffer buffer = wxBase64Decode(b64);
    const auto* data = static_cast<const unsigned char*>(buffer.GetData());
    return std::vector<unsigned char>(data, data + buffer.GetDataLen());
}

// Re-encodes an altered byte vector so it can be passed back to unprotect.
wxString Encode(const std::vector<unsigned char>& bytes)
{
    return wxBase64Encode(bytes.data(), bytes.size());
}

} // namespace

TEST_F(SecretStoreTest, RoundTripKeepsTheTextAndUsesOneLineOfBase64)
{
    struct Case
    {
        wxString plain;
        size_t utf16Units;
    };
    // Sizes are counted in UTF-16 units, not characters: the emoji takes a surrogate pair, which
    // is two units, plus one for "!", giving 3. For "secret" the blob is 1 + 12 + 2*6 + 16 = 41
    // bytes.
    const std::vector<Case> cases = {
        {"", 0},
        {"secret", 6},
        {wxString::FromUTF8("p\xC3\xA4sswort \xE2\x82\xAC"), 10}, // "pässwort €"
        {wxString::FromUTF8("\xF0\x9F\x98\x80!"), 3},             // a surrogate pair and "!"
        {wxString(300, 'x'), 300},
    };
    for (const Case& c : cases)
    {
        const wxString b64 = Protect(c.plain);
        EXPECT_EQ(wxString::npos, b64.find_first_of("\r\n"));
        const std::vector<unsigned char> blob = Decode(b64);
        // Version byte, 12-byte nonce, the UTF-16LE units, 16-byte tag.
        ASSERT_EQ(1u + 12u + 2 * c.utf16Units + 16u, blob.size());
        EXPECT_EQ(1, blob[0]);
        // Protecting the same text twice must give different blobs, because each call draws a new
        // nonce.
        EXPECT_NE(b64, Protect(c.plain)) << "a fresh nonce each time";

        wxString out;
        wxString err;
        EXPECT_EQ(pvOK, pvUnprotectStringFromBase64(b64, out, err)) << err;
        EXPECT_EQ(c.plain, out);
    }

    // By now at least one protect has run, so the key must exist with owner-only permissions and
    // exactly 32 bytes.
    struct stat st;
    ASSERT_EQ(0, stat(KeyPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
}

TEST_F(SecretStoreTest, AlteredOrForeignTextsFail)
{
    const wxString good = Protect("secret");
    const std::vector<unsigned char> blob = Decode(good);
    // "secret" is 6 UTF-16 units, so its ciphertext is 12 bytes. The offsets below rely on this:
    // the nonce is bytes 1 to 12, the ciphertext starts at 13 and the tag is the last 16 bytes.
    ASSERT_EQ(1u + 12u + 12u + 16u, blob.size());

    using Change = std::function<void(std::vector<unsigned char>&)>;
    // Both resizes keep a prefix of the real blob, so the tag is cut off or cut short and no
    // longer matches. "version" sets an unknown version value.
    const std::vector<std::pair<const char*, Change>> byteChanges = {
        {"version", [](auto& b) { b[0] = 2; }},
        {"nonce", [](auto& b) { b[1] ^= 0x01; }},
        {"ciphertext", [](auto& b) { b[13] ^= 0x80; }},
        {"tag", [](auto& b) { b.back() ^= 0x01; }},
        {"truncated", [](auto& b) { b.pop_back(); }},
        {"tag missing", [](auto& b) { b.resize(1 + 12 + 12); }},
        {"header only", [](auto& b) { b.resize(1 + 12 + 16); }},
        {"appended byte", [](auto& b) { b.push_back(0); }},
    };
    for (const auto& [name, change] : byteChanges)
    {
        SCOPED_TRACE(name);
        std::vector<unsigned char> altered = blob;
        change(altered);
        ExpectUnprotectFails(Encode(altered));
    }

    // These texts break the base64 itself: a dropped last character, a trailing newline, a leading
    // space or a non-ASCII first character. They must fail with the same text as tampered bytes.
    const std::vector<wxString> texts = {
        "",
        "not base64!",
        good.Mid(0, good.length() - 1),
        good + "\n",
        " " + good,
        "%%%%",
        wxString::FromUTF8("\xC3\xA4") + good.Mid(1),
    };
    for (const wxString& text : texts)
    {
        SCOPED_TRACE(text.utf8_str().data());
        ExpectUnprotectFails(text);
    }
}

TEST_F(SecretStoreTest, AnotherMachinesKeyOrAMissingKeyFails)
{
    const wxString blob = Protect("secret");

    {
        // Another machine: its own key, made by its own first use.
        pvtest::EnvGuard other("ALLUSERSPROFILE", m_root.File("other"));
        // Under the other folder, the first protect makes a separate key. A blob made under the
        // original key must not unprotect there.
        Protect("anything");
        ExpectUnprotectFails(blob);
    }

    // When the guard's scope ends, the original folder is back in effect. Deleting its key must
    // make unprotect fail without creating a new key.
    ASSERT_TRUE(fs::remove(KeyPath()));
    ExpectUnprotectFails(blob);
    EXPECT_FALSE(fs::exists(KeyPath())) << "unprotecting never makes a key";
}

TEST_F(SecretStoreTest, DamagedKeyIsNeverReplaced)
{
    fs::create_directories(m_root.File("all/PalvaneApp"));
    // A 31-byte key is one byte short of the 32 the store writes. Protect must refuse it and leave
    // the file exactly as it was rather than overwrite it.
    pvtest::WriteFile(KeyPath(), std::string(31, 'k'));

    wxString b64 = "keep";
    wxString err;
    EXPECT_EQ(pvERROR, pvProtectStringToBase64("secret", b64, err));
    EXPECT_EQ("CryptProtectData failed", err);
    EXPECT_EQ("keep", b64);
    EXPECT_EQ(std::string(31, 'k'), pvtest::ReadFile(KeyPath()));
}

TEST_F(SecretStoreTest, ConcurrentFirstUseMakesOneKey)
{
    constexpr int threadCount = 8;
    std::vector<wxString> blobs(threadCount);
    // Results start at -1, so a thread that never stored a result cannot pass as pvOK.
    std::vector<int> results(threadCount, -1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back(
            [&, i]
            {
                // Every thread spins until go is set, so all of them reach protect at about the
                // same moment and race to create the missing key.
                while (!go.load())
                    std::this_thread::yield();
                wxString err;
                results[i] =
                    pvProtectStringToBase64(wxString::Format("secret %d", i), blobs[i], err);
            });
    go = true;
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < threadCount; ++i)
    {
        ASSERT_EQ(pvOK, results[i]);
        wxString out;
        wxString err;
        // Each blob must unprotect with the single key left on disk. This shows that every thread
        // encrypted with that same key.
        EXPECT_EQ(pvOK, pvUnprotectStringFromBase64(blobs[i], out, err)) << "thread " << i;
        EXPECT_EQ(wxString::Format("secret %d", i), out);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_root.File("all/PalvaneApp")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"machine.key"}, names) << "no temporary key left behind";
}
