// Delivery records as the web service lists them, for benchmarks that need a full table.
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "data_structures/delivery_file.h"

// Record `i` (from 1) with the server-owned fields set and the local ones at their defaults.
inline pvDeliveryFile pvBenchDeliveryFile(int i)
{
    pvDeliveryFile df;
    df.SetDfid(i);
    df.SetFileName(wxString::Format("spot_%05d.mpg", i));
    df.SetFileUploadTime("2024-03-18T17:37:54.140Z");
    df.SetFileSize(17414816 + i);
    df.SetIsci(wxString::Format("ISCI%05d", i));
    df.SetTitle("Spring sale");
    df.SetAdvertiser("Advertiser");
    df.SetTrt(":30");
    df.SetResolution("1920x1080");
    df.SetUrl(wxString::Format("https://files.example/spots/spot_%05d.mpg", i));
    df.SetDirectory("spots:archive");
    df.SetCrc(0x80000000u + static_cast<uint32_t>(i));
    return df;
}

// Record `i` as a station keeps most of its rows: downloaded, checked and delivered.
inline pvDeliveryFile pvBenchDeliveredFile(int i)
{
    pvDeliveryFile df = pvBenchDeliveryFile(i);
    df.SetFullPath(wxString::Format("/srv/playout/spots/spot_%05d.mpg", i));
    df.SetServerDownloadStart("2024-03-18T17:40:02.000Z");
    df.SetServerDownloadAttempts(1);
    df.SetDownloadBeginTime("2024-03-18T17:40:02.512Z");
    df.SetDownloadEndTime("2024-03-18T17:40:09.087Z");
    df.SetDownloadSuccessHistory("2024-03-18T17:40:09.087Z");
    df.SetPercentComplete(401);
    df.SetAttempts(1);
    df.SetLastModified("2024-03-18T17:40:09.311Z");
    return df;
}
