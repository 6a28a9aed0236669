// The web-service protocol: the JSON exchange and the three exchanges of a web-call cycle.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include <wx/datetime.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "database/state_table.h"
#include "platform/MonotonicClock.h"
#include "service_utilities/clock_step.h"
#include "service_utilities/webcall.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

static const char* const f_trace = "webcall";

// Traces and logs of outside text: the access code masked, then cut to its first characters.
static wxString ForLog(const wxString& text)
{
    return pvMaskedBoundedText(text);
}

// How a reply that cannot be read is quoted in the error: masked before it is cut.
static wxString CiteReply(const char* bytes, size_t length)
{
    return pvMaskedBoundedText(bytes, length);
}

int puJsonGetFromAutomation(pvJsonValue& request, pvJsonValue& reply, wxString& err)
{
    const wxString access_code = gAppSettings.GetAccessId();
    request["access_code"] = access_code;
    const wxString address = gAppSettings.GetPalvaneWebSite();
    const wxString body = request.ToStyledString();

    // The reply stays in its bytes: a wide copy of it would cost four times its size.
    std::string reply_bytes;
    wxString transport_error;
    if (puHttpSimpleSendDataBytes(address, body, reply_bytes, transport_error) != 0)
    {
        err = "puJsonGetFromAutomation failure: " + ForLog(transport_error);
        pvJsonValue logged = request;
        logged["access_code"] = pvMaskAccessCode(access_code);
        wxLogError("%s", err + "\nurl: " + address + "\nhtml From URL: " +
                             pvMaskedBoundedText(reply_bytes.data(), reply_bytes.size()) +
                             "\nhtml To URL: " + ForLog(logged.ToStyledString()));
        return pvERROR;
    }

    wxString parse_error;
    pvJsonValue parsed;
    if (pvJsonParseUtf8(reply_bytes, parsed, parse_error, CiteReply) != pvOK)
    {
        err = parse_error;
        return pvERROR;
    }
    reply = parsed;
    if (reply.Item("response").AsString() == "error")
    {
        err = "Error: " + ForLog(reply.Item("message").AsString());
        return pvERROR;
    }
    return pvOK;
}

// The text of a reply member, "null" when it is missing.
static wxString MemberText(const pvJsonValue& object, const wxString& key)
{
    const pvJsonValue member = object.Item(key);
    return member.IsValid() ? member.AsString() : wxString("null");
}

// The pull's reply for a trace: each pending command line masked as the shell reads it before
// the line is written into the JSON text, where its quotes become escapes.
static pvJsonValue ReplyForTrace(const pvJsonValue& reply)
{
    pvJsonValue traced = reply;
    if (!traced.Item("pending_commands").IsArray())
        return traced;
    pvJsonValue& pending = traced["pending_commands"];
    for (size_t i = 0; i < pending.Size(); ++i)
    {
        pvJsonValue& command = pending[i];
        if (command.HasMember("command") && command.Item("command").IsString())
            command["command"] = pvMaskAccessCodeIn(command.Item("command").AsString());
    }
    return traced;
}

// ---------------------------------------------------------------------------------------------
// Pull

// The rows whose texts the web service sends too long, told once each: the list comes again
// with every cycle.
static pvToldOnce f_cutTold;

// The reply's delivery list as records, converted whole before anything is written. Elements
// with a dfid of 0 or less are refused and left out; texts longer than their bounds are cut.
static int ConvertDeliveryList(const pvJsonValue& reply, pvArrayDeliveryFile& records,
                               wxString& err)
{
    pvJsonValue list;
    wxString parse_error;
    if (pvJsonParseMemberText(reply, "delivery_files", list, parse_error, CiteReply) != pvOK)
    {
        err = parse_error;
        return pvERROR;
    }
    wxLogTrace(f_trace, "%s",
               "jsonFromWebSite[\"delivery_files\"] type is " + GetJsonTypeString(list));
    wxLogTrace(f_trace, "jsonFromWebSite[\"delivery_files\"] size is %d",
               static_cast<int>(list.Size()));
    if (!list.IsArray())
    {
        err = "pvWebCall::PullMasterDatabaseToLocal delivery_files holds no array but " +
              GetJsonTypeString(list);
        return pvERROR;
    }
    const bool tracing = wxLog::IsAllowedTraceMask(f_trace);
    for (size_t i = 0; i < list.Size(); ++i)
    {
        // By reference: ItemAt would copy every element.
        const pvJsonValue& element = list[i];
        if (tracing)
            wxLogTrace(f_trace, "%s",
                       wxString::Format("PullMasterDatabaseToLocal: json_delivery_files  %d",
                                        static_cast<int>(i)) +
                           " Type= " + GetJsonTypeString(element));
        // Built in place: the array takes the record over instead of copying it.
        auto record = std::make_unique<pvDeliveryFile>();
        pvDeliveryFile& df = *record;
        if (df.FromJson(element) != pvOK)
        {
            err = "pvWebCall::PullMasterDatabaseToLocal Error in json conversion from remote "
                  "database.";
            wxLogTrace(f_trace, "%s", err + " from json:\n" + ForLog(element.ToStyledString()));
            return pvERROR;
        }
        if (df.GetDfid() <= 0)
        {
            wxLogWarning("%s", "pvWebCall::PullMasterDatabaseToLocal refused an element without "
                               "a valid dfid:\n" +
                                   ForLog(element.ToCompactString()));
            continue;
        }
        // Stored no longer than any real text: the list, the index and the push carry it.
        wxString cut;
        if (df.CutToTextBounds(cut) && f_cutTold.FirstTime(df.GetDfid()))
            wxLogWarning("%s", wxString::Format("pvWebCall::PullMasterDatabaseToLocal delivery "
                                                "dfid %d: texts longer than their bounds were "
                                                "cut before they were stored: ",
                                                static_cast<int>(df.GetDfid())) +
                                   cut);
        records.Add(record.release());
    }
    return pvOK;
}

int pvWebCall::WritePulledRows(const pvArrayDeliveryFile& records, bool reset_first,
                               bool& reset_done, pvArrayHashMapWriter& changed, wxString& err)
{
    const bool tracing = wxLog::IsAllowedTraceMask(f_trace);
    // The dfids of the committed batches, in the order of the list.
    std::vector<int32_t> written;
    size_t next = 0;
    bool reset_pending = reset_first;
    int result = pvOK;
    while (next < records.GetCount() || reset_pending)
    {
        if (m_db->BeginTransaction() != pvOK)
        {
            err = m_db->GetLastErrorMessage();
            result = pvERROR;
            break;
        }
        const size_t batch_start = next;
        const size_t end = std::min(records.GetCount(), next + PV_PULL_ROWS_PER_TRANSACTION);
        wxString failure;
        if (reset_pending && m_db->DeleteAllItems() != pvOK)
            failure = m_db->GetLastErrorMessage();
        for (; failure.empty() && next < end; ++next)
        {
            const pvDeliveryFile& df = records[next];
            const wxString dfid = df.GetDfidString();
            bool present = false;
            if (m_db->DoesItemExist(dfid, present) != pvOK)
            {
                failure = m_db->GetLastErrorMessage();
                wxLogTrace(f_trace, "%s",
                           "pvWebCall::PullMasterDatabaseToLocal m_db.DoesItemExist failed: " +
                               failure);
            }
            else if (present)
            {
                if (tracing)
                    wxLogTrace(f_trace, "%s", dfid + " is already present: Updating.");
                if (m_db->UpdateWithRemoteDatabaseInfo(df) != pvOK)
                    failure =
                        "pvWebCall::PullMasterDatabaseToLocal UpdateWithRemoteDatabaseInfo: " +
                        m_db->GetLastErrorMessage();
            }
            else
            {
                if (tracing)
                    wxLogTrace(f_trace, "%s", dfid + " is not already present: Adding.");
                // The batch is rolled back whole after a failure: no savepoint a row.
                if (m_db->InsertItemInTransaction(df) != pvOK)
                    failure = "pvWebCall::PullMasterDatabaseToLocal InsertItem: " +
                              m_db->GetLastErrorMessage();
            }
        }
        if (!failure.empty())
        {
            m_db->RollbackTransaction();
            err = failure;
            result = pvERROR;
            break;
        }
        if (m_db->CommitTransaction() != pvOK)
        {
            err = m_db->GetLastErrorMessage();
            result = pvERROR;
            break;
        }
        if (reset_pending)
        {
            reset_pending = false;
            reset_done = true;
        }
        for (size_t i = batch_start; i < end; ++i)
            written.push_back(records[i].GetDfid());
    }
    if (written.empty())
        return result;

    // The stored rows are read back in one query, not one query a row.
    pvArrayDeliveryFile stored;
    if (m_db->GetAllDeliveries(stored) != pvOK)
    {
        if (result == pvOK)
            err = "pvWebCall::PullMasterDatabaseToLocal GetItem: " + m_db->GetLastErrorMessage();
        return pvERROR;
    }
    std::unordered_map<int32_t, size_t> by_dfid;
    for (size_t i = 0; i < stored.GetCount(); ++i)
        by_dfid[stored[i].GetDfid()] = i;
    for (size_t i = 0; i < written.size(); ++i)
    {
        const auto found = by_dfid.find(written[i]);
        if (found == by_dfid.end())
        {
            // A row of that file name with a higher dfid stays; this element is stale.
            wxLogTrace(f_trace, "%s",
                       ForLog(wxString::Format("pvWebCall::PullMasterDatabaseToLocal skipped "
                                               "dfid %d: its file name belongs to a row with a "
                                               "higher dfid",
                                               static_cast<int>(written[i]))));
            continue;
        }
        // A row the payload cannot take leaves the payload without bytes; the rows stay stored.
        wxString write_err;
        stored[found->second].AppendHashMapTo(changed, write_err);
    }
    return result;
}

int pvWebCall::StoreDeliveryList(const pvJsonValue& reply, wxString& err)
{
    const bool rebuild = IsOptionPresent("rebuild_database");
    // The whole list is read before a rebuild empties the table: a reply that cannot be read
    // leaves the table as it was.
    pvArrayDeliveryFile records;
    if (ConvertDeliveryList(reply, records, err) != pvOK)
        return pvERROR;

    // The clients' payload, made in byte form here rather than on the main thread: the header
    // element, then the stored rows.
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = "";
    pvArrayHashMapWriter changed;
    wxString write_err;
    changed.AddMap(header, write_err);
    bool reset_done = false;
    const int written = WritePulledRows(records, rebuild, reset_done, changed, err);
    if (reset_done)
    {
        // Clients replace their whole list, also when a later batch failed.
        m_db->Vacuum();
        wxThreadEvent notice(pvEVT_DO_CLIENT_NOTIFY);
        notice.SetString("replace");
        pvQueueWebCallEvent(notice.Clone());
    }
    if (written == pvOK)
    {
        const pvJsonValue look_back = reply.Item("look_back_days");
        int32_t days = PV_PULL_DEFAULT_LOOK_BACK_DAYS;
        if (!look_back.IsInteger() || !look_back.AsInt32(days))
            days = PV_PULL_DEFAULT_LOOK_BACK_DAYS;
        wxLogTrace(f_trace,
                   "pvWebCall::PullMasterDatabaseToLocal: Deleting items older than %d days",
                   static_cast<int>(days));
        // What the web service lists now is not old, whatever this machine's clock says; and
        // after a step forward of the clock nothing is, until the clocks agree again.
        std::vector<int32_t> listed;
        listed.reserve(records.GetCount());
        for (size_t i = 0; i < records.GetCount(); ++i)
            listed.push_back(records[i].GetDfid());
        std::sort(listed.begin(), listed.end());
        if (pvLookBackHeldByClockStep(wxDateTime::UNow().GetValue().GetValue(), pvSysMonotonicMs(),
                                      GetWebCallPeriodMs()))
            wxLogTrace(f_trace, "pvWebCall::PullMasterDatabaseToLocal: the look-back waits for "
                                "the clock");
        else if (m_db->DeleteItemsOlderThanDays(days, nullptr, &listed) != pvOK)
            wxLogWarning("%s",
                         "pvWebCall::PullMasterDatabaseToLocal: Failed to delete old items: " +
                             m_db->GetLastErrorMessage());
    }
    if (changed.GetMapCount() > 1)
    {
        size_t size = 0;
        std::shared_ptr<const char[]> bytes = changed.Finish(size);
        if (bytes)
            pvQueueWebCallEvent(new pveUpdateRemoteFiles(std::move(bytes), size));
        else
            wxLogTrace(f_trace, "%s",
                       ForLog("pvWebCall::PullMasterDatabaseToLocal: the clients' payload could "
                              "not be made: " +
                              changed.GetError()));
    }
    return written;
}

int pvWebCall::PullMasterDatabaseToLocal(wxString& err)
{
    wxLogTrace(f_trace, "PullMasterDatabaseToLocal begin");
    const bool rebuild = IsOptionPresent("rebuild_database");

    pvJsonValue request = pvJsonValue::Object();
    request["client_request"] = "pull_master_database_to_local";
    if (rebuild)
        request["rebuild_local_database"] = "true";
    request["top_directory"] = gAppSettings.GetLocalSpotFolder();
    request["temporary_directory"] = pvGetWindowsTempFolder();

    pvJsonValue reply;
    if (puJsonGetFromAutomation(request, reply, err) != pvOK)
        return pvERROR;

    if (reply.Item("response").AsString() != "ok")
    {
        err = "Unknown response from website: " + ForLog(MemberText(reply, "response"));
        wxLogTrace(f_trace, "%s",
                   "pvWebCall::PullMasterDatabaseToLocal unknown server response: " + err);
        return pvERROR;
    }

    const pvJsonValue pending = reply.Item("pending_commands");
    if (pending.IsArray())
    {
        for (size_t i = 0; i < pending.Size(); ++i)
        {
            wxString command_error;
            if (ProcessPendingCommand(pending.ItemAt(i), command_error) != pvOK)
                wxLogError("%s", "Failed to process pending command: " + command_error);
        }
    }

    if (wxLog::IsAllowedTraceMask(f_trace))
        wxLogTrace(f_trace, "%s",
                   "PullMasterDatabaseToLocal succeeded. jsonFromWebSite written to string:\n" +
                       ForLog(ReplyForTrace(reply).ToStyledString()));

    if (StoreDeliveryList(reply, err) != pvOK)
        return pvERROR;
    wxLogTrace(f_trace, "PullMasterDatabaseToLocal end");
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Pending commands

int pvWebCall::ProcessPendingCommand(const pvJsonValue& pending_command, wxString& err)
{
    if (!pending_command.HasMember("command"))
    {
        err = "Pending command missing 'command' field";
        return pvERROR;
    }
    const wxString line = pending_command.Item("command").AsString();
    const wxString id = MemberText(pending_command, "id");
    wxLogTrace(f_trace, "%s",
               "Processing pending command: " + ForLog(line) + " (id: " + ForLog(id) + ")");

    pvHashMap shell_reply;
    std::unique_ptr<pvCommandExecutor> executor = pvMakePendingCommandExecutor();
    if (executor)
    {
        executor->ExecuteCommand(line, shell_reply);
    }
    else
    {
        shell_reply["retval"] = "1";
        shell_reply["pvSTDOUT"] = "The service runs no shell commands.";
    }

    pvJsonValue request = pvJsonValue::Object();
    request["client_request"] = "command_response";
    request["command_id"] = id;
    request["status"] = shell_reply.get("retval") == "0" ? "completed" : "failed";
    request["response"] = shell_reply.get("pvSTDOUT");
    pvJsonValue reply;
    if (puJsonGetFromAutomation(request, reply, err) != pvOK)
    {
        wxLogError("%s", "Failed to send command response: " + err);
        return pvERROR;
    }
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Push

int pvWebCall::PushLocalDatabaseToMaster(wxString& err)
{
    wxLogTrace(f_trace, "PushLocalDatabaseToMaster begin");
    wxString stamp;
    wxString stamp_error;
    if (pvLastServerPushUpdate_GetTimestamp(stamp, stamp_error) != pvOK)
    {
        err = "Could not retrieve last server push update timestamp: " + stamp_error;
        return pvERROR;
    }
    // Taken before the rows are read: a row changed while the push is under way has a later
    // time and goes with the next push.
    const wxString new_stamp = pvGetDatabaseTimeNow();
    pvArrayHashMap rows;
    if (m_db->GetAllDeliveriesAfterTimestamp(pvPushStampNoLaterThan(stamp, new_stamp), rows) !=
        pvOK)
    {
        err = "Could not retrieve spots from database that changed since "
              "last_server_push_update: " +
              m_db->GetLastErrorMessage();
        return pvERROR;
    }
    if (rows.empty())
    {
        wxLogTrace(f_trace, "pvWebCall::PushLocalDatabaseToMaster end (no spots for update)");
        return pvOK;
    }
    wxLogTrace(f_trace, "pvWebCall::PushLocalDatabaseToMaster found %zu spots for update",
               rows.GetCount());

    pvJsonValue request = pvJsonValue::Object();
    request["client_request"] = "push_local_database_to_master";
    pvJsonValue& files = request["delivery_files"];
    files = pvJsonValue::Array();
    const bool tracing = wxLog::IsAllowedTraceMask(f_trace);
    for (size_t i = 0; i < rows.GetCount(); ++i)
    {
        pvDeliveryFile df;
        if (df.FromHashMap(rows[i]) != pvOK)
        {
            err = "Could not convert database output to delivery_file: DB error";
            return pvERROR;
        }
        if (tracing)
            wxLogTrace(f_trace, "%s",
                       ForLog("pvWebCall::PushLocalDatabaseToMaster update DFID " +
                              df.GetDfidString() + " " + df.GetIsci() +
                              ", last_mod_time=" + df.GetLastModified()));
        files.Append(df.ToJson());
    }

    pvJsonValue reply;
    if (puJsonGetFromAutomation(request, reply, err) != pvOK)
        return pvERROR;
    const wxString response = MemberText(reply, "response");
    if (response != "ok")
    {
        err = "Unknown response from website: " + ForLog(response);
        wxLogTrace(f_trace, "%s",
                   "pvWebCall::PushLocalDatabaseToMaster unknown server response: " + err);
        return pvERROR;
    }
    if (pvLastServerPushUpdate_SetTimestamp(new_stamp, stamp_error) != pvOK)
    {
        err = "Failed to set last_server_push_update time after notifying website: " + stamp_error;
        wxLogTrace(f_trace, "%s", ForLog(err));
        return pvERROR;
    }
    wxLogTrace(f_trace, "PushLocalDatabaseToMaster end");
    return pvOK;
}
