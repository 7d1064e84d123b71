// The test client's windows against their forms: caption, client area, and every control's
// place, size and caption or initial text as the forms' tables give them.
#include <QTest>
#include <memory>

#include "tests/support/form_layout.h"
#include "tests/testclient/dravik_test_support.h"

namespace {

using korva::test::ExpectForm;
using korva::test::FormControl;
using korva::test::FormWindow;
using korva::test::Placement;

using DravikFormTest = dravik_test::DravikTest;

// The item dialogs' lists: one line selected at a time, kept in the order they were filled.
void ExpectSingleSelectionUnsorted(const QListWidget* list) {
    SCOPED_TRACE(list->objectName().toStdString());
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(list->isSortingEnabled());
}

// Every button of the main window has the same size.
constexpr int kButtonWidth = 89;
constexpr int kButtonHeight = 23;

const FormControl kMainWindowControls[] = {
    {"Label1", "QLabel", nullptr, {8, 12}, "Items:"},
    {"ListBox1", "QListWidget", nullptr, {8, 32, 317, 189}, nullptr},
    {"Label2", "QLabel", nullptr, {12, 228}, "Status Messages:"},
    {"Memo1", "QPlainTextEdit", nullptr, {12, 248, 317, 89}, ""},
    {"Button2", "QPushButton", nullptr, {340, 36, kButtonWidth, kButtonHeight}, "Connect"},
    {"Button3", "QPushButton", nullptr, {340, 64, kButtonWidth, kButtonHeight}, "Disconnect"},
    {"Button4", "QPushButton", nullptr, {340, 104, kButtonWidth, kButtonHeight}, "Add Item"},
    {"Button5", "QPushButton", nullptr, {340, 132, kButtonWidth, kButtonHeight}, "Write Item"},
    {"Label3", "QLabel", nullptr, {344, 176}, "Server State:"},
    // Its text is the server state, which the timer writes from the first tick on.
    {"Edit1", "QLineEdit", nullptr, {344, 192, 73, 21}, nullptr},
    {"Button7", "QPushButton", nullptr, {340, 248, kButtonWidth, kButtonHeight}, "Clear Messages"},
    {"Button6", "QPushButton", nullptr, {340, 276, kButtonWidth, kButtonHeight}, "Help"},
    {"Button1", "QPushButton", nullptr, {340, 308, kButtonWidth, kButtonHeight}, "Close"},
};

TEST_F(DravikFormTest, MainWindowHasItsFormsControls) {
    ExpectForm(form.get(), {"KORVA OPC Test Client", QSize(440, 345), Placement::BySystem},
               kMainWindowControls);
    EXPECT_TRUE(form->Memo1->isReadOnly());
    EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(form->Edit1->isReadOnly());
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form->Timer1->interval(), 100);
}

const FormControl kAddTagControls[] = {
    {"Label1", "QLabel", nullptr, {16, 16}, "Tags:"},
    {"ListBox1", "QListWidget", nullptr, {16, 36, 281, 125}, nullptr},
    {"OKBtn", "QPushButton", nullptr, {79, 180, 75, 23}, "OK"},
    {"CancelBtn", "QPushButton", nullptr, {159, 180, 75, 23}, "Cancel"},
};

const FormControl kWriteTagControls[] = {
    {"Label2", "QLabel", nullptr, {16, 12}, "Select item to write:"},
    {"TagListbox", "QListWidget", nullptr, {16, 32, 237, 97}, nullptr},
    {"Label1", "QLabel", nullptr, {44, 148}, "Value:"},
    {"ValueEdit", "TRealEdit", nullptr, {92, 144, 121, 21}, "0.00"},
    {"OKBtn", "QPushButton", nullptr, {96, 184, 75, 23}, "OK"},
};

// The dialogs are shown, not only made: showing is when a dialog would place itself over its owner
// instead of centring on the screen.
TEST_F(DravikFormTest, ItemDialogsHaveTheirFormsControls) {
    form->setGeometry(0, 0, form->width(), form->height());  // the owner, off the screen's centre
    form->show();
    {
        SCOPED_TRACE("TDravikAddTagDialog");
        TDravikAddTagDialog dialog(form.get());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ExpectForm(&dialog, {"Add item", QSize(313, 214), Placement::CentredOnScreen},
                   kAddTagControls);
        EXPECT_TRUE(dialog.OKBtn->isDefault());
        ExpectSingleSelectionUnsorted(dialog.ListBox1);
    }
    {
        SCOPED_TRACE("TDravikWriteTagDialog");
        TDravikWriteTagDialog dialog(form.get());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ExpectForm(&dialog, {"Write item", QSize(268, 213), Placement::CentredOnScreen},
                   kWriteTagControls);
        EXPECT_TRUE(dialog.OKBtn->isDefault());
        ExpectSingleSelectionUnsorted(dialog.TagListbox);
    }
}

}  // namespace
