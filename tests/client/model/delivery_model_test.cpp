// The client's delivery model fed advise payloads as the service sends them, checked against
// its rows and the notifications a view receives. No display is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <wx/dataview.h>

#include "connection/IpcChannel.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"

// The heap's allocations through new, counted while `f_countAllocations` is set.
namespace
{
std::atomic<bool> f_countAllocations{false};
std::atomic<long> f_allocations{0};

void* f_Allocate(size_t size)
{
    if (f_countAllocations)
        ++f_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(size_t size)
{
    return f_Allocate(size);
}
void* operator new[](size_t size)
{
    return f_Allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace
{
using pvtest::U;
using Row = std::vector<std::pair<std::string, std::string>>;

pvHashMap Map(const Row& row)
{
    pvHashMap map;
    for (const auto& [key, value] : row)
        map[wxString::FromUTF8(key)] = wxString::FromUTF8(value);
    return map;
}

pvArrayHashMap Payload(const std::string& options, const std::vector<Row>& rows)
{
    pvArrayHashMap payload;
    payload.Add(Map({{"signal", "delivery_model"}, {"options", options}}));
    for (const auto& row : rows)
        payload.Add(Map(row));
    return payload;
}

std::string Bytes(const pvArrayHashMap& payload)
{
    char* bytes = nullptr;
    size_t size = 0;
    wxString err;
    EXPECT_EQ(payload.serialize(&bytes, size, err), pvOK) << err;
    std::string out(bytes ? bytes : "", bytes ? size : 0);
    delete[] bytes;
    return out;
}

// A whole index in one payload, as the service sends it.
pvArrayHashMap Index(const std::vector<Row>& rows)
{
    pvArrayHashMap payload = Payload("", rows);
    payload[0]["index"] = "last";
    return payload;
}

Row File(const std::string& dfid, const std::string& name)
{
    return {{"dfid", dfid}, {"file_name", name}, {"percent_complete", "0"}, {"isci", "IS" + dfid}};
}

// A view: every notification as "add 7", "change 7", "delete 7 9" (the records that leave in one
// change, named as the model listed them just before) or "cleared". A deleted record must still
// be readable and already gone from the model when the view hears of it.
class RecordingView : public wxDataViewModelNotifier, public pvManyRowsListener
{
public:
    explicit RecordingView(pvDeliveryModel& model) : m_model(model)
    {
        model.AddManyRowsListener(this);
    }
    std::vector<std::string> notes;
    bool deletedStillIndexed = false;

    void BeforeManyAdded() override {}
    void AfterManyAdded() override {}
    void BeforeRowsRemoved(const wxDataViewItemArray& leaving) override
    {
        m_leaving.clear();
        for (const wxDataViewItem& item : leaving)
            m_leaving.push_back(m_model.GetRecord(item));
    }

    bool ItemAdded(const wxDataViewItem& parent, const wxDataViewItem& item) override
    {
        EXPECT_FALSE(parent.IsOk());
        notes.push_back("add " + Dfid(item));
        return true;
    }
    bool ItemDeleted(const wxDataViewItem& parent, const wxDataViewItem& item) override
    {
        return ItemsDeleted(parent, wxDataViewItemArray(1, item));
    }
    bool ItemsDeleted(const wxDataViewItem& parent, const wxDataViewItemArray& items) override
    {
        EXPECT_FALSE(parent.IsOk());
        EXPECT_EQ(items.size(), m_leaving.size());
        std::string note = "delete";
        for (const pvDeliveryFile* record : m_leaving)
        {
            const std::string dfid = U(record->GetDfidString());
            deletedStillIndexed |= m_model.FindByDfid(wxString::FromUTF8(dfid)) != nullptr;
            for (size_t i = 0; i < m_model.GetCount(); ++i)
                deletedStillIndexed |= m_model.GetItem(static_cast<int>(i)) == record;
            note += " " + dfid;
        }
        notes.push_back(note);
        return true;
    }
    bool ItemChanged(const wxDataViewItem& item) override
    {
        notes.push_back("change " + Dfid(item));
        return true;
    }
    bool ValueChanged(const wxDataViewItem& item, unsigned int) override
    {
        notes.push_back("value " + Dfid(item));
        return true;
    }
    bool Cleared() override
    {
        deletedStillIndexed |= m_model.GetCount() != 0;
        notes.push_back("cleared");
        return true;
    }
    void Resort() override { notes.push_back("resort"); }

private:
    std::string Dfid(const wxDataViewItem& item) const
    {
        const pvDeliveryFile* record = m_model.GetRecord(item);
        return record ? U(record->GetDfidString()) : "?";
    }
    pvDeliveryModel& m_model;
    std::vector<const pvDeliveryFile*> m_leaving;
};

// The model's rows as "dfid name status".
std::vector<std::string> Rows(const pvDeliveryModel& model)
{
    std::vector<std::string> rows;
    wxDataViewItemArray items;
    model.GetChildren(wxDataViewItem(nullptr), items);
    for (const auto& item : items)
    {
        wxVariant name, status;
        model.GetValue(name, item, pvDeliveryModel::col_filename);
        model.GetValue(status, item, pvDeliveryModel::col_status);
        rows.push_back(U(model.GetRecord(item)->GetDfidString()) + " " + U(name.GetString()) + " " +
                       U(status.GetString()));
    }
    return rows;
}

struct AdviseCase
{
    const char* name;
    std::vector<pvArrayHashMap> before; // applied before the view listens
    pvArrayHashMap payload;
    int result;
    std::vector<std::string> rows;
    std::vector<std::string> notes;
};

void PrintTo(const AdviseCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeliveryModelTable : public ::testing::TestWithParam<AdviseCase>
{
protected:
    // The client's model with the case's earlier payloads applied, then a view that listens
    // (owned by the model).
    void SetUp() override
    {
        pvCreateDeliveryModel();
        wxString err;
        for (const auto& payload : GetParam().before)
            ASSERT_EQ(gDeliveryModel->IncorporateInfo(payload, err), pvOK) << err;
        m_view = new RecordingView(*gDeliveryModel);
        gDeliveryModel->AddNotifier(m_view);
    }
    void TearDown() override { pvDestroyDeliveryModel(); }

    RecordingView* m_view = nullptr;
};

TEST_P(DeliveryModelTable, RowsAndNotifications)
{
    const AdviseCase& c = GetParam();
    pvDeliveryModel& model = *gDeliveryModel;
    RecordingView* view = m_view;
    wxString err;

    EXPECT_EQ(model.IncorporateInfo(c.payload, err), c.result) << err;
    EXPECT_EQ(Rows(model), c.rows);
    EXPECT_EQ(view->notes, c.notes);
    EXPECT_FALSE(view->deletedStillIndexed);
    pvDestroyDeliveryModel();
    EXPECT_EQ(gDeliveryModel, nullptr);
}

const std::vector<AdviseCase> kCases = {
    {"AddAppendsInOrder",
     {},
     Payload("", {File("7", "Spot.mp4"), File("8", "news/other.mxf")}),
     pvOK,
     {"7 Spot.mp4 0", "8 other.mxf 0"},
     {"add 7", "add 8"}},
    {"UpdateKeepsWhatTheRowLeavesEmpty",
     {Payload("", {File("7", "Spot.mp4")})},
     Payload("", {{{"dfid", "7"}, {"percent_complete", "57"}, {"has_error", "1"}, {"isci", ""}}}),
     pvOK,
     {"7 Spot.mp4 error_state 57"},
     {"change 7"}},
    {"StatusWords",
     {Payload("", {File("7", "a.mxf"), File("8", "b.mxf"), File("9", "c.mxf")})},
     Payload("", {{{"dfid", "7"}, {"percent_complete", "301"}},
                  {{"dfid", "8"}, {"percent_complete", "-1"}, {"has_error", "1"}},
                  {{"dfid", "9"}, {"percent_complete", "401"}}}),
     pvOK,
     {"7 a.mxf moving_to_final_destination", "8 b.mxf error_state undownloaded",
      "9 c.mxf downloaded"},
     {"change 7", "change 8", "change 9"}},
    {"DeletedRowRemovesTheRecord",
     {Payload("", {File("7", "a.mxf"), File("8", "b.mxf")})},
     Payload("", {{{"dfid", "7"}, {"is_deleted", "t"}},
                  {{"dfid", "8"}, {"is_deleted", "0"}, {"percent_complete", "5"}}}),
     pvOK,
     {"8 b.mxf 5"},
     {"change 8", "delete 7"}},
    // However many rows leave the list in one payload, the view hears of them in one change,
    // after the payload's other rows, in the list's order.
    {"RowsThatLeaveInOnePayloadLeaveInOneChange",
     {Payload("", {File("1", "a.mxf"), File("2", "b.mxf"), File("3", "c.mxf"), File("4", "d.mxf"),
                   File("5", "e.mxf")})},
     Payload("", {{{"dfid", "4"}, {"is_deleted", "1"}},
                  {{"dfid", "3"}, {"percent_complete", "9"}},
                  {{"dfid", "2"}, {"is_deleted", "1"}},
                  File("6", "f.mxf"),
                  File("7", "B.MXF")}),
     pvOK,
     {"1 a.mxf 0", "3 c.mxf 9", "5 e.mxf 0", "6 f.mxf 0", "7 B.MXF 0"},
     {"change 3", "add 6", "add 7", "delete 2 4"}},
    // The whole index comes again every 2 s: rows that change nothing cost the view nothing.
    {"RowsThatChangeNothingAreNotNotified",
     {Payload("", {File("7", "a.mxf"), File("8", "b.mxf"), File("9", "c.mxf")})},
     Payload(
         "",
         {File("7", "a.mxf"),
          {{"dfid", "8"},
           {"file_name", "b.mxf"},
           {"percent_complete", "0"},
           {"isci", "IS8"},
           {"is_deleted", "0"},
           {"title", ""}},
          {{"dfid", "9"}, {"file_name", "c.mxf"}, {"percent_complete", "0"}, {"isci", "IS9b"}}}),
     pvOK,
     {"7 a.mxf 0", "8 b.mxf 0", "9 c.mxf 0"},
     {"change 9"}},
    {"DeletedRowForAnUnknownDfidAddsNothing",
     {},
     Payload("", {{{"dfid", "5"}, {"file_name", "x.mxf"}, {"is_deleted", "1"}}}),
     pvOK,
     {},
     {}},
    {"ReplaceMakesTheListItsRows",
     {Payload("", {File("7", "a.mxf"), File("8", "b.mxf")})},
     Payload("REPLACE", {File("9", "c.mxf")}),
     pvOK,
     {"9 c.mxf 0"},
     {"add 9", "delete 7 8"}},
    // A whole index is the service's whole list: the rows it lists stay where they are (a
    // change told only where one changed), the others leave in one change.
    {"WholeIndexIsTheListItsRowsStayingInPlace",
     {Payload("", {File("7", "a.mxf"), File("8", "b.mxf"), File("9", "c.mxf")})},
     Index({{{"dfid", "8"}, {"file_name", "b.mxf"}, {"percent_complete", "5"}, {"isci", "IS8"}},
            File("9", "c.mxf"),
            File("10", "d.mxf")}),
     pvOK,
     {"8 b.mxf 5", "9 c.mxf 0", "10 d.mxf 0"},
     {"change 8", "add 10", "delete 7"}},
    {"WholeIndexEmptiesWhatItsRowLeavesEmpty",
     {Payload("", {{{"dfid", "7"},
                    {"file_name", "a.mxf"},
                    {"percent_complete", "57"},
                    {"has_error", "1"},
                    {"isci", "IS7"}}})},
     Index(
         {{{"dfid", "7"}, {"file_name", "a.mxf"}, {"percent_complete", "57"}, {"has_error", ""}}}),
     pvOK,
     {"7 a.mxf 57"},
     {"change 7"}},
    {"WholeIndexOfTheSameRowsChangesNothing",
     {Payload("", {File("7", "a.mxf"), File("8", "b.mxf")})},
     Index({File("7", "a.mxf"), File("8", "b.mxf")}),
     pvOK,
     {"7 a.mxf 0", "8 b.mxf 0"},
     {}},
    // Names weigh as in a list emptied first: a record it does not list gives way, and a
    // renamed one is listed under its new name.
    {"WholeIndexWeighsNamesAsAnEmptyListWould",
     {Payload("", {File("9", "SPOT.MP4"), File("7", "old.mxf")})},
     Index(
         {File("5", "Spot.mp4"), {{"dfid", "7"}, {"file_name", "new.mxf"}}, File("8", "old.mxf")}),
     pvOK,
     {"7 new.mxf 0", "5 Spot.mp4 0", "8 old.mxf 0"},
     {"add 5", "change 7", "add 8", "delete 9"}},
    {"EmptyWholeIndexEmptiesTheList",
     {Payload("", {File("7", "a.mxf")})},
     Index({}),
     pvOK,
     {},
     {"cleared"}},
    {"ProgressForAnUnknownDfidIsIgnored",
     {Payload("", {File("7", "a.mxf")})},
     Payload("", {{{"dfid", "42"}, {"percent_complete", "10"}}}),
     pvOK,
     {"7 a.mxf 0"},
     {}},
    {"NameReissuedUnderALargerDfidReplacesTheRecord",
     {Payload("", {File("7", "Spot.mp4")})},
     Payload("", {File("9", "SPOT.MP4")}),
     pvOK,
     {"9 SPOT.MP4 0"},
     {"add 9", "delete 7"}},
    {"NameUnderASmallerDfidIsDropped",
     {Payload("", {File("9", "SPOT.MP4")})},
     Payload("", {File("7", "Spot.mp4"), File("8", "spot.mp4")}),
     pvOK,
     {"9 SPOT.MP4 0"},
     {}},
    {"RenamedRecordStaysIndexedUnderItsFirstName",
     {Payload("", {File("7", "old.mxf")}),
      Payload("", {{{"dfid", "7"}, {"file_name", "new.mxf"}}})},
     Payload("", {File("6", "new.mxf"), File("8", "old.mxf"), File("5", "old.mxf")}),
     pvOK,
     {"6 new.mxf 0", "8 old.mxf 0"},
     {"add 6", "add 8", "delete 7"}},
    {"RowWithoutDfidFailsAlone",
     {},
     Payload("", {File("7", "a.mxf"), {{"file_name", "b.mxf"}}, File("8", "c.mxf")}),
     pvERROR,
     {"7 a.mxf 0", "8 c.mxf 0"},
     {"add 7", "add 8"}},
    {"InvalidDfidsAreNotAdded",
     {},
     Payload("", {File("0", "a.mxf"), File("-3", "b.mxf"), File("abc", "c.mxf")}),
     pvOK,
     {},
     {}},
    {"HeaderAloneWithReplaceLeavesTheListEmpty",
     {Payload("", {File("7", "a.mxf")})},
     Payload("replace", {}),
     pvOK,
     {},
     {"cleared"}},
};

// The same payload with its rows prepared on another thread, as the connection prepares them:
// the same rows, notifications, result and texts as the maps give.
TEST_P(DeliveryModelTable, RowsAndNotificationsFromRowsPreparedOffTheGuiThread)
{
    const AdviseCase& c = GetParam();
    wxString mapsErr;
    {
        pvDeliveryModel* maps = new pvDeliveryModel();
        for (const auto& payload : c.before)
            ASSERT_EQ(maps->IncorporateInfo(payload, mapsErr), pvOK) << mapsErr;
        maps->IncorporateInfo(c.payload, mapsErr);
        maps->DecRef();
    }
    pvDeliveryModel& model = *gDeliveryModel;
    RecordingView* view = m_view;
    wxString err;

    // Prepared from the maps and, as the connection does, straight from the bytes.
    pvAdvisePayload prepared;
    pvAdvisePayload read;
    prepared = c.payload;
    const std::string bytes = Bytes(c.payload);
    std::thread(
        [&]
        {
            prepared.PrepareRows();
            size_t used = bytes.size();
            wxString readErr;
            EXPECT_EQ(read.ReadPrepared(bytes.data(), used, readErr), pvOK) << readErr;
            EXPECT_EQ(used, bytes.size());
        })
        .join();
    EXPECT_EQ(prepared.GetCount(), 1u);
    ASSERT_EQ(read.GetCount(), 1u);
    EXPECT_EQ(read[0], prepared[0]);
    ASSERT_EQ(read.GetSharedRows()->size(), prepared.GetSharedRows()->size());
    for (size_t i = 0; i < read.GetSharedRows()->size(); ++i)
    {
        const pvPreparedRow& a = (*read.GetSharedRows())[i];
        const pvPreparedRow& b = (*prepared.GetSharedRows())[i];
        EXPECT_EQ(a.dfid, b.dfid);
        EXPECT_EQ(a.fields, b.fields);
        EXPECT_EQ(a.deleted, b.deleted);
        EXPECT_EQ(a.named, b.named);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.record != nullptr, b.record != nullptr);
        if (a.record && b.record)
        {
            EXPECT_TRUE(a.record->bEq(*b.record)) << i;
        }
    }
    int result = -1;
    err = "not finished";
    model.IncorporateInfo(prepared,
                          [&](int rc, const wxString& text)
                          {
                              result = rc;
                              err = text;
                          });
    EXPECT_FALSE(model.IsApplying());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, mapsErr);
    EXPECT_EQ(Rows(model), c.rows);
    EXPECT_EQ(view->notes, c.notes);
    EXPECT_FALSE(view->deletedStillIndexed);

    // Its rows apply once: the same prepared rows again (a copy of the event) change nothing.
    pvAdvisePayload again = prepared;
    again[0][PV_OPTIONS_KEY] = "";
    model.IncorporateInfo(again, nullptr);
    EXPECT_EQ(Rows(model), c.rows);
    EXPECT_EQ(view->notes, c.notes);
    pvDestroyDeliveryModel();
}

INSTANTIATE_TEST_SUITE_P(Advises, DeliveryModelTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryModel, ErrorTextNamesTheElementAndInvalidRowsAreLogged)
{
    pvtest::CapturingLog log;
    pvDeliveryModel* model = new pvDeliveryModel();
    wxString err;
    EXPECT_EQ(
        model->IncorporateInfo(
            Payload("", {File("7", "a.mxf"), File("0", "z.mxf"), {{"percent_complete", "5%"}}}),
            err),
        pvERROR);
    EXPECT_EQ(err, "pvDeliveryModel::IncorporateInfo hash info has no dfid: percent_complete: 5%\n"
                   "pvDeliveryModel::IncorporateInfo hash array element 3: has no dfid: "
                   "percent_complete: 5%\n");
    EXPECT_TRUE(log.Contains("Attempt to add invalid node: pvDeliveryFile missing dfid."));

    err = "untouched";
    EXPECT_EQ(model->IncorporateInfo(pvArrayHashMap(), err), pvERROR);
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(model->GetItem(-1), nullptr);
    EXPECT_EQ(model->GetItem(1), nullptr);
    EXPECT_NE(model->GetItem(0), nullptr);
    model->DecRef();
}

// A large payload is applied a slice at a time, each slice ending after a bounded number of
// rows the view is told of; a payload after it waits, so a progress row advised after an
// index is applied after all of the index.
TEST(DeliveryModel, ALargePayloadIsAppliedASliceAtATimeInTheOrderOfThePayloads)
{
    const size_t rows = 3 * PV_MODEL_SLICE_NOTICES;
    std::vector<Row> files;
    for (size_t i = 1; i <= rows; ++i)
        files.push_back(File(std::to_string(i), "f" + std::to_string(i) + ".mxf"));
    pvAdvisePayload index;
    index = Payload("replace", files);
    pvAdvisePayload progress;
    progress = Payload("", {{{"dfid", std::to_string(rows)}, {"percent_complete", "50"}}});
    for (pvAdvisePayload* payload : {&index, &progress})
        payload->PrepareRows();

    pvDeliveryModel* model = new pvDeliveryModel();
    auto* view = new RecordingView(*model);
    model->AddNotifier(view);
    std::vector<std::string> finished;
    model->IncorporateInfo(index, [&](int, const wxString&) { finished.push_back("index"); });
    model->IncorporateInfo(progress, [&](int, const wxString&) { finished.push_back("progress"); });
    EXPECT_TRUE(model->IsApplying());
    EXPECT_LE(model->GetCount(), PV_MODEL_SLICE_NOTICES);
    EXPECT_TRUE(finished.empty());
    size_t turns = 1;
    while (model->ApplyPending())
        ++turns;
    EXPECT_GE(turns, 3u);
    EXPECT_FALSE(model->IsApplying());
    EXPECT_EQ(finished, (std::vector<std::string>{"index", "progress"}));
    ASSERT_EQ(model->GetCount(), rows);
    EXPECT_EQ(model->FindByDfid(std::to_string(rows))->GetPercentComplete(), 50);
    EXPECT_EQ(view->notes.size(), rows + 1);
    EXPECT_EQ(view->notes.back(), "change " + std::to_string(rows));
    model->DecRef();
}

// A view that sorts its rows hears of a payload's many rows before the first row each slice
// adds, and once after the whole payload; a payload of few rows, or one that adds none, is
// told row by row alone.
TEST(DeliveryModel, ManyRowsAddedAtOnceAreAnnouncedASliceAtATime)
{
    struct Listener : pvManyRowsListener
    {
        explicit Listener(std::vector<std::string>& notes) : notes(notes) {}
        void BeforeManyAdded() override { notes.push_back("before"); }
        void AfterManyAdded() override { notes.push_back("after"); }
        std::vector<std::string>& notes;
    };
    const size_t many = 2 * PV_MODEL_SLICE_NOTICES + 7;
    std::vector<Row> files;
    for (size_t i = 1; i <= many; ++i)
        files.push_back(File(std::to_string(i), "f" + std::to_string(i) + ".mxf"));
    const std::vector<Row> few(files.begin(), files.begin() + PV_MODEL_MANY_ROWS - 1);

    pvDeliveryModel* model = new pvDeliveryModel();
    auto* view = new RecordingView(*model);
    model->AddNotifier(view);
    Listener listener(view->notes);
    model->AddManyRowsListener(&listener);
    const auto apply = [&](const pvArrayHashMap& maps)
    {
        view->notes.clear();
        pvAdvisePayload payload;
        payload = maps;
        model->IncorporateInfo(payload, nullptr);
        while (model->ApplyPending())
        {
        }
        return view->notes;
    };
    // Few rows: as before.
    EXPECT_EQ(apply(Payload("", few)).size(), few.size());
    EXPECT_EQ(apply(Payload("", {{{"dfid", "3"}, {"percent_complete", "50"}}})),
              std::vector<std::string>{"change 3"});
    // Many: "before" ahead of each slice's adds, "after" once all of them have been added.
    apply(Payload("replace", {}));
    const std::vector<std::string> notes = apply(Payload("replace", files));
    size_t adds = 0;
    size_t befores = 0;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        if (notes[i] == "before")
            ++befores;
        else if (notes[i] == "after")
            EXPECT_EQ(i, notes.size() - 1);
        else if (notes[i].rfind("add ", 0) == 0)
        {
            EXPECT_GT(befores, 0u) << notes[i];
            ++adds;
        }
    }
    EXPECT_EQ(notes.back(), "after");
    EXPECT_EQ(adds, many);
    EXPECT_GE(befores, 3u);
    // The same rows again add nothing: nothing to announce.
    EXPECT_TRUE(apply(Payload("", files)).empty());

    model->RemoveManyRowsListener(&listener);
    // The list made its rows again: they stay as they are, nothing to tell.
    EXPECT_TRUE(apply(Payload("replace", files)).empty());
    model->DecRef();
}

// Read straight from the bytes, a row that names a key twice is what its map would be (the
// later value, which here does not convert), and bytes that do not decode fail as deserialize
// fails.
TEST(DeliveryModel, RowsReadFromTheBytesAreWhatTheirMapsGive)
{
    const auto text = [](const std::string& t) { return t + std::string(1, '\0'); };
    const auto count = [](uint64_t n)
    {
        std::string b;
        for (int i = 0; i < 8; ++i)
            b += static_cast<char>((n >> (8 * i)) & 0xFF);
        return b;
    };
    const std::string bytes = count(2) + count(1) + text("signal") + text("delivery_model") +
                              count(4) + text("dfid") + text("7") + text("file_name") +
                              text("a.mxf") + text("percent_complete") + text("5") +
                              text("percent_complete") + text("five");
    pvArrayHashMap maps;
    size_t used = bytes.size();
    wxString err;
    ASSERT_EQ(maps.deserialize(bytes.data(), used, err), pvOK) << err;
    pvAdvisePayload fromMaps;
    fromMaps = maps;
    fromMaps.PrepareRows();
    pvAdvisePayload read;
    used = bytes.size();
    ASSERT_EQ(read.ReadPrepared(bytes.data(), used, err), pvOK) << err;
    EXPECT_EQ(used, bytes.size());
    const pvPreparedRow& row = (*read.GetSharedRows())[0];
    EXPECT_EQ(row.fields, (*fromMaps.GetSharedRows())[0].fields);
    EXPECT_EQ(row.record->GetPercentComplete(), 0);
    EXPECT_TRUE(row.record->bEq(*(*fromMaps.GetSharedRows())[0].record));

    for (size_t cut : {size_t{5}, bytes.size() - 3})
    {
        wxString mapsErr;
        wxString readErr;
        size_t mapsUsed = cut;
        size_t readUsed = cut;
        pvArrayHashMap partial;
        pvAdvisePayload partialRead;
        EXPECT_EQ(partial.deserialize(bytes.data(), mapsUsed, mapsErr), pvERROR);
        EXPECT_EQ(partialRead.ReadPrepared(bytes.data(), readUsed, readErr), pvERROR);
        EXPECT_EQ(readErr, mapsErr);
        EXPECT_EQ(readUsed, mapsUsed);
        EXPECT_FALSE(partialRead.HasPreparedRows());
    }
}

TEST(DeliveryModel, RefusesCallsFromOtherThreads)
{
    pvDeliveryModel* model = new pvDeliveryModel();
    wxString err = "untouched";
    int result = pvOK;
    std::thread([&] { result = model->IncorporateInfo(Payload("", {File("7", "a.mxf")}), err); })
        .join();
    EXPECT_EQ(result, pvERROR);
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(model->GetCount(), 0u);
    std::thread([&] { model->DeleteAll(); }).join();
    model->DecRef();
}

TEST(DeliveryModel, StatusSortOrder)
{
    pvDeliveryModel* model = new pvDeliveryModel();
    wxString err;
    ASSERT_EQ(
        model->IncorporateInfo(
            Payload(
                "",
                {{{"dfid", "1"}, {"file_name", "a"}, {"percent_complete", "100"}},
                 {{"dfid", "2"}, {"file_name", "b"}, {"percent_complete", "-1"}},
                 {{"dfid", "3"}, {"file_name", "c"}, {"percent_complete", "201"}},
                 {{"dfid", "4"}, {"file_name", "d"}, {"percent_complete", "0"}},
                 {{"dfid", "5"}, {"file_name", "e"}, {"percent_complete", "401"}},
                 {{"dfid", "6"}, {"file_name", "f"}, {"percent_complete", "0"}, {"has_error", "1"}},
                 {{"dfid", "7"}, {"file_name", "g"}, {"percent_complete", "57"}},
                 {{"dfid", "8"}, {"file_name", "h"}, {"percent_complete", "57"}}}),
            err),
        pvOK)
        << err;
    wxDataViewItemArray items;
    model->GetChildren(wxDataViewItem(nullptr), items);
    for (bool ascending : {true, false})
    {
        std::vector<wxDataViewItem> sorted(items.begin(), items.end());
        std::stable_sort(
            sorted.begin(), sorted.end(),
            [&](const auto& a, const auto& b)
            { return model->Compare(a, b, pvDeliveryModel::col_status, ascending) < 0; });
        std::string order;
        for (const auto& item : sorted)
            order += U(model->GetRecord(item)->GetDfidString());
        // 7 and 8 both stand at 57 percent: by their dfids, reversed with the rest.
        std::string expected = "35624781";
        if (!ascending)
            expected = std::string(expected.rbegin(), expected.rend());
        EXPECT_EQ(order, expected) << (ascending ? "ascending" : "descending");
    }
    model->DecRef();
}

int Sign(int order)
{
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// The order of two records' dfids, which breaks every column's ties.
int DfidOrder(const pvDeliveryFile* record1, const pvDeliveryFile* record2, bool ascending)
{
    const int order = record1->GetDfid() < record2->GetDfid()
                          ? -1
                          : (record1->GetDfid() > record2->GetDfid() ? 1 : 0);
    return ascending ? order : -order;
}

// The status column's order as it was: by the status texts, those that are no number first.
int OldStatusOrder(const pvDeliveryFile* record1, const pvDeliveryFile* record2, bool ascending)
{
    wxString s1 = pvDeliveryModel::GetStatus(record1);
    wxString s2 = pvDeliveryModel::GetStatus(record2);
    if (!ascending)
        std::swap(s1, s2);
    long n1 = 0;
    long n2 = 0;
    const bool number1 = s1.ToLong(&n1);
    const bool number2 = s2.ToLong(&n2);
    if (!number1 && !number2)
    {
        const int order = s1.Cmp(s2);
        return order != 0 ? Sign(order) : DfidOrder(record1, record2, ascending);
    }
    if (!number1)
        return -1;
    if (!number2)
        return 1;
    if (n1 != n2)
        return n1 < n2 ? -1 : 1;
    return DfidOrder(record1, record2, ascending);
}

// The other columns' order as it was: the texts shown, as wxDataViewModel::Compare orders them;
// then, where the old order took the difference of the records' addresses as an int (no order
// for records more than 2 GiB apart), their dfids.
int OldTextOrder(const pvDeliveryModel& model, const wxDataViewItem& item1,
                 const wxDataViewItem& item2, unsigned int column, bool ascending)
{
    wxVariant value1;
    wxVariant value2;
    model.GetValue(value1, item1, column);
    model.GetValue(value2, item2, column);
    const int order = value1.GetString().Cmp(value2.GetString());
    if (order != 0)
        return Sign(ascending ? order : -order);
    return DfidOrder(model.GetRecord(item1), model.GetRecord(item2), ascending);
}

// A sorted list compares some n log n pairs for each sort: every pair of every column in both
// directions orders as before (the status column by its old rule, the others as
// wxDataViewModel::Compare orders the texts shown), ties by the dfids, and no comparison
// allocates.
TEST(DeliveryModel, CompareOrdersAsBeforeWithoutTheHeap)
{
    pvDeliveryModel* model = new pvDeliveryModel();
    const char* percents[] = {"-1", "0", "5", "57", "100", "201", "301", "401", "-5", "1000", "9"};
    const char* names[] = {
        "a/b.mxf", "B.mxf",    "c/b.mxf2",        "x/", ".x",           "dir/a.mxf",
        "a.mxf",   "a\\b.mxf", "n\xc3\xa4me.mxf", "z.", "dir/sub/Z.mxf"};
    const char* times[] = {"2024-03-18T17:37:54.140Z", "2024-11-03T06:30:00.000Z", "yesterday", "",
                           "2024-03-18T17:37:54.140Z", "1999-12-31T23:59:59.000Z"};
    const char* texts[] = {"Alpha", "alpha", "", "Beta", "\xc3\x84rger", "Alpha", "al"};
    std::vector<Row> rows;
    int dfid = 0;
    for (const char* name : names)
    {
        for (int copy = 0; copy < 3; ++copy)
        {
            ++dfid;
            const auto pick = [&](const auto& list, int step)
            { return std::string(list[(dfid * step) % (sizeof(list) / sizeof(list[0]))]); };
            rows.push_back({{"dfid", std::to_string(dfid)},
                            {"file_name", std::to_string(copy) + "/" + name},
                            {"percent_complete", pick(percents, 3)},
                            {"has_error", dfid % 4 == 0 ? "1" : "0"},
                            {"file_upload_time", pick(times, 5)},
                            {"advertiser", pick(texts, 1)},
                            {"isci", pick(texts, 2)},
                            {"title", pick(texts, 3)},
                            {"trt", pick(texts, 5)}});
        }
    }
    // Names without a folder too, and equal statuses for the ties.
    rows.push_back({{"dfid", "900"}, {"file_name", "plain.mxf"}, {"percent_complete", "57"}});
    rows.push_back({{"dfid", "901"}, {"file_name", "Plain2.mxf"}, {"percent_complete", "57"}});
    wxString err;
    ASSERT_EQ(model->IncorporateInfo(Payload("", rows), err), pvOK) << err;
    wxDataViewItemArray items;
    model->GetChildren(wxDataViewItem(nullptr), items);
    ASSERT_EQ(items.size(), rows.size());

    long allocations = 0;
    const auto compareAll = [&](unsigned int column)
    {
        for (bool ascending : {true, false})
        {
            for (const wxDataViewItem& a : items)
            {
                for (const wxDataViewItem& b : items)
                {
                    const int before =
                        column == pvDeliveryModel::col_status
                            ? OldStatusOrder(model->GetRecord(a), model->GetRecord(b), ascending)
                            : OldTextOrder(*model, a, b, column, ascending);
                    f_allocations = 0;
                    f_countAllocations = true;
                    const int now = model->Compare(a, b, column, ascending);
                    f_countAllocations = false;
                    allocations += f_allocations;
                    ASSERT_EQ(Sign(now), before)
                        << "column " << column << (ascending ? " ascending " : " descending ")
                        << U(model->GetRecord(a)->GetDfidString()) << " "
                        << U(model->GetRecord(b)->GetDfidString());
                }
            }
        }
    };
    for (unsigned int column = 0; column < pvDeliveryModel::col_count; ++column)
        compareAll(column);
    EXPECT_EQ(allocations, 0);

    // Upload times that change, by a row prepared off the GUI thread and by a map; a progress
    // row leaves the time alone.
    pvAdvisePayload prepared;
    prepared = Payload("", {{{"dfid", "1"}, {"file_upload_time", "2030-01-01T00:00:00.000Z"}},
                            {{"dfid", "2"}, {"file_upload_time", "later"}},
                            {{"dfid", "3"}, {"percent_complete", "44"}}});
    model->IncorporateInfo(prepared, nullptr);
    ASSERT_EQ(
        model->IncorporateInfo(
            Payload("", {{{"dfid", "4"}, {"file_upload_time", "2001-02-03T04:05:06.000Z"}}}), err),
        pvOK);
    compareAll(pvDeliveryModel::col_upload_time);

    model->DecRef();
}

// Records far apart in memory (further than an int's range): with equal texts in every column
// the order is still a strict one, the same whichever record lies where; std::sort and the
// list's binary search rely on it.
TEST(DeliveryModel, CompareIsAStrictOrderForRecordsFarApart)
{
    // Three slots 3 GiB apart in reserved address space; only the slots' pages are usable.
    const size_t apart = size_t(3) << 30;
    const size_t page = 1 << 16;
    const size_t span = 2 * apart + page;
    void* reserved = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (reserved == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve " << span << " bytes of address space";
    char* base = static_cast<char*>(reserved);
    for (int slot = 0; slot < 3; ++slot)
        ASSERT_EQ(mprotect(base + slot * apart, page, PROT_READ | PROT_WRITE), 0);

    pvDeliveryModel* model = new pvDeliveryModel();
    // Every column's text equal; the dfids differ. Which dfid lies where is permuted, so that
    // an order by address would show.
    const int dfids[] = {17, 5, 230};
    const int placements[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {0, 2, 1}, {2, 0, 1}};
    for (const auto& placement : placements)
    {
        std::vector<pvDeliveryFile*> records;
        for (int i = 0; i < 3; ++i)
        {
            const Row row = {{"dfid", std::to_string(dfids[i])},
                             {"file_name", "same/spot.mxf"},
                             {"percent_complete", "57"},
                             {"file_upload_time", "2024-03-18T17:37:54.140Z"},
                             {"advertiser", "Alpha"},
                             {"isci", "ISCI"},
                             {"title", "Title"},
                             {"trt", "30"}};
            records.push_back(new (base + placement[i] * apart) pvDeliveryFile(Map(row)));
        }
        for (unsigned int column = 0; column < pvDeliveryModel::col_count; ++column)
        {
            for (bool ascending : {true, false})
            {
                SCOPED_TRACE(testing::Message() << "column " << column
                                                << (ascending ? " ascending" : " descending")
                                                << " placed " << placement[0] << placement[1]
                                                << placement[2]);
                const auto cmp = [&](int a, int b)
                { return Sign(model->CompareRecords(records[a], records[b], column, ascending)); };
                for (int a = 0; a < 3; ++a)
                {
                    // Irreflexive, and a strict order of distinct records (no two equal).
                    EXPECT_EQ(cmp(a, a), 0);
                    for (int b = 0; b < 3; ++b)
                    {
                        if (a == b)
                            continue;
                        EXPECT_NE(cmp(a, b), 0) << a << " " << b;
                        EXPECT_EQ(cmp(a, b), -cmp(b, a)) << a << " " << b;
                        // By the dfids, reversed when descending: never by the addresses.
                        const int byDfid = dfids[a] < dfids[b] ? -1 : 1;
                        EXPECT_EQ(cmp(a, b), ascending ? byDfid : -byDfid) << a << " " << b;
                        for (int c = 0; c < 3; ++c)
                        {
                            if (c != a && c != b && cmp(a, b) < 0 && cmp(b, c) < 0)
                            {
                                EXPECT_LT(cmp(a, c), 0) << a << " " << b << " " << c;
                            }
                        }
                    }
                }
            }
        }
        for (pvDeliveryFile* record : records)
            record->~pvDeliveryFile();
    }
    model->DecRef();
    munmap(reserved, span);
}

TEST(AdviseDispatch, SyncSignalsSetTheWindowsFields)
{
    pvDeliveryModel* model = new pvDeliveryModel();
    pvtest::CapturingLog log;
    bool inProgress = false;
    wxDateTime when;
    pvArrayHashMap start;
    start.Add(Map({{"signal", "sync_start"}, {"timestamp", "2026-03-04T05:06:07"}}));
    pvDispatchAdvise(start, *model, inProgress, when);
    EXPECT_TRUE(inProgress);
    ASSERT_TRUE(when.IsValid());
    EXPECT_EQ(when.FormatISOCombined('T'), "2026-03-04T05:06:07");

    pvArrayHashMap finished;
    finished.Add(Map({{"signal", "sync_finished"}}));
    pvDispatchAdvise(finished, *model, inProgress, when);
    EXPECT_FALSE(inProgress);
    EXPECT_EQ(when.FormatISOCombined('T'), "2026-03-04T05:06:07");

    pvArrayHashMap unknown;
    unknown.Add(Map({{"options", ""}}));
    pvDispatchAdvise(unknown, *model, inProgress, when);
    EXPECT_TRUE(log.Contains("DownloaderClient::OnIncorporateInfo error: unknown signal"));
    pvDispatchAdvise(pvArrayHashMap(), *model, inProgress, when);
    EXPECT_TRUE(log.Contains("DownloaderClient::OnIncorporateInfo received no data"));

    pvDispatchAdvise(Payload("", {File("7", "a.mxf"), {{"isci", "x"}}}), *model, inProgress, when);
    EXPECT_EQ(model->GetCount(), 1u);
    EXPECT_TRUE(log.Contains("DownloaderClient::OnIncorporateInfo error: "
                             "pvDeliveryModel::IncorporateInfo hash info has no dfid"));
    EXPECT_FALSE(inProgress);
    model->DecRef();
}

TEST(IncorporateInfoEvent, ClonesCopyThePayload)
{
    pvIncorporateInfoEvent event(EVT_INCORPORATE_INFO, 0);
    event.SetData(Payload("", {File("7", "a.mxf")}));
    std::unique_ptr<wxEvent> clone(event.Clone());
    event.SetData(pvArrayHashMap());
    const auto& data = static_cast<pvIncorporateInfoEvent*>(clone.get())->GetData();
    ASSERT_EQ(data.GetCount(), 2u);
    EXPECT_EQ(data[1].get("file_name"), "a.mxf");
    EXPECT_EQ(clone->GetEventType(), EVT_INCORPORATE_INFO);
}

} // namespace
