/*
 * Tests pvDeliveryController against the test's private database, which is seeded with three
 * delivery rows (dfid 1, 2 and 3). Index is checked for its header-then-rows shape and for how it
 * fails when the table is gone. AdvisedIndex is compared with Index after each byte part is
 * deserialized, over a run of edits to the table. Update is checked to stop at the first failing
 * row while keeping the writes made before it. RawDb runs SQL straight on the file, both to change
 * the table and to read values back without going through the controller.
 */
#include "controllers/delivery_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../database/DatabaseTestSupport.h"
#include "database/delivery_table.h"
#include "ipc/ipc_server.h"

namespace
{
class DeliveryControllerTest : public pvtest::DatabaseTest
{
protected:
    void SetUp() override
    {
        // The base setup runs before any insert, so the rows land in the test's database.
        pvtest::DatabaseTest::SetUp();
        pvDeliveryDatabase db;
        // Seeds rows f1, f2 and f3. The ASSERT ends SetUp at the first failed insert and shows the
        // database's message.
        for (int dfid : {1, 2, 3})
            ASSERT_EQ(db.InsertItem(pvtest::MakeDeliveryFile(dfid, wxString::Format("f%d", dfid))),
                      pvOK)
                << db.GetLastErrorMessage();
    }

    // Reads the stored value straight from the file as text, so Update's effect is checked apart
    // from the controller.
    std::string Percent(int dfid)
    {
        pvtest::RawDb raw(DbPath());
        return raw.Value("SELECT percent_complete FROM delivery WHERE dfid=" +
                         std::to_string(dfid));
    }
};

// Builds a one-field update row, e.g. Row("1", "percent_complete", "10") gives {dfid: 1,
// percent_complete: 10}.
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
    // The header plus the three seeded rows makes 4, and the header holds only the echoed options.
    ASSERT_EQ(index.GetCount(), 4u);
    EXPECT_EQ(index[0].size(), 1u);
    EXPECT_EQ(index[0].get("options"), "replace");
    for (size_t i = 1; i < index.GetCount(); ++i)
        EXPECT_EQ(index[i].size(), 24u);
}

TEST_F(DeliveryControllerTest, IndexOfAnUnreadableTableKeepsItsHeader)
{
    // With the table dropped the read fails, yet Index returns 1 and still fills in its header.
    pvtest::RawDb(DbPath()).Exec("DROP TABLE delivery;");
    pvArrayHashMap index;
    wxString err;
    EXPECT_EQ(pvDeliveryController().Index("", index, err), 1);
    EXPECT_TRUE(err.StartsWith("pvDeliveryController::Index failed to get deliveries: ")) << err;
    // The message must carry some detail after the fixed prefix.
    EXPECT_GT(err.length(), wxStrlen("pvDeliveryController::Index failed to get deliveries: "));
    ASSERT_EQ(index.GetCount(), 1u);
    EXPECT_EQ(index[0].get("options"), "");
}

// The index as the clients get it is read straight into byte form, in parts: every part
// begins with the index's header element ("index" says "part", and "last" in the last part),
// and the parts' rows are Index's rows, whatever the table holds (texts beyond ASCII, bytes
// that are not UTF-8 or hold a zero, a real number, a negative one). A text longer than its
// field's bound is cut and told with its row, the other rows whole; a table that cannot be
// read fails as reading the index fails.
TEST_F(DeliveryControllerTest, TheAdvisedIndexIsTheIndexInByteFormInParts)
{
    // One cut notice: the row's dfid, the column, and the byte count given to the callback.
    struct Cut
    {
        wxString dfid;
        wxString column;
        size_t bytes;
    };
    struct Advised
    {
        std::vector<pvArrayHashMap> parts;
        std::vector<Cut> cuts;
        wxString err;
    };
    // Runs AdvisedIndex and deserializes every part. Each part must use exactly its recorded size,
    // and the sizes must add up to index.size.
    const auto advised = [](const wxString& options, size_t partBytes, Advised& out)
    {
        pvIndexParts index;
        const int rc = pvDeliveryController().AdvisedIndex(
            options, 0, partBytes, nullptr, index,
            [&](const wxString& dfid, const wxString& column, size_t bytes) {
                out.cuts.push_back(Cut{dfid, column, bytes});
            },
            out.err);
        size_t total = 0;
        for (size_t i = 0; i < index.parts.size(); ++i)
        {
            pvArrayHashMap part;
            size_t used = index.sizes[i];
            wxString err;
            EXPECT_EQ(part.deserialize(index.parts[i].get(), used, err), pvOK) << err;
            EXPECT_EQ(used, index.sizes[i]);
            total += index.sizes[i];
            out.parts.push_back(part);
        }
        EXPECT_EQ(total, index.size);
        return rc;
    };
    struct Case
    {
        const char* change;
        bool fails;
        const char* cutColumn; // the row with dfid 3 has this text cut
    };
    // The cases run in order on the same database with no reset, so each change builds on the ones
    // before it. For example, the NULL error_message case makes both calls fail, and the next case
    // sets it back to ''.
    const Case cases[] = {
        {"", false, nullptr},
        {"UPDATE delivery SET title = 'Σ Die große Stille 🎬' WHERE dfid = 1", false, nullptr},
        {"UPDATE delivery SET isci = CAST(X'C328' AS TEXT) WHERE dfid = 2", false, nullptr},
        {"UPDATE delivery SET advertiser = CAST(X'610062' AS TEXT) WHERE dfid = 3", false, nullptr},
        {"UPDATE delivery SET percent_complete = 1.5, attempts = -3 WHERE dfid = 1", false,
         nullptr},
        {"UPDATE delivery SET error_message = NULL WHERE dfid = 2", true, nullptr},
        {"UPDATE delivery SET error_message = '' WHERE dfid = 2", false, nullptr},
        {"UPDATE delivery SET title = printf('%.1048575c', 'a') WHERE dfid = 3", false, "title"},
        {"UPDATE delivery SET title = printf('%.4096c', 'b'), file_name = printf('%.5000c', 'n') "
         "WHERE dfid = 3",
         false, "file_name"},
    };
    for (const Case& c : cases)
    {
        pvtest::RawDb raw(DbPath());
        ASSERT_EQ(raw.Exec(c.change), SQLITE_OK) << raw.Error();
        // Both option strings must come back in every part's header.
        for (const wxString options : {"", "replace"})
        {
            pvArrayHashMap want;
            wxString wantErr;
            const int wantRc = pvDeliveryController().Index(options, want, wantErr);
            EXPECT_EQ(wantRc != 0, c.fails) << c.change << ": " << wantErr;
            // Whole, and a row a part.
            for (const size_t partBytes : {size_t(0), size_t(1)})
            {
                Advised got;
                EXPECT_EQ(advised(options, partBytes, got), c.fails ? 1 : 0) << c.change;
                if (c.fails)
                {
                    EXPECT_EQ(got.err, wantErr) << c.change;
                    continue;
                }
                // With the three seeded rows, that is 1 part for bound 0 and 3 parts for bound 1.
                ASSERT_EQ(got.parts.size(), partBytes == 0 ? 1u : want.size() - 1) << c.change;
                std::vector<pvHashMap> rows;
                for (size_t i = 0; i < got.parts.size(); ++i)
                {
                    const pvHashMap& header = got.parts[i][0];
                    EXPECT_EQ(header.size(), 3u);
                    EXPECT_EQ(header.get("signal"), "delivery_model");
                    EXPECT_EQ(header.get("options"), options);
                    // Only the final part is marked "last"; e.g. with 3 parts, parts 0 and 1 say
                    // "part".
                    EXPECT_EQ(header.get("index"), i + 1 < got.parts.size() ? "part" : "last");
                    for (size_t r = 1; r < got.parts[i].size(); ++r)
                        rows.push_back(got.parts[i][r]);
                }
                ASSERT_EQ(rows.size(), want.size() - 1) << c.change;
                for (size_t r = 0; r < rows.size(); ++r)
                {
                    // Index's row is the reference. In a cut case, dfid 3's text is shortened to
                    // its field's bound with Left.
                    pvHashMap expected = want[r + 1];
                    if (c.cutColumn && expected.get("dfid") == "3")
                    {
                        const size_t bound = pvDeliveryFile::TextBoundAt(
                            pvDeliveryFile::KeyIndex(wxString(c.cutColumn)));
                        expected[c.cutColumn] = expected.get(c.cutColumn).Left(bound);
                    }
                    EXPECT_TRUE(rows[r] == expected) << c.change << ": row " << r;
                }
                if (c.cutColumn)
                {
                    ASSERT_EQ(got.cuts.size(), 1u) << c.change;
                    EXPECT_EQ(got.cuts[0].dfid, "3");
                    EXPECT_EQ(got.cuts[0].column, c.cutColumn);
                    // The reported count is the length of Index's uncut text, e.g. 5000 for
                    // file_name in the last case.
                    EXPECT_EQ(got.cuts[0].bytes, want[3].get(c.cutColumn).length());
                }
                else
                {
                    EXPECT_TRUE(got.cuts.empty()) << c.change;
                }
            }
        }
    }
    // Bytes that are not UTF-8 read as U+FFFD, the rest of the text kept.
    pvArrayHashMap index;
    wxString err;
    // This reads the table as the cases left it, so dfid 2's isci still holds the bytes C3 28.
    ASSERT_EQ(pvDeliveryController().Index("", index, err), 0) << err;
    for (size_t i = 1; i < index.size(); ++i)
    {
        if (index[i].get("dfid") == "2")
        {
            EXPECT_EQ(index[i].get("isci"), wxString::FromUTF8("\xEF\xBF\xBD("));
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
    // The single-row overload, which has no output array, still works on dfid 3 after the failed
    // batch.
    EXPECT_EQ(pvDeliveryController().Update("", Row("3", "percent_complete", "33"), err), 0) << err;
    EXPECT_EQ(Percent(3), "33");
}
