#include "controllers/delivery_controller.h"

#include <gtest/gtest.h>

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
