#include "controllers/delivery_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../database/DatabaseTestSupport.h"
#include "database/delivery_table.h"

namespace
{
class DeliveryControllerTest : public pvtest::DatabaseTest
{
protected:
    void SetUp() override
    {
        pvtest::DatabaseTest::SetUp();
        pvDeliveryDatabase db;
        for (int dfid : {1, 2, 3})
            ASSERT_EQ(db.InsertItem(pvtest::MakeDeliveryFile(dfid, wxString::Format("f%d", dfid))),
                      pvOK)
                << db.GetLastErrorMessage();
    }

    std::string Percent(int dfid)
    {
        pvtest::RawDb raw(DbPath());
        return raw.Value("SELECT percent_complete FROM delivery WHERE dfid=" +
                         std::to_string(dfid));
    }
};

pvHashMap Row(const char* dfid, const char* key, const char* value)
{
    pvHashMap row;
    row["dfid"] = dfid;
    row[key] = value;
    return row;
}
} // namespace

TEST_F(DeliveryControllerTest, IndexIsTheHeaderAndEveryRow)
{
    pvArrayHashMap index;
    wxString err;
    ASSERT_EQ(pvDeliveryController().Index("replace", index, err), 0) << err;
    ASSERT_EQ(index.GetCount(), 4u);
    EXPECT_EQ(index[0].size(), 1u);
    EXPECT_EQ(index[0].get("options"), "replace");
    for (size_t i = 1; i < index.GetCount(); ++i)
        EXPECT_EQ(index[i].size(), 24u);
}

TEST_F(DeliveryControllerTest, IndexOfAnUnreadableTableKeepsItsHeader)
{
    pvtest::RawDb(DbPath()).Exec("DROP TABLE delivery;");
    pvArrayHashMap index;
    wxString err;
    EXPECT_EQ(pvDeliveryController().Index("", index, err), 1);
    EXPECT_TRUE(err.StartsWith("pvDeliveryController::Index failed to get deliveries: ")) << err;
    EXPECT_GT(err.length(), wxStrlen("pvDeliveryController::Index failed to get deliveries: "));
    ASSERT_EQ(index.GetCount(), 1u);
    EXPECT_EQ(index[0].get("options"), "");
}

// The index as the clients get it is read straight into byte form: the bytes of Index's
// array with the signal set, whatever the table holds (texts beyond ASCII, bytes that are not
// UTF-8 or hold a zero, a real number, a negative one); a table that cannot be read, or a
// text too long for the byte form, fails as reading or serialising the index fails.
TEST_F(DeliveryControllerTest, TheAdvisedIndexIsTheIndexInByteForm)
{
    const auto expected = [](const wxString& options, std::string& bytes, wxString& err)
    {
        pvArrayHashMap index;
        if (pvDeliveryController().Index(options, index, err) != 0)
            return 1;
        index[0]["signal"] = "delivery_model";
        char* buffer = nullptr;
        size_t size = 0;
        const int rc = index.serialize(&buffer, size, err);
        bytes.assign(buffer ? buffer : "", buffer ? size : 0);
        delete[] buffer;
        return rc;
    };
    const auto advised = [](const wxString& options, std::string& bytes, wxString& err)
    {
        std::shared_ptr<const char[]> buffer;
        size_t size = 0;
        const int rc = pvDeliveryController().AdvisedIndex(options, 0, nullptr, buffer, size, err);
        bytes.assign(buffer ? buffer.get() : "", buffer ? size : 0);
        return rc;
    };
    struct Case
    {
        const char* change;
        bool fails;
    };
    const Case cases[] = {
        {"", false},
        {"UPDATE delivery SET title = 'Σ Die große Stille 🎬' WHERE dfid = 1", false},
        {"UPDATE delivery SET isci = CAST(X'C328' AS TEXT) WHERE dfid = 2", false},
        {"UPDATE delivery SET advertiser = CAST(X'610062' AS TEXT) WHERE dfid = 3", false},
        {"UPDATE delivery SET percent_complete = 1.5, attempts = -3 WHERE dfid = 1", false},
        {"UPDATE delivery SET error_message = NULL WHERE dfid = 2", true},
        {"UPDATE delivery SET error_message = '' WHERE dfid = 2", false},
        {"UPDATE delivery SET title = printf('%.1048575c', 'a') WHERE dfid = 3", true},
    };
    for (const Case& c : cases)
    {
        pvtest::RawDb raw(DbPath());
        ASSERT_EQ(raw.Exec(c.change), SQLITE_OK) << raw.Error();
        for (const wxString options : {"", "replace"})
        {
            std::string want;
            std::string got;
            wxString wantErr;
            wxString gotErr;
            const int wantRc = expected(options, want, wantErr);
            EXPECT_EQ(wantRc != 0, c.fails) << c.change << ": " << wantErr;
            EXPECT_EQ(advised(options, got, gotErr), c.fails ? 1 : 0) << c.change;
            if (c.fails)
                EXPECT_EQ(gotErr, wantErr) << c.change;
            else
                EXPECT_EQ(got, want) << c.change;
        }
    }
}

TEST_F(DeliveryControllerTest, UpdateStopsAtTheFirstRowThatFails)
{
    pvArrayHashMap rows;
    rows.Add(Row("1", "percent_complete", "10"));
    rows.Add(Row("2", "no_such_column", "20"));
    rows.Add(Row("3", "percent_complete", "30"));
    pvArrayHashMap out;
    wxString err;
    EXPECT_EQ(pvDeliveryController().Update("", rows, out, err), 1);
    EXPECT_TRUE(err.StartsWith("pvDeliveryController::Update failed to update item: ")) << err;
    ASSERT_EQ(out.GetCount(), 2u);
    EXPECT_EQ(out[0].get("options"), "");
    EXPECT_EQ(out[1].get("percent_complete"), "10");
    EXPECT_EQ(Percent(1), "10");
    EXPECT_EQ(Percent(3), "0") << "a row after the failure was attempted";

    err.clear();
    EXPECT_EQ(pvDeliveryController().Update("", Row("3", "percent_complete", "33"), err), 0) << err;
    EXPECT_EQ(Percent(3), "33");
}
