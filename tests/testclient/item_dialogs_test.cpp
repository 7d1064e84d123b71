// The test client's add-item and write dialogs, opened on a connected main window.
#include <QTest>

#include "tests/testclient/dravik_test_support.h"

namespace {

using namespace dravik_test;

using AddTagDialogTest = DravikTest;

// Collects each row's text in display order, so that a whole list can be compared with one
// QStringList; an empty list gives an empty QStringList.
QStringList ListLines(const QListWidget* list) {
    QStringList lines;
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

// The dialog is built here but not shown, so these checks see what the constructor fills in: the
// eight items in the order given, with row 0 current and selected. Closing it later with OK copies
// that row's text into SelectedItemID.
TEST_F(AddTagDialogTest, ListsTheServersItemsWithTheFirstSelectedAndOkReturnsIt) {
    ConnectThroughDialog(kFaultServer);
    ASSERT_TRUE(form->Connected);
    TDravikAddTagDialog dialog(form.get());
    EXPECT_EQ(ListLines(dialog.ListBox1),
              (QStringList{"Text.Comma", "Text.Thousands", "Text.Empty", "Bool.True", "Bool.False",
                           "Number.R8", "Number.I4", "Number.ReadOnly"}));
    EXPECT_EQ(dialog.ListBox1->currentRow(), 0);
    EXPECT_TRUE(dialog.ListBox1->item(0)->isSelected());
    // A selected row alone leaves SelectedItemID empty; the OK at the end is what fills it.
    EXPECT_TRUE(dialog.SelectedItemID.empty());
    EXPECT_EQ(FaultStats().lastBrowseType, 3u) << "a flat browse";

    // The action is registered before exec because exec blocks until the dialog closes.
    WhenModal<TDravikAddTagDialog>([](TDravikAddTagDialog* d) { d->OKBtn->click(); });
    EXPECT_EQ(dialog.exec(), mrOk);
    EXPECT_EQ(dialog.SelectedItemID, "Text.Comma");
}

// One way of closing the add dialog, with the modal result and the SelectedItemID it should leave;
// EveryWayOfClosing runs through the table.
struct AddClosing {
    const char* name;
    std::function<void(TDravikAddTagDialog*)> act;  // on the dialog with line 2 selected
    int result;
    // The SelectedItemID expected afterwards, which is empty for each of the cancels.
    const char* selected;
};

// Row 2 is current before each act. A double-click on row 4 returns "Bool.False", and Return
// returns the current row, "Text.Empty". Cancel, Escape and the close box leave no item.
const AddClosing kAddClosings[] = {
    {"DoubleClick",
     [](TDravikAddTagDialog* d) {
         QListWidget* list = d->ListBox1;
         // A double-click on another line returns that line. Through the window, as real
         // input arrives: mouse events sent to the widget itself make no double-click.
         const QPoint pos = list->visualItemRect(list->item(4)).center();
         // mapTo turns the row's centre from viewport coordinates into the dialog's, which is what
         // the window handle takes.
         QTest::mouseDClick(d->windowHandle(), Qt::LeftButton, {}, list->viewport()->mapTo(d, pos));
     },
     mrOk, "Bool.False"},
    {"Enter", [](TDravikAddTagDialog* d) { QTest::keyClick(d->ListBox1, Qt::Key_Return); }, mrOk,
     "Text.Empty"},
    {"Cancel", [](TDravikAddTagDialog* d) { d->CancelBtn->click(); }, mrCancel, ""},
    {"Escape", [](TDravikAddTagDialog* d) { QTest::keyClick(d->ListBox1, Qt::Key_Escape); },
     mrCancel, ""},
    {"CloseBox", [](TDravikAddTagDialog* d) { d->close(); }, mrCancel, ""},
};

// Each case builds a fresh dialog, so a result or SelectedItemID from one case cannot carry into
// the next.
TEST_F(AddTagDialogTest, EveryWayOfClosing) {
    ConnectThroughDialog(kFaultServer);
    for (const AddClosing& closing : kAddClosings) {
        SCOPED_TRACE(closing.name);
        TDravikAddTagDialog dialog(form.get());
        WhenModal<TDravikAddTagDialog>([&](TDravikAddTagDialog* d) {
            // Row 2 is made current inside the modal action, after the constructor selected row 0,
            // so every case starts from the same row.
            d->ListBox1->setCurrentRow(2);
            // Focus on the list makes the Return and Escape key clicks reach it as typed keys
            // would.
            d->ListBox1->setFocus();
            closing.act(d);
        });
        EXPECT_EQ(dialog.exec(), closing.result);
        EXPECT_EQ(dialog.SelectedItemID, closing.selected);
    }
    // Cancel through the window adds nothing.
    WhenModal<TDravikAddTagDialog>([](TDravikAddTagDialog* d) { d->CancelBtn->click(); });
    // Button4 opens the add dialog from the main window. With Cancel queued, neither the window's
    // list nor the server's AddItems count may change.
    form->Button4->click();
    EXPECT_EQ(form->ListBox1->count(), 0);
    // The count is of calls the fault server received, so zero shows that no add request went out,
    // and not only that the list stayed unchanged.
    EXPECT_EQ(FaultStats().calls[OPC_FAULT_ADDITEMS], 0u);
}

// Two ways of reaching an add dialog with no rows: a server with no items, or a server that
// refuses browsing.
struct EmptyListCase {
    const char* name;
    bool emptyAddressSpace;  // else a server without browsing
};

class AddTagDialogEmptyTest : public DravikTest,
                              public ::testing::WithParamInterface<EmptyListCase> {};

// In both cases the dialog has no row and OK is disabled. Neither a direct OKBtnClick nor Return
// closes it, and after Cancel nothing has been added.
TEST_P(AddTagDialogEmptyTest, OkWithoutALineReturnsNoItem) {
    OpcFaultConfig config{};
    // items then points to a real array while itemCount 0 says that none of its entries are
    // listed.
    static const OpcFaultItem kNone[1] = {};
    if (GetParam().emptyAddressSpace) {
        config.items = kNone;
        config.itemCount = 0;
    } else {
        config.refuse = OPC_FAULT_REFUSE_BROWSE;
    }
    // The fault configuration is set before connecting, so the connection meets the empty or
    // non-browsing server.
    ConfigureFault(config);
    ConnectThroughDialog(kFaultServer);
    ASSERT_TRUE(form->Connected);

    WhenModal<TDravikAddTagDialog>([](TDravikAddTagDialog* d) {
        EXPECT_EQ(d->ListBox1->count(), 0);
        EXPECT_FALSE(d->OKBtn->isEnabled());
        // The handler is called directly, past the disabled button, so the check covers the
        // handler itself and not only the button's state.
        d->OKBtnClick();
        QTest::keyClick(d->ListBox1, Qt::Key_Return);
        EXPECT_TRUE(d->isVisible()) << "OK closed the dialog without an item";
        d->CancelBtn->click();
    });
    form->Button4->click();
    EXPECT_EQ(form->ListBox1->count(), 0);
    EXPECT_EQ(form->Connection->ItemCount(), 0);
    EXPECT_EQ(FaultStats().calls[OPC_FAULT_ADDITEMS], 0u);
}

// The third argument names each instance after its case, for example
// Cases/AddTagDialogEmptyTest.OkWithoutALineReturnsNoItem/EmptyAddressSpace.
INSTANTIATE_TEST_SUITE_P(Cases, AddTagDialogEmptyTest,
                         ::testing::Values(EmptyListCase{"EmptyAddressSpace", true},
                                           EmptyListCase{"NoBrowsing", false}),
                         [](const ::testing::TestParamInfo<EmptyListCase>& info) {
                             return info.param.name;
                         });

using WriteTagDialogTest = DravikTest;

// Number.R8 is added twice, so the write dialog has to list the window's lines as they stand,
// duplicates included. The dialog starts with no selection, and Escape in either the list or the
// field leaves it open.
TEST_F(WriteTagDialogTest, ListsPlainIdentifiersWithoutASelectionAndIgnoresEscape) {
    ConnectThroughDialog(kFaultServer);
    AddThroughDialog(QStringLiteral("Number.R8"));
    AddThroughDialog(QStringLiteral("Number.I4"));
    AddThroughDialog(QStringLiteral("Number.R8"));
    // Waiting for the third line's value makes sure all three adds are done before the dialog is
    // built.
    ASSERT_TRUE(WaitForLineValue(2, QStringLiteral("2.5")));

    TDravikWriteTagDialog dialog(form.get());
    EXPECT_EQ(ListLines(dialog.TagListbox), (QStringList{"Number.R8", "Number.I4", "Number.R8"}));
    // Unlike the add dialog, no row is preselected, and -1 stands for none.
    EXPECT_EQ(dialog.SelectedIndex(), -1);
    EXPECT_EQ(dialog.ValueEdit->text(), QStringLiteral("0.00"));
    EXPECT_EQ(dialog.ValueEdit->Format(), QStringLiteral("%16.10g"));
    EXPECT_TRUE(dialog.ValueEdit->IsZeroAllowed());
    EXPECT_TRUE(dialog.ValueEdit->NoBlanks());
    EXPECT_EQ(dialog.ValueEdit->MinValue(), 0);
    EXPECT_EQ(dialog.ValueEdit->MaxValue(), 0);

    WhenModal<TDravikWriteTagDialog>([](TDravikWriteTagDialog* d) {
        QTest::keyClick(d->TagListbox, Qt::Key_Escape);
        QTest::keyClick(d->ValueEdit, Qt::Key_Escape);
        EXPECT_TRUE(d->isVisible()) << "Escape closed the write dialog";
        // Row 2 is the second of the two Number.R8 lines, which only the index, not the text, can
        // tell apart.
        d->TagListbox->setCurrentRow(2);
        d->OKBtn->click();
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    EXPECT_EQ(dialog.SelectedIndex(), 2);
    // The value is still the initial 0 because nothing was typed.
    EXPECT_EQ(dialog.ValueEdit->Value(), 0.0L);
}

// Select all and type replaces the value; OK with a text that is not a number shows the
// field's message and stays open with the last accepted value, whether OK is clicked or is the
// default button of Return.
TEST_F(WriteTagDialogTest, SelectAllReplacesTheValueAndOkRefusesATextThatIsNoNumber) {
    ConnectThroughDialog(kFaultServer);
    AddThroughDialog(QStringLiteral("Number.R8"));
    ASSERT_TRUE(WaitForLineValue(0, QStringLiteral("2.5")));

    TDravikWriteTagDialog dialog(form.get());
    // this is captured for recorder, which notes the message boxes and beeps.
    WhenModal<TDravikWriteTagDialog>([this](TDravikWriteTagDialog* d) {
        d->ValueEdit->setFocus();
        QTest::keyClick(d->ValueEdit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(d->ValueEdit, "77.25");
        EXPECT_EQ(d->ValueEdit->text(), QStringLiteral("77.25"));
        // No beep was recorded while the digits and the point were typed.
        EXPECT_EQ(recorder->beeps, 0);

        const struct {
            const char* how;
            std::function<void()> ok;
        } oks[] = {{"a click", [d] { QTest::mouseClick(d->OKBtn, Qt::LeftButton); }},
                   {"Return", [d] { QTest::keyClick(d->ValueEdit, Qt::Key_Return); }}};
        // Both ways of pressing OK run against the same open dialog, and each starts from the same
        // bad text with the recorded boxes cleared.
        for (const auto& ok : oks) {
            SCOPED_TRACE(ok.how);
            recorder->boxes.clear();
            // setText puts in a text with two decimal points, which passes no key check and is not
            // a number.
            d->ValueEdit->setText(QStringLiteral("0.077.25"));
            ok.ok();
            // The message box may come after the click returns, so the test waits until the
            // recorder notes it.
            ASSERT_TRUE(WaitFor([this] { return !recorder->boxes.empty(); }));
            EXPECT_EQ(recorder->boxes.front().text, QStringLiteral("Falsches Zahlenformat"));
            EXPECT_TRUE(d->isVisible()) << "OK closed the dialog with a text that is no number";
            EXPECT_EQ(d->ValueEdit->text(), QStringLiteral("0"));
            // Focus stays in the field after the message.
            EXPECT_TRUE(d->ValueEdit->hasFocus());
        }
        QTest::keyClick(d->ValueEdit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(d->ValueEdit, "3.5");
        // A valid number with Return closes the dialog through the default button, and exec below
        // returns mrOk with Value 3.5.
        QTest::keyClick(d->ValueEdit, Qt::Key_Return);
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    EXPECT_EQ(dialog.ValueEdit->Value(), 3.5L);
}

}  // namespace
