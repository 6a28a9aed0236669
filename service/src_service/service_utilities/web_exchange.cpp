// The web-service protocol: the JSON exchange and the three exchanges of a web-call cycle.
#include <algorithm>
#include <functional>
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
// The rows of a push whose text tells what the rest will take.
constexpr size_t f_push_rows_measured = 200;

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

// A request body as an error may cite it: the access code stands there in its JSON form, where
// a quote or a backslash of it is escaped, so it is masked in that form before the masking of
// outside text, which knows the code only as it is.
static wxString CiteRequest(const std::string& body)
{
    const wxString code = gAppSettings.GetAccessId();
    std::string cited(body.data(), body.empty() ? 0 : body.size() - 1);
    if (!code.empty())
    {
        const std::string escaped = pvJsonValue(code).ToStyledString().utf8_string();
        const std::string masked =
            pvJsonValue(pvMaskAccessCode(code)).ToStyledString().utf8_string();
        for (size_t at = cited.find(escaped); at != std::string::npos;
             at = cited.find(escaped, at + masked.size()))
            cited.replace(at, escaped.size(), masked);
    }
    return CiteReply(cited.data(), cited.size());
}

// One request body (UTF-8 JSON text with its zero byte) sent to the web service, and its reply
// parsed: the exchange every request goes through.
static int ExchangeRequestBody(const std::string& body, pvJsonValue& reply, wxString& err,
                               const bool* interrupt)
{
    const wxString address = gAppSettings.GetPalvaneWebSite();
    // The reply stays in its bytes: a wide copy of it would cost four times its size.
    std::string reply_bytes;
    wxString transport_error;
    const int sent = puHttpSimpleSendBodyBytes(address, body.data(), body.size(), interrupt,
                                               reply_bytes, transport_error);
    if (sent != 0)
    {
        err = "puJsonGetFromAutomation failure: " + ForLog(transport_error);
        // A call its worker's flag ended (the service stops, or the watchdog gave up on it)
        // was not refused: the caller says why it ended.
        if (sent != 2)
            wxLogError("%s", err + "\nurl: " + address + "\nhtml From URL: " +
                                 CiteReply(reply_bytes.data(), reply_bytes.size()) +
                                 "\nhtml To URL: " + CiteRequest(body));
        return pvERROR;
    }

    wxString parse_error;
    pvJsonValue parsed;
    const int read = pvJsonParseUtf8(reply_bytes, parsed, parse_error, CiteReply);
    // The reply is held once: as the parsed value from here on.
    std::string().swap(reply_bytes);
    if (read != pvOK)
    {
        err = parse_error;
        return pvERROR;
    }
    reply = std::move(parsed);
    if (reply.Item("response").AsString() == "error")
    {
        err = "Error: " + ForLog(reply.Item("message").AsString());
        return pvERROR;
    }
    return pvOK;
}

int puJsonGetFromAutomation(pvJsonValue& request, pvJsonValue& reply, wxString& err,
                            const bool* interrupt)
{
    request["access_code"] = gAppSettings.GetAccessId();
    // The zero byte is part of what is sent: the web service reads the body as a C string.
    std::string body = request.ToStyledString().utf8_string();
    body += '\0';
    return ExchangeRequestBody(body, reply, err, interrupt);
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

// The per-row bounds of the texts a listed element brings: stored no longer than any real
// text, since the list, the index and the push carry them. Told once a row.
static void BoundElementTexts(pvDeliveryFile& df)
{
    wxString cut;
    if (df.CutToTextBounds(cut) && f_cutTold.FirstTime(df.GetDfid()))
        wxLogWarning("%s", wxString::Format("pvWebCall::PullMasterDatabaseToLocal delivery "
                                            "dfid %d: texts longer than their bounds were "
                                            "cut before they were stored: ",
                                            static_cast<int>(df.GetDfid())) +
                               cut);
}

// Reads the reply's delivery list (a JSON text in "delivery_files") one element at a time,
// never holding it whole. Checking (`take` empty): each element is only checked to convert.
// Otherwise each is converted into a record, those with a dfid of 0 or less refused (logged
// when `telling`) and left out, the others bounded and handed to `take`. pvERROR with `err` for a
// text that cannot be read, an element that does not convert, or a `take` that fails (its own
// error).
static int ReadDeliveryList(const pvJsonValue& reply,
                            const std::function<int(pvDeliveryFile& df)>& take, bool telling,
                            wxString& err)
{
    const bool checking = !take;
    const bool tracing = telling && wxLog::IsAllowedTraceMask(f_trace);
    size_t index = 0;
    bool stopped = false;
    pvJsonValue list;
    wxString parse_error;
    const int read = pvJsonParseMemberText(
        reply, "delivery_files", list, parse_error, CiteReply,
        [&](pvJsonValue& element)
        {
            const size_t i = index++;
            if (tracing)
                wxLogTrace(f_trace, "%s",
                           wxString::Format("PullMasterDatabaseToLocal: json_delivery_files  %d",
                                            static_cast<int>(i)) +
                               " Type= " + GetJsonTypeString(element));
            pvDeliveryFile df;
            if (checking ? !pvDeliveryFile::ConvertsFromJson(element)
                         : df.FromJson(element) != pvOK)
            {
                err = "pvWebCall::PullMasterDatabaseToLocal Error in json conversion from remote "
                      "database.";
                wxLogTrace(f_trace, "%s", err + " from json:\n" + ForLog(element.ToStyledString()));
                stopped = true;
                return false;
            }
            if (checking)
                return true;
            if (df.GetDfid() <= 0)
            {
                if (telling)
                    wxLogWarning("%s", "pvWebCall::PullMasterDatabaseToLocal refused an element "
                                       "without a valid dfid:\n" +
                                           ForLog(element.ToCompactString()));
                return true;
            }
            BoundElementTexts(df);
            if (take(df) != pvOK)
            {
                stopped = true;
                return false;
            }
            return true;
        });
    if (stopped)
        return pvERROR;
    if (read != pvOK)
    {
        err = parse_error;
        return pvERROR;
    }
    if (checking)
    {
        wxLogTrace(f_trace, "%s",
                   "jsonFromWebSite[\"delivery_files\"] type is " + GetJsonTypeString(list));
        wxLogTrace(f_trace, "jsonFromWebSite[\"delivery_files\"] size is %d",
                   static_cast<int>(index));
    }
    if (!list.IsArray())
    {
        err = "pvWebCall::PullMasterDatabaseToLocal delivery_files holds no array but " +
              GetJsonTypeString(list);
        return pvERROR;
    }
    return pvOK;
}

// The record's field of a member's UTF-8 key, -1 for a key it has not.
static int FieldOfKey(const std::string& key)
{
    wchar_t wide[64];
    if (key.size() >= sizeof(wide) / sizeof(wide[0]))
        return -1;
    for (size_t i = 0; i < key.size(); ++i)
    {
        if (static_cast<unsigned char>(key[i]) >= 0x80)
            return -1;
        wide[i] = static_cast<wchar_t>(key[i]);
    }
    return pvDeliveryFile::KeyIndex(wide, key.size());
}

// The check of the whole list before anything is written, without building its elements: what
// ReadDeliveryList's checking finds, at a fraction of its cost. False when anything is amiss or
// cannot be told this way (ReadDeliveryList then checks and tells). `plain` tells whether the
// list can also be written that way (WriteDeliveryListQuickly): every element an object with a
// dfid above 0 and no object or array for a value of the record's keys, so that no element is
// refused and the record of each is what pvDeliveryFile::FromJson makes of it.
static bool DeliveryListConverts(const pvJsonValue& reply, bool& plain)
{
    plain = true;
    pvDeliveryFile scratch;
    int32_t dfid = 0;
    return pvJsonCheckListMembers(
        reply, "delivery_files",
        [&](const std::string& key, const std::function<wxString()>& text)
        {
            // As pvDeliveryFile::ConvertsFromJson: only the number fields can refuse a value.
            const int index = FieldOfKey(key);
            if (index < 0)
                return true;
            if (!text)
            {
                // An object or an array: its text form is no number.
                plain = false;
                return pvDeliveryFile::ValueTypeAt(index) == pv_delivery_file_text ||
                       pvDeliveryFile::ValueTypeAt(index) == pv_delivery_file_boolean;
            }
            if (pvDeliveryFile::ValueTypeAt(index) == pv_delivery_file_text ||
                pvDeliveryFile::ValueTypeAt(index) == pv_delivery_file_boolean)
                return true;
            if (scratch.SetFromKeyValueAt(index, text()) != pvOK)
                return false;
            if (index == 0)
                dfid = scratch.GetDfid();
            return true;
        },
        [&](bool object)
        {
            if (!object || dfid <= 0)
                plain = false;
            dfid = 0;
            return true;
        });
}

// The list that DeliveryListConverts found plain, each element made into its record as it is
// read and handed to `take`, as ReadDeliveryList hands them over. pvERROR when `take` fails
// (its own error).
static int WriteDeliveryListQuickly(const pvJsonValue& reply,
                                    const std::function<int(pvDeliveryFile& df)>& take,
                                    wxString& err)
{
    pvDeliveryFile df;
    bool taken = true;
    const bool read = pvJsonCheckListMembers(
        reply, "delivery_files",
        [&](const std::string& key, const std::function<wxString()>& text)
        {
            const int index = FieldOfKey(key);
            return index < 0 || df.SetFromKeyValueAt(index, text()) == pvOK;
        },
        [&](bool /*object*/)
        {
            BoundElementTexts(df);
            taken = take(df) == pvOK;
            df = pvDeliveryFile();
            return taken;
        });
    if (!taken)
        return pvERROR;
    if (!read)
    {
        // The text was read whole a moment ago: nothing should end it now.
        err = "pvWebCall::PullMasterDatabaseToLocal Error in json conversion from remote database.";
        return pvERROR;
    }
    return pvOK;
}

int pvWebCall::WritePulledBatch(const pvArrayDeliveryFile& records, bool& reset_pending,
                                std::vector<int32_t>& written, wxString& err)
{
    const bool tracing = wxLog::IsAllowedTraceMask(f_trace);
    if (m_db->BeginTransaction() != pvOK)
    {
        err = m_db->GetLastErrorMessage();
        return pvERROR;
    }
    wxString failure;
    if (reset_pending && m_db->DeleteAllItems() != pvOK)
        failure = m_db->GetLastErrorMessage();
    for (size_t next = 0; failure.empty() && next < records.GetCount(); ++next)
    {
        const pvDeliveryFile& df = records[next];
        // The row is updated where it is, and added where no row has its dfid: one statement
        // for a row already stored, which every row of a long list is, cycle after cycle.
        bool present = false;
        if (m_db->UpdateWithRemoteDatabaseInfo(df, present) != pvOK)
        {
            failure = "pvWebCall::PullMasterDatabaseToLocal UpdateWithRemoteDatabaseInfo: " +
                      m_db->GetLastErrorMessage();
        }
        else if (present)
        {
            if (tracing)
                wxLogTrace(f_trace, "%s", df.GetDfidString() + " is already present: Updated.");
        }
        else
        {
            if (tracing)
                wxLogTrace(f_trace, "%s", df.GetDfidString() + " is not already present: Adding.");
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
        return pvERROR;
    }
    if (m_db->CommitTransaction() != pvOK)
    {
        err = m_db->GetLastErrorMessage();
        return pvERROR;
    }
    reset_pending = false;
    for (size_t i = 0; i < records.GetCount(); ++i)
        written.push_back(records[i].GetDfid());
    return pvOK;
}

int pvWebCall::AppendStoredRows(const std::vector<int32_t>& written, pvArrayHashMapWriter& changed,
                                wxString& err)
{
    // Read back a page of rows a query, not one query a row nor the whole table at once.
    for (size_t first = 0; first < written.size(); first += PV_PULL_ROWS_PER_TRANSACTION)
    {
        const size_t end = std::min(written.size(), first + PV_PULL_ROWS_PER_TRANSACTION);
        const std::vector<int32_t> page(written.begin() + static_cast<std::ptrdiff_t>(first),
                                        written.begin() + static_cast<std::ptrdiff_t>(end));
        pvArrayDeliveryFile stored;
        if (m_db->GetDeliveriesOfDfids(page, stored) != pvOK)
        {
            err = "pvWebCall::PullMasterDatabaseToLocal GetItem: " + m_db->GetLastErrorMessage();
            return pvERROR;
        }
        std::unordered_map<int32_t, size_t> by_dfid;
        for (size_t i = 0; i < stored.GetCount(); ++i)
            by_dfid[stored[i].GetDfid()] = i;
        for (const int32_t dfid : page)
        {
            const auto found = by_dfid.find(dfid);
            if (found == by_dfid.end())
            {
                // A row of that file name with a higher dfid stays; this element is stale.
                wxLogTrace(f_trace, "%s",
                           ForLog(wxString::Format("pvWebCall::PullMasterDatabaseToLocal skipped "
                                                   "dfid %d: its file name belongs to a row with "
                                                   "a higher dfid",
                                                   static_cast<int>(dfid))));
                continue;
            }
            // A row the payload cannot take leaves the payload without bytes; the rows stay
            // stored.
            wxString write_err;
            stored[found->second].AppendHashMapTo(changed, write_err);
        }
    }
    return pvOK;
}

int pvWebCall::StoreDeliveryList(const pvJsonValue& reply, wxString& err)
{
    const bool rebuild = IsOptionPresent("rebuild_database");
    // The whole list is read and checked before anything is written, then read again to be
    // written a batch at a time: a reply that cannot be read leaves the table as it was, and
    // the list is never held but as the reply's one text.
    // The quick readings say nothing, and leave every trace of the list to the full ones.
    bool plain = false;
    const bool quick = wxLog::GetTraceMasks().empty() && DeliveryListConverts(reply, plain);
    if (!quick && ReadDeliveryList(reply, nullptr, false, err) != pvOK)
        return pvERROR;

    // The dfids of the committed batches, in the order of the list; and of every element.
    std::vector<int32_t> written;
    std::vector<int32_t> listed;
    pvArrayDeliveryFile batch;
    bool reset_pending = rebuild;
    const auto write_batch = [&]()
    {
        const int result = WritePulledBatch(batch, reset_pending, written, err);
        batch.Clear();
        return result;
    };
    const auto take = [&](pvDeliveryFile& df)
    {
        listed.push_back(df.GetDfid());
        batch.Add(df);
        return batch.GetCount() < PV_PULL_ROWS_PER_TRANSACTION ? pvOK : write_batch();
    };
    int result = quick && plain ? WriteDeliveryListQuickly(reply, take, err)
                                : ReadDeliveryList(reply, take, true, err);
    // The last rows; with a rebuild of an empty list, the reset alone.
    if (result == pvOK && (!batch.IsEmpty() || reset_pending))
        result = write_batch();
    const bool reset_done = rebuild && !reset_pending;

    // The clients' payload, made in byte form here rather than on the main thread: the header
    // element, then the stored rows.
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = "";
    pvArrayHashMapWriter changed;
    wxString write_err;
    changed.AddMap(header, write_err);
    if (!written.empty())
    {
        wxString read_err;
        if (AppendStoredRows(written, changed, read_err) != pvOK)
        {
            if (result == pvOK)
                err = read_err;
            result = pvERROR;
        }
    }
    if (reset_done)
    {
        // Clients replace their whole list, also when a later batch failed.
        m_db->Vacuum();
        wxThreadEvent notice(pvEVT_DO_CLIENT_NOTIFY);
        notice.SetString("replace");
        pvQueueWebCallEvent(notice.Clone());
    }
    if (result == pvOK)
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
    return result;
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
    if (puJsonGetFromAutomation(request, reply, err, GetThreadInterruptPointer()) != pvOK)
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
            if (ProcessPendingCommand(pending.ItemAt(i), command_error) != pvOK &&
                !IsThreadStopping())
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
    if (puJsonGetFromAutomation(request, reply, err, GetThreadInterruptPointer()) != pvOK)
    {
        if (!IsThreadStopping())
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

    // The rows go from the database straight into the body's text, a few hundred at a time:
    // neither the rows nor a value of them are ever held whole, only the text the web
    // service receives (the request as ToStyledString writes it, the access code last).
    const wxString since = pvPushStampNoLaterThan(stamp, new_stamp);
    // The body is sized once the first rows show what a row takes: grown by doubling it
    // would hold up to twice its text.
    int64_t expected = 0;
    if (m_db->CountDeliveriesAfterTimestamp(since, expected) != pvOK)
        expected = 0;
    std::string body;
    pvJsonStyledWriter json(body);
    json.BeginObject();
    json.Key("client_request");
    json.String("push_local_database_to_master");
    json.Key("delivery_files");
    json.BeginArray();
    size_t count = 0;
    bool unconverted = false;
    const bool tracing = wxLog::IsAllowedTraceMask(f_trace);
    const int read = m_db->ReadDeliveriesAfterTimestamp(
        since,
        [&](const pvDeliveryFile& df, bool converted)
        {
            if (!converted)
            {
                unconverted = true;
                return pvERROR;
            }
            if (tracing)
                wxLogTrace(f_trace, "%s",
                           ForLog("pvWebCall::PushLocalDatabaseToMaster update DFID " +
                                  df.GetDfidString() + " " + df.GetIsci() +
                                  ", last_mod_time=" + df.GetLastModified()));
            df.WriteJson(json);
            if (++count == f_push_rows_measured && expected > static_cast<int64_t>(count))
                body.reserve(body.size() / count * static_cast<size_t>(expected) * 21 / 20 + 4096);
            return pvOK;
        },
        [this] { return ThreadShouldExit(); });
    if (unconverted)
    {
        err = "Could not convert database output to delivery_file: DB error";
        return pvERROR;
    }
    if (read != pvOK)
    {
        err = ThreadShouldExit() ? wxString("the web call was interrupted while the rows were read")
                                 : "Could not retrieve spots from database that changed since "
                                   "last_server_push_update: " +
                                       m_db->GetLastErrorMessage();
        return pvERROR;
    }
    if (count == 0)
    {
        wxLogTrace(f_trace, "pvWebCall::PushLocalDatabaseToMaster end (no spots for update)");
        return pvOK;
    }
    wxLogTrace(f_trace, "pvWebCall::PushLocalDatabaseToMaster found %zu spots for update", count);
    json.EndArray();
    json.Key("access_code");
    json.String(gAppSettings.GetAccessId());
    json.EndObject();
    // The zero byte is part of what is sent: the web service reads the body as a C string.
    body += '\0';

    pvJsonValue reply;
    const int sent = ExchangeRequestBody(body, reply, err, GetThreadInterruptPointer());
    std::string().swap(body);
    if (sent != pvOK)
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
