#include "platform/SystemError.h"

#include <cstdint>

#include "platform/KernelServices.h"

wxString pvGetLastSystemError()
{
    const int code = pvSysLastErrorCode();
    return pvGetStringForErrorCode(static_cast<unsigned long>(static_cast<unsigned>(code)));
}

wxString pvGetStringForErrorCode(unsigned long errCode)
{
    const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(errCode));
    wxString message;
    if (!pvSysErrorMessage(code, message))
        message = wxString::Format("Unknown error %d", code);
    return wxString::Format("(%ld) %s", static_cast<long>(code), message);
}

wxString pvGetLastWindowsError()
{
    const int code = pvSysLastErrorCode();
    const unsigned long shown = static_cast<unsigned long>(static_cast<uint32_t>(code));
    wxString message;
    if (!pvSysErrorMessage(code, message))
        return wxString::Format("(err=%lu)", shown);
    message.Trim(true).Trim(false);
    message.Replace("\r", "");
    message.Replace("\n", " ");
    return wxString::Format("(%lu) %s", shown, message);
}
