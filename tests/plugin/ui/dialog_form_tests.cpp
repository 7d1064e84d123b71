// The block library's dialogs against their forms: caption, client area, and every control's
// place, size and caption as the forms' tables give them.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "components/ui/qncomps.h"
#include "plugin/ui/virelon_add_item_dialog.h"
#include "plugin/ui/virelon_dialog.h"
#include "tests/support/form_layout.h"

namespace virelon {
namespace {

using korva::test::ExpectForm;
using korva::test::FormControl;
using korva::test::Placement;

// The place of a control that the table gives in words ("fills the group box") is checked
// against its group box below; its row names only its kind and parent.
const FormControl kParameterDialogControls[] = {
    {"GroupBox1", "QGroupBox", nullptr, {8, 12, 521, 81}, "OPC Server"},
    {"Label1", "QLabel", "GroupBox1", {}, "Machine name:"},
    {"MachineEdit", "QLineEdit", "GroupBox1", {132, 24, 289, 21}, nullptr},
    {"Label2", "QLabel", "GroupBox1", {}, "Server name or GUID:"},
    {"ServerEdit", "QLineEdit", "GroupBox1", {132, 52, 289, 21}, nullptr},
    {"SearchButton", "QPushButton", "GroupBox1", {440, 51, 75, 23}, "&Search..."},
    {"GroupBox4", "QGroupBox", nullptr, {8, 100, 281, 97}, "Data type && log file"},
    {"TypeComboBox", "QComboBox", "GroupBox4", {160, 24, 109, 21}, nullptr},
    {"Label3", "QLabel", "GroupBox4", {}, "Data t&ype (Client Output only):"},
    {"LogFileCB", "QCheckBox", "GroupBox4", {12, 66, 89, 17}, "&Write log file"},
    {"GroupBox5", "QGroupBox", nullptr, {296, 100, 233, 45}, "OPC Thread Delay"},
    {"DelayRB1", "QRadioButton", "GroupBox5", {12, 20, 85, 17}, "Automatical"},
    {"DelayRB2", "QRadioButton", "GroupBox5", {100, 20, 65, 17}, "Delay of"},
    {"DelayTimeEdit", "TIntegerEdit", "GroupBox5", {168, 18, 41, 21}, nullptr},
    {"Label4", "QLabel", "GroupBox5", {}, "ms"},
    {"GroupBox6", "QGroupBox", nullptr, {296, 152, 233, 45}, "OPC Group Update Rate"},
    {"Label5", "QLabel", "GroupBox6", {}, "Update Rate (0 = max.):"},
    {"GroupUpdateRateEdit", "TIntegerEdit", "GroupBox6", {168, 18, 41, 21}, nullptr},
    {"Label6", "QLabel", "GroupBox6", {}, "ms"},
    {"GroupBox2", "QGroupBox", nullptr, {8, 203, 221, 241}, "Server tag list"},
    {"TreeView1", "QTreeWidget", "GroupBox2", {}, nullptr},
    {"ProgressBar", "QProgressBar", "GroupBox2", {}, nullptr},
    {"GroupBox3", "QGroupBox", nullptr, {236, 203, 193, 241}, "Selected items"},
    {"ListBox1", "QListWidget", "GroupBox3", {}, nullptr},
    {"AddButton", "QPushButton", nullptr, {440, 211, 85, 23}, "&Add item"},
    {"AddButton2", "QPushButton", nullptr, {440, 239, 85, 23}, "A&dd item..."},
    {"RemoveButton", "QPushButton", nullptr, {440, 267, 85, 23}, "&Remove item"},
    {"RemoveAllButton", "QPushButton", nullptr, {440, 295, 85, 23}, "R&emove all"},
    {"UpButton", "QPushButton", nullptr, {440, 331, 85, 23}, "I&tem up"},
    {"DownButton", "QPushButton", nullptr, {440, 359, 85, 23}, "Item d&own"},
    {"UpdateButton", "QPushButton", nullptr, {440, 419, 85, 23}, "&Update tag list"},
    {"CheckStateCB", "QCheckBox", nullptr, {20, 450, 161, 17}, "Check OPC Server State"},
    {"UseTriggerInputCB",
     "QCheckBox",
     nullptr,
     {20, 470, 213, 17},
     "Use trigger input (Client Output only)"},
    {"OKBtn", "QPushButton", nullptr, {280, 474, 75, 23}, "OK"},
    {"CancelBtn", "QPushButton", nullptr, {366, 474, 75, 23}, "Cancel"},
    {"Button1", "QPushButton", nullptr, {451, 474, 75, 23}, "&Help"},
};

// The room a group box leaves its controls: inside its frame, below its title.
QRect Inside(const QGroupBox* box) {
    return box->contentsRect();
}

// A label that the form sets after a field stands to the right of it, on the field's line.
void ExpectAfter(const QLabel* label, const QWidget* field) {
    SCOPED_TRACE(label->objectName().toStdString());
    EXPECT_GT(label->x(), field->geometry().right());
    EXPECT_LT(label->x() - field->geometry().right(), 12) << "the label strays from its field";
    const int middle = label->geometry().center().y();
    EXPECT_GE(middle, field->y());
    EXPECT_LE(middle, field->geometry().bottom());
}

// A label that the form sets before a field stands to the left of it, on the field's line.
void ExpectBefore(const QLabel* label, const QWidget* field) {
    SCOPED_TRACE(label->objectName().toStdString());
    EXPECT_LT(label->geometry().right(), field->x());
    const int middle = label->geometry().center().y();
    EXPECT_GE(middle, field->y());
    EXPECT_LE(middle, field->geometry().bottom());
}

TEST(DialogFormTest, ParameterDialogHasItsFormsControls) {
    const std::unique_ptr<QWidget> owner = korva::test::OffCentreOwner();
    TOPCClientDialog dialog(owner.get());
    dialog.show();  // where a dialog not placed on purpose would place itself
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ExpectForm(&dialog, {"OPC Client", QSize(534, 505), Placement::CentredOnScreen, true},
               kParameterDialogControls);

    for (const QLineEdit* field : {dialog.MachineEdit, dialog.ServerEdit}) {
        SCOPED_TRACE(field->objectName().toStdString());
        EXPECT_TRUE(field->isReadOnly());
        EXPECT_EQ(field->palette().color(QPalette::Base), QColor(0xC0, 0xC0, 0xC0)) << "silver";
    }
    QStringList types;
    for (int k = 0; k < dialog.TypeComboBox->count(); ++k)
        types << dialog.TypeComboBox->itemText(k);
    EXPECT_EQ(types, (QStringList{"VT_I2", "VT_I4", "VT_R4", "VT_R8", "VT_BOOL", "VT_I1", "VT_UI1",
                                  "VT_UI2", "VT_UI4", "VT_I8", "VT_UI8", "VT_INT", "VT_UINT"}));
    EXPECT_TRUE(dialog.OKBtn->isDefault());
    EXPECT_EQ(dialog.TreeView1->indentation(), 19);
    EXPECT_EQ(dialog.TreeView1->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(dialog.ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(dialog.ListBox1->isSortingEnabled());

    auto label = [&](const char* name) {
        return dialog.findChild<QLabel*>(QString::fromLatin1(name));
    };
    ExpectBefore(label("Label1"), dialog.MachineEdit);
    ExpectBefore(label("Label2"), dialog.ServerEdit);
    ExpectBefore(label("Label3"), dialog.TypeComboBox);
    EXPECT_EQ(label("Label3")->buddy(), static_cast<QWidget*>(dialog.TypeComboBox));
    ExpectAfter(label("Label4"), dialog.DelayTimeEdit);
    ExpectBefore(label("Label5"), dialog.GroupUpdateRateEdit);
    ExpectAfter(label("Label6"), dialog.GroupUpdateRateEdit);

    // The tree fills its group box above the progress bar, which runs along the bottom, 16
    // high; the item list fills its group box.
    const QRect tagRoom = Inside(dialog.GroupBox2);
    const QRect tree = dialog.TreeView1->geometry();
    const QRect progress = dialog.ProgressBar->geometry();
    EXPECT_EQ(progress.height(), 16);
    EXPECT_EQ(progress.bottom(), tagRoom.bottom());
    EXPECT_EQ(progress.left(), tagRoom.left());
    EXPECT_EQ(progress.right(), tagRoom.right());
    EXPECT_EQ(tree.top(), tagRoom.top());
    EXPECT_EQ(tree.left(), tagRoom.left());
    EXPECT_EQ(tree.right(), tagRoom.right());
    EXPECT_EQ(tree.bottom() + 1, progress.top());
    EXPECT_TRUE(dialog.ProgressBar->isHidden());
    EXPECT_EQ(dialog.ListBox1->geometry(), Inside(dialog.GroupBox3));
}

const FormControl kAddItemControls[] = {
    {"Label1", "QLabel", nullptr, {16, 36}, "&Item name:"},
    {"NameEdit", "QLineEdit", nullptr, {80, 32, 217, 21}, ""},
    {"OKBtn", "QPushButton", nullptr, {79, 80}, "OK"},
    {"CancelBtn", "QPushButton", nullptr, {159, 80}, "Cancel"},
};

TEST(DialogFormTest, AddItemDialogHasItsFormsControls) {
    const std::unique_ptr<QWidget> owner = korva::test::OffCentreOwner();
    TVirelonAddItemDialog dialog(owner.get());
    dialog.show();  // where a dialog not placed on purpose would place itself
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ExpectForm(&dialog, {"Add item", QSize(313, 113), Placement::CentredOnScreen, true},
               kAddItemControls);
    EXPECT_EQ(dialog.Label1->buddy(), static_cast<QWidget*>(dialog.NameEdit));
    EXPECT_TRUE(dialog.OKBtn->isDefault());
    EXPECT_EQ(dialog.OKBtn->size(), dialog.CancelBtn->size());
}

}  // namespace
}  // namespace virelon
