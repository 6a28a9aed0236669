#include "service_utilities/placed_copies.h"

#include <map>
#include <mutex>

#include "platform/FileIdentity.h"
#include "platform/SmbClient.h"

namespace
{
// What a placed copy looked like right after it was placed.
struct Stamp
{
    bool share = false;
    pvSysFileIdentity local;
    uint64_t shareSize = 0;

    bool operator==(const Stamp& other) const
    {
        return share == other.share &&
               (share ? shareSize == other.shareSize : local == other.local);
    }
};

bool TakeStamp(const wxString& path, Stamp& stamp)
{
    if (pvSmbIsUncPath(path))
    {
        pvSmbFileInfo info;
        if (pvSmbStat(path, info) != 0 || info.isDirectory)
            return false;
        stamp.share = true;
        stamp.shareSize = info.size;
        return true;
    }
    return pvSysGetFileIdentity(path, stamp.local) == 0;
}

struct Placed
{
    uint32_t crc = 0;
    int64_t size = 0;
    wxString upload_time;
    std::map<wxString, Stamp> copies;
};

std::mutex f_lock;
std::map<int32_t, Placed> f_placed;

bool SameListing(const Placed& placed, const pvDeliveryFile& df)
{
    return placed.crc == df.GetCrc() && placed.size == df.GetFileSize() &&
           placed.upload_time == df.GetFileUploadTime();
}
} // namespace

void pvRememberPlacedCopy(const pvDeliveryFile& df, const wxString& destination)
{
    Stamp stamp;
    const bool readable = TakeStamp(destination, stamp);
    std::lock_guard<std::mutex> lock(f_lock);
    Placed& placed = f_placed[df.GetDfid()];
    if (!SameListing(placed, df))
    {
        placed = Placed();
        placed.crc = df.GetCrc();
        placed.size = df.GetFileSize();
        placed.upload_time = df.GetFileUploadTime();
    }
    if (readable)
        placed.copies[destination] = stamp;
    else
        placed.copies.erase(destination);
}

bool pvIsCopyPlaced(const pvDeliveryFile& df, const wxString& destination)
{
    {
        std::lock_guard<std::mutex> lock(f_lock);
        const auto found = f_placed.find(df.GetDfid());
        if (found == f_placed.end())
            return false;
        if (!SameListing(found->second, df))
        {
            f_placed.erase(found);
            return false;
        }
        if (found->second.copies.count(destination) == 0)
            return false;
    }
    // Read outside the lock: a share may be slow to answer.
    Stamp now;
    const bool readable = TakeStamp(destination, now);
    std::lock_guard<std::mutex> lock(f_lock);
    const auto found = f_placed.find(df.GetDfid());
    if (found == f_placed.end())
        return false;
    const auto copy = found->second.copies.find(destination);
    if (copy == found->second.copies.end())
        return false;
    if (readable && copy->second == now)
        return true;
    found->second.copies.erase(copy);
    return false;
}

void pvForgetPlacedCopies(int32_t dfid)
{
    std::lock_guard<std::mutex> lock(f_lock);
    f_placed.erase(dfid);
}

void pvForgetAllPlacedCopies()
{
    std::lock_guard<std::mutex> lock(f_lock);
    f_placed.clear();
}
