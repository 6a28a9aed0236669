// Rows that leave a long list while they are selected, as an operator meets it: every row
// selected with Ctrl+A, then the delivery list drops two rows in five (the web service's purge
// flags them deleted). The rows go at once with the index that drops them, the rows that stay
// stay selected, and the details pane shows nothing while several rows are selected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <wx/dataview.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "gui/downloader_client.h"
#include "gui/spot_details_list_control.h"
#include "gui/transfer_data_view.h"
#include "model/delivery_model.h"

namespace
{
using namespace pvtest;

constexpr int kRows = 50000;
constexpr long kFirst = 300001;
// The rows the purge drops: two in five.
const std::string kPurged = " AND dfid % 5 < 2";
const std::string kOurs = " WHERE dfid >= " + std::to_string(kFirst);

pvTransferDataView* List()
{
    return Window()->GetTransferDataView();
}

// The rows the client lists, once it has applied what it was sent.
size_t Listed()
{
    return gDeliveryModel && !gDeliveryModel->IsApplying() ? gDeliveryModel->GetCount() : 0;
}

class ListRemovalTest : public DesktopTest
{
protected:
    static void SetUpTestSuite()
    {
        std::string err;
        ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
        const size_t before = Listed();
        ASSERT_TRUE(ClientGuiEnvironment::Service().Change(DeliveredRowsSql(kFirst, kRows)));
        ASSERT_TRUE(PumpUntil([&] { return Listed() == before + kRows; }, 180000)) << Listed();
    }

    // Whatever is left of the rows goes again (marked deleted, so that the client drops them,
    // then removed).
    static void TearDownTestSuite()
    {
        List()->UnselectAll();
        ServiceProcess& service = ClientGuiEnvironment::Service();
        ASSERT_TRUE(service.Change("UPDATE delivery SET is_deleted = 1" + kOurs));
        ASSERT_TRUE(PumpUntil(
            [] { return !gDeliveryModel->FindByDfid(wxString::Format("%ld", kFirst + 2)); },
            60000));
        ASSERT_TRUE(service.Change("DELETE FROM delivery" + kOurs));
    }
};

TEST_F(ListRemovalTest, SelectedRowsThatLeaveGoInOneStepAndTheRestStaySelected)
{
    ASSERT_TRUE(DesktopSession::Activate(
        DesktopSession::FindWindow("Palvane Downloader Client", getpid())));
    // A click on a row of the list, then Ctrl+A.
    const wxRect row = List()->GetItemRect(gDeliveryModel->ItemAt(0));
    const wxPoint at = List()->ClientToScreen(
        wxPoint(List()->GetColumn(0)->GetWidth() + 30, row.GetTop() + row.GetHeight() / 2));
    ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
    ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
    const size_t listed = Listed();
    ASSERT_TRUE(PumpUntil(
        [&] { return List()->GetSelectedItemsCount() == static_cast<int>(listed); }, 10000))
        << List()->GetSelectedItemsCount();
    EXPECT_EQ(U(Window()->GetSpotDetails()->GetDfid()), "");

    ASSERT_TRUE(ClientGuiEnvironment::Service().Change("UPDATE delivery SET is_deleted = 1" +
                                                       kOurs + kPurged));
    // The index after the purge takes the rows away (a row at a time the client took minutes,
    // its window unanswered all the while).
    const size_t left = listed - kRows * 2 / 5;
    EXPECT_TRUE(PumpUntil([&] { return Listed() == left; }, 30000)) << Listed();
    EXPECT_EQ(gDeliveryModel->FindByDfid(wxString::Format("%ld", kFirst + 5)), nullptr);
    EXPECT_NE(gDeliveryModel->FindByDfid(wxString::Format("%ld", kFirst + 2)), nullptr);
    EXPECT_EQ(List()->GetSelectedItemsCount(), static_cast<int>(left));
    EXPECT_EQ(U(Window()->GetSpotDetails()->GetDfid()), "");
    Screenshot("list_rows_purged_from_selection");
}

} // namespace
