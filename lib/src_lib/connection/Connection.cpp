/*
 * Traces each inter-process call under the ipc_connection_base mask. Log opens the line with the
 * command and the masked, bounded topic and item, then renders the payload by its format. Text
 * formats go through pvMaskedBoundedText. Private-format data is deserialized into an array of
 * maps for advises, or into one map otherwise, and each map passes through MaskedMap before it is
 * formatted.
 */
#include "connection/Connection.h"

#include <wx/log.h>
#include <wx/strconv.h>

#include "data_structures/Settings.h"
#include "data_structures/hash_map.h"
#include "utilities/Utils.h"

namespace
{
const char* const f_ACCESS_KEY = "access_id";
} // namespace

pvHashMap pvConnectionBase::MaskedMap(const pvHashMap& map)
{
    // Works on a copy, so the map the caller passed stays as it was.
    pvHashMap masked = map;
    for (auto& pair : masked)
        pair.second = pair.first == f_ACCESS_KEY ? pvMaskAccessCode(pair.second)
                                                 : pvMaskAccessCodeIn(pair.second);
    return masked;
}

namespace
{
bool f_IsAdvise(const wxString& command)
{
    // StartAdvise and StopAdvise also contain Advise but are decoded as a single map, so they are
    // excluded: OnAdvise counts, StartAdvise does not.
    return command.Contains("Advise") && !command.Contains("StartAdvise") &&
           !command.Contains("StopAdvise");
}
} // namespace

pvConnectionBase::pvConnectionBase() = default;

pvConnectionBase::~pvConnectionBase() = default;

wxString pvConnectionBase::wxIPCFormat_to_wxString(wxIPCFormat format) const
{
    // Switches on the int value, so a number with no case here, such as 19 or any above 20, falls
    // to the default text.
    switch (static_cast<int>(format))
    {
    case 0:
        return "wxIPC_INVALID";
    case 1:
        return "wxIPC_TEXT";
    case 2:
        return "wxIPC_BITMAP";
    case 3:
        return "wxIPC_METAFILE";
    case 4:
        return "wxIPC_SYLK";
    case 5:
        return "wxIPC_DIF";
    case 6:
        return "wxIPC_TIFF";
    case 7:
        return "wxIPC_OEMTEXT";
    case 8:
        return "wxIPC_DIB";
    case 9:
        return "wxIPC_PALETTE";
    case 10:
        return "wxIPC_PENDATA";
    case 11:
        return "wxIPC_RIFF";
    case 12:
        return "wxIPC_WAVE";
    case 13:
        return "wxIPC_UNICODETEXT";
    case 14:
        return "wxIPC_ENHMETAFILE";
    case 15:
        return "wxIPC_FILENAME";
    case 16:
        return "wxIPC_LOCALE";
    case 17:
        return "wxIPC_UTF8TEXT";
    case 18:
        return "wxIPC_UTF32TEXT";
    case 20:
        return "wxIPC_PRIVATE";
    default:
        return "unknown wxIPC format";
    }
}

void pvConnectionBase::Log(const wxString& command, const wxString& topic, const wxString& item,
                           const void* data, size_t size, wxIPCFormat format)
{
    if (!wxLog::IsAllowedTraceMask(PV_TRACE_IPC_CONNECTION_BASE))
        return;
    wxLogTrace(PV_TRACE_IPC_CONNECTION_BASE, "%s",
               wxString("Log for wxIPC_FORMAT ") + wxIPCFormat_to_wxString(format));

    // Topic, item and text payloads come from the peer: masked and cut before they are traced.
    const wxString shownItem = pvMaskedBoundedText(item);
    const wxString shownTopic = pvMaskedBoundedText(topic);
    wxString text;
    // Empty parts are left out: an empty topic with item x gives cmd(item="x", and both empty give
    // cmd(. The item is tested after masking, the topic before.
    if (topic.empty() && shownItem.empty())
        text = command + "(";
    else if (topic.empty())
        text = command + "(item=\"" + shownItem + "\",";
    else if (shownItem.empty())
        text = command + "(topic=\"" + shownTopic + "\",";
    else
        text = command + "(topic=\"" + shownTopic + "\",item=\"" + shownItem + "\",";

    size_t count = size;
    const char* bytes = static_cast<const char*>(data);
    switch (static_cast<int>(format))
    {
    case wxIPC_INVALID:
        text += "[invalid data]";
        break;
    case wxIPC_TEXT:
        text += pvMaskedBoundedText(wxString(bytes, wxConvLocal, size));
        break;
    case 13:
        // Case 13 is wxIPC_UNICODETEXT, read as UTF-16LE in whole two-byte units: a size of 7
        // converts 6 bytes, three code units, and drops the odd byte.
        text += pvMaskedBoundedText(wxString(bytes, wxMBConvUTF16LE(), size - size % 2));
        break;
    case wxIPC_UTF8TEXT:
        text += pvMaskedBoundedText(bytes, size);
        break;
    case wxIPC_PRIVATE:
    {
        wxString err;
        count = size;
        if (f_IsAdvise(command))
        {
            pvArrayHashMap maps;
            // A payload that does not deserialize is traced by its error text, never as raw bytes.
            if (maps.deserialize(bytes, count, err) == pvOK)
            {
                for (size_t i = 0; i < maps.GetCount(); ++i)
                    maps[i] = MaskedMap(maps[i]);
                text += maps.format();
            }
            else
                text += "deserialize error: " + err;
        }
        else
        {
            pvHashMap map;
            if (map.deserialize(bytes, count, err) == pvOK)
            {
                map = MaskedMap(map);
                text += map.format();
            }
            else
                text += "deserialize error: " + err;
        }
        break;
    }
    default:
        // Other formats, the bitmap and metafile kinds among them, are not decoded: only a marker
        // is traced.
        text += "[unknown data]";
        break;
    }
    text += wxString::Format(" %zu", count);
    wxLogTrace(PV_TRACE_IPC_CONNECTION_BASE, "%s", text);
}
