/*
 * Checks the CRC-32 routines against known values and against each other: the table, the buffer
 * checksum, the file checksum through its raw and its wx entry points, the failure texts, a
 * non-ASCII file name under the C locale, and the file identity that comes back with a checksum.
 * TableCrc is a byte-at-a-time reference that the block-wise file reader must agree with, and
 * RandomBytes supplies a file that spans several read blocks. Each test writes its files into its
 * own pvtest::TempDir.
 */
#include "utilities/crc32.h"

#include <clocale>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/Common.h"
#include "support/TestSupport.h"

namespace
{
// The checksum one table step at a time, to hold the block-wise file checksum against.
uint32_t TableCrc(const std::string& bytes)
{
    // The register starts at all ones and is inverted at the end, so "123456789" gives 0xCBF43926
    // and an empty input gives 0, as the tests below expect.
    uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char c : bytes)
        crc = updateCRC32(c, crc);
    return ~crc;
}

std::string RandomBytes(size_t count)
{
    // A fixed seed, so the big file and its expected CRC are the same on every run.
    std::mt19937 generator(814);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Runs a scope in the C locale, as the service does.
class CLocale
{
public:
    // setlocale with nullptr only queries the current locale. Its name is copied into a
    // std::string because the pointer it returns may be overwritten by the next setlocale call,
    // which the constructor makes straight away.
    CLocale() : m_previous(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, m_previous.c_str()); }

private:
    std::string m_previous;
};
} // namespace

TEST(Crc32, TableAndBuffers)
{
    // Spot checks at both ends and in the middle of the 256-entry table.
    EXPECT_EQ(crc_32_tab[0], 0x00000000U);
    EXPECT_EQ(crc_32_tab[1], 0x77073096U);
    EXPECT_EQ(crc_32_tab[128], 0xEDB88320U);
    EXPECT_EQ(crc_32_tab[255], 0x2D02EF8DU);

    std::string check = "123456789";
    EXPECT_EQ(crc32buf(check.data(), check.size()), 0xCBF43926U);
    EXPECT_EQ(TableCrc(check), 0xCBF43926U);
    // A zero-length buffer gives 0, the inverted all-ones start value.
    EXPECT_EQ(crc32buf(check.data(), 0), 0U);
}

TEST(Crc32, FilesOfEverySize)
{
    pvtest::TempDir dir;
    struct Case
    {
        std::string content;
        uint32_t crc;
    };
    // 3 MiB plus 17 bytes, so the last read block is only partly filled.
    const std::string big = RandomBytes(3 * 1024 * 1024 + 17); // spans several read blocks
    const std::vector<Case> cases = {
        {"", 0U},
        {"123456789", 0xCBF43926U},
        {big, TableCrc(big)},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.File("f" + std::to_string(c.content.size()));
        pvtest::WriteFile(path, c.content);

        // The outputs are seeded with values the call must overwrite, so a result left untouched
        // fails the test.
        uint32_t crc = 1;
        long long count = -5;
        EXPECT_EQ(crc32file(path.c_str(), &crc, &count), RET_CRC32FILE_OK);
        EXPECT_EQ(crc, c.crc);
        EXPECT_EQ(count, static_cast<long long>(c.content.size()));

        pvCrc32 fileCrc = 1;
        wxString error = "untouched";
        EXPECT_EQ(pvFileCrc32(wxString::FromUTF8(path), fileCrc, error), pvOK);
        EXPECT_EQ(fileCrc, c.crc);
        // The check tells its progress as it reads: at least once per MiB.
        size_t told = 0;
        // told counts the progress calls. For the big file it must reach 3 (3145745 / 1048576 in
        // whole numbers); for the two small files the bound is 0.
        EXPECT_TRUE(pvDoesCrc32Match(wxString::FromUTF8(path), c.crc, error, [&] { ++told; }));
        EXPECT_EQ(error, "untouched");
        EXPECT_GE(told, c.content.size() / (1024 * 1024));
    }
}

TEST(Crc32, FailureTexts)
{
    pvtest::TempDir dir;
    const wxString missing = wxString::FromUTF8(dir.File("missing.mxf"));
    const wxString folder = wxString::FromUTF8(dir.Path());
    const std::string checkPath = dir.File("check.mxf");
    pvtest::WriteFile(checkPath, "123456789");
    const wxString check = wxString::FromUTF8(checkPath);

    pvCrc32 crc = 7;
    wxString error;
    // On failure the CRC output keeps its earlier value, 7.
    EXPECT_EQ(pvFileCrc32("", crc, error), pvERROR);
    EXPECT_EQ(error, "Empty file path for CRC32 calculation");
    EXPECT_EQ(crc, 7U);

    EXPECT_EQ(pvFileCrc32(missing, crc, error), pvERROR);
    EXPECT_EQ(error, "Could not open file for CRC32: " + missing);

    // A folder opens but cannot be read.
    EXPECT_EQ(pvFileCrc32(folder, crc, error), pvERROR);
    EXPECT_EQ(error, "Error in stream while calculating CRC32: " + folder);
    uint32_t raw = 0;
    long long count = 0;
    // The raw entry point reports a stream error with count -1. An open failure (next call) leaves
    // the CRC untouched and sets count to 0.
    EXPECT_EQ(crc32file(dir.Path().c_str(), &raw, &count), RET_CRC32FILE_STREAM_ERROR);
    EXPECT_EQ(count, -1);
    raw = 9;
    EXPECT_EQ(crc32file(dir.File("missing.mxf").c_str(), &raw, &count),
              RET_CRC32FILE_FILE_OPEN_ERROR);
    EXPECT_EQ(raw, 9U);
    EXPECT_EQ(count, 0);

    EXPECT_FALSE(pvDoesCrc32Match(missing, 0, error));
    // The match check wraps the checksum's own error text after its prefix.
    EXPECT_EQ(error, "Could not calculate CRC32 of file " + missing +
                         ": Could not open file for CRC32: " + missing);

    const pvCrc32 expected = 1;
    EXPECT_FALSE(pvDoesCrc32Match(check, expected, error));
    // The local CRC is printed in decimal: 0xCBF43926 is 3421780262. The expected value passed in
    // stays 1.
    EXPECT_EQ(error,
              "CRC32 match failure for file " + check + ": Server crc=1 local file crc=3421780262");
    EXPECT_EQ(expected, 1U);
}

TEST(Crc32, NonAsciiFileNameInTheCLocale)
{
    pvtest::TempDir dir;
    const std::string name = dir.File("Spot_\xC3\xA9t\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC.mxf");
    pvtest::WriteFile(name, "123456789");
    // The locale switch comes after the file is written, so only the reads run under "C"; the
    // UTF-8 name must still reach the file system unchanged.
    CLocale cLocale;
    pvCrc32 crc = 0;
    wxString error;
    EXPECT_EQ(pvFileCrc32(wxString::FromUTF8(name), crc, error), pvOK) << error;
    EXPECT_EQ(crc, 0xCBF43926U);
    EXPECT_TRUE(pvDoesCrc32Match(wxString::FromUTF8(name), 0xCBF43926U, error)) << error;
}

// The identity of the file read comes with its CRC; a file written while it is read has no
// CRC to give, as what was read may be neither the old content nor the new.
TEST(Crc32, IdentityOfTheFileReadAndAWriteDuringTheRead)
{
    pvtest::TempDir dir;
    const std::string path = dir.File("spot.mxf");
    pvtest::WriteFile(path, "123456789");
    const wxString file = wxString::FromUTF8(path);
    pvCrc32 crc = 0;
    wxString error;
    pvSysFileIdentity read;
    // An empty pvProgressHook means no progress calls; &read receives the identity of the file as
    // it was read.
    ASSERT_EQ(pvFileCrc32(file, crc, error, pvProgressHook(), &read), pvOK) << error;
    EXPECT_EQ(crc, 0xCBF43926U);
    pvSysFileIdentity now;
    ASSERT_EQ(pvSysGetFileIdentity(file, now), 0);
    // The identity taken during the read matches one taken afterwards, and it records the 9 bytes.
    EXPECT_TRUE(pvSysIsUnchangedSince(read, now));
    EXPECT_EQ(read.size, 9);

    // The first time the hook is called it rewrites the file with different content; the mutable
    // flag in the capture stops it writing again.
    const pvProgressHook writeOnce = [&path, written = false]() mutable
    {
        if (!written)
            pvtest::WriteFile(path, "987654321");
        written = true;
    };
    EXPECT_FALSE(pvDoesCrc32Match(file, 0xCBF43926U, error, writeOnce, &read));
    EXPECT_EQ(error, "Could not calculate CRC32 of file " + file +
                         ": File changed while calculating CRC32: " + file);
}
