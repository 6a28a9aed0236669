#include "utilities/SecretStore.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <wx/base64.h>

#include "platform/FileBytes.h"
#include "platform/FolderAt.h"
#include "platform/OwnFolders.h"
#include "platform/RandomSource.h"
#include "platform/TrustedWay.h"
#include "platform/WholeFile.h"
#include "utilities/File.h"
#include "utilities/Utils.h"

namespace
{

constexpr unsigned char f_FormatVersion = 1;
constexpr size_t f_KeyBytes = 32;
constexpr size_t f_NonceBytes = 12;
constexpr size_t f_TagBytes = 16;
constexpr size_t f_Overhead = 1 + f_NonceBytes + f_TagBytes;

const char* const f_ProtectFailed = "CryptProtectData failed";
const char* const f_UnprotectFailed = "CryptUnprotectData failed";

// Key and plain text bytes are wiped before their memory is given back.
struct pvSecretBytes
{
    std::vector<unsigned char> bytes;
    ~pvSecretBytes() { Wipe(); }
    void Wipe()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes.clear();
    }
};

struct pvCipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using pvCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, pvCipherCtxFree>;

wxString toB64(const unsigned char* data, unsigned long size)
{
    return wxBase64Encode(data, size); // one line, no line breaks
}

wxMemoryBuffer fromB64(const wxString& text)
{
    // Strict: any character outside the alphabet, a misplaced "=" or a short last group fails
    // and gives an empty buffer.
    return wxBase64Decode(text, wxBase64DecodeMode_Strict);
}

bool f_ToUtf16Le(const wxString& text, std::vector<unsigned char>& out)
{
    out.reserve(text.length() * 2);
    auto push = [&out](uint32_t unit)
    {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    };
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
    {
        uint32_t c = static_cast<uint32_t>((*it).GetValue());
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        if (c >= 0x10000)
        {
            c -= 0x10000;
            push(0xD800 + (c >> 10));
            push(0xDC00 + (c & 0x3FF));
        }
        else
            push(c);
    }
    return true;
}

bool f_FromUtf16Le(const unsigned char* bytes, size_t size, wxString& out)
{
    if (size % 2 != 0)
        return false;
    std::wstring text;
    text.reserve(size / 2);
    for (size_t i = 0; i < size; i += 2)
    {
        uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            if (i + 3 >= size)
                return false;
            const uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
        text.push_back(static_cast<wchar_t>(unit));
    }
    out = wxString(text);
    return true;
}

bool f_ReadAll(int fd, unsigned char* buffer, size_t size)
{
    while (size > 0)
    {
        const ssize_t got = read(fd, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

constexpr const char f_KeyName[] = "machine.key";

// 0 with the key from the settings folder open at `dirfd` (`shown` as its way trusts it),
// ENOENT when there is no key file, another error number when the file is unreadable, not a
// key, or not one the process may trust: a link, another account's file, or a file with a
// second name (a damaged key is never replaced: that would orphan every stored secret).
int f_ReadKeyAt(int dirfd, const pvSysShownOwner& shown, pvSecretBytes& key)
{
    const int fd = openat(dirfd, f_KeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    key.bytes.assign(f_KeyBytes, 0);
    int result = 0;
    if (fstat(fd, &st) != 0)
        result = errno;
    else if (!pvSysIsOwnFileOfOneName(st, shown))
        result = EPERM;
    else if (st.st_size != static_cast<off_t>(f_KeyBytes) ||
             !f_ReadAll(fd, key.bytes.data(), f_KeyBytes))
        result = EINVAL;
    close(fd);
    if (result != 0)
        key.Wipe();
    return result;
}

// Writes a new random key under a temporary name in the settings folder open at `dirfd` and
// gives it the key name only while nothing has that name, so when two processes make a key at
// once only the first one counts and both go on with it.
bool f_CreateKeyAt(int dirfd)
{
    pvSecretBytes key;
    key.bytes.assign(f_KeyBytes, 0);
    if (!pvSysRandomBytes(key.bytes.data(), f_KeyBytes))
        return false;
    pvSysWholeFile how;
    how.mode = 0600;
    how.replace = false;
    const int code = pvSysWriteWholeFileAt(dirfd, f_KeyName, key.bytes.data(), f_KeyBytes, how);
    return code == 0 || code == EEXIST;
}

// The machine key; with `create`, a missing key (and its folder) is made first. The settings
// folder is reached, made and held only through the data folders' module.
bool f_LoadKey(bool create, pvSecretBytes& key)
{
    wxString folder;
    wxString err;
    pvSysShownOwner shown;
    int code = 0;
    int dirfd = pvSysOpenDataFolder(pvSysDataFolder::settings, false, {}, folder, shown, code, err);
    int result = dirfd >= 0 ? f_ReadKeyAt(dirfd, shown, key) : code;
    if (result == ENOENT && create)
    {
        if (dirfd < 0)
            dirfd =
                pvSysOpenDataFolder(pvSysDataFolder::settings, true, {}, folder, shown, code, err);
        if (dirfd >= 0 && f_CreateKeyAt(dirfd))
            result = f_ReadKeyAt(dirfd, shown, key);
    }
    pvSysClose(dirfd);
    return result == 0;
}

bool f_Seal(const pvSecretBytes& key, const pvSecretBytes& plain, std::vector<unsigned char>& blob)
{
    const size_t size = plain.bytes.size();
    if (size > static_cast<size_t>(INT_MAX) - f_Overhead)
        return false;
    blob.assign(f_Overhead + size, 0);
    blob[0] = f_FormatVersion;
    unsigned char* nonce = blob.data() + 1;
    unsigned char* cipher = nonce + f_NonceBytes;
    unsigned char* tag = cipher + size;
    if (!pvSysRandomBytes(nonce, f_NonceBytes))
        return false;
    pvCipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The version byte is authenticated as associated data.
    return ctx &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) ==
               1 &&
           EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
           (size == 0 || EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.bytes.data(),
                                           static_cast<int>(size)) == 1) &&
           EVP_EncryptFinal_ex(ctx.get(), cipher + size, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(f_TagBytes),
                               tag) == 1;
}

bool f_Open(const pvSecretBytes& key, const unsigned char* blob, size_t blobSize,
            pvSecretBytes& plain)
{
    if (blobSize < f_Overhead || blob[0] != f_FormatVersion ||
        blobSize > static_cast<size_t>(INT_MAX))
        return false;
    const size_t size = blobSize - f_Overhead;
    const unsigned char* nonce = blob + 1;
    const unsigned char* cipher = nonce + f_NonceBytes;
    const unsigned char* tag = cipher + size;
    plain.bytes.assign(size, 0);
    pvCipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    unsigned char tail[16];
    return ctx &&
           EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) ==
               1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob, 1) == 1 &&
           (size == 0 || EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &len, cipher,
                                           static_cast<int>(size)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(f_TagBytes),
                               const_cast<unsigned char*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), tail, &len) > 0;
}

} // namespace

int pvProtectStringToBase64(const wxString& plain, wxString& outB64, wxString& err)
{
    pvSecretBytes bytes;
    pvSecretBytes key;
    std::vector<unsigned char> blob;
    if (!f_ToUtf16Le(plain, bytes.bytes) || !f_LoadKey(true, key) || !f_Seal(key, bytes, blob))
    {
        err = f_ProtectFailed;
        return pvERROR;
    }
    outB64 = toB64(blob.data(), static_cast<unsigned long>(blob.size()));
    return pvOK;
}

int pvUnprotectStringFromBase64(const wxString& b64, wxString& outPlain, wxString& err)
{
    const wxMemoryBuffer blob = fromB64(b64);
    pvSecretBytes key;
    pvSecretBytes bytes;
    wxString text;
    if (blob.GetDataLen() == 0 || !f_LoadKey(false, key) ||
        !f_Open(key, static_cast<const unsigned char*>(blob.GetData()), blob.GetDataLen(), bytes) ||
        !f_FromUtf16Le(bytes.bytes.data(), bytes.bytes.size(), text))
    {
        err = f_UnprotectFailed;
        return pvERROR;
    }
    outPlain = text;
    return pvOK;
}
