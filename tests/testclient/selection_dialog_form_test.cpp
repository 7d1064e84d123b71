// The server selection dialog's two variants against their forms: caption, client area, and
// every control's place, size and caption as the forms' tables give them.
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <span>

#include "opc/ui/server_selection_dialog.h"
#include "tests/support/form_layout.h"
#include "tests/testclient/window_test_support.h"

namespace {

using korva::test::FormControl;
using korva::test::FormWindow;
using korva::test::Placement;

// The labels are given by position alone, two numbers, while the edits, buttons and list have
// four. The list's caption is null because it has none to compare.
const FormControl kDravikControls[] = {
    {"Label1", "QLabel", nullptr, {24, 28}, "Machine name (none = local):"},
    {"MachineEdit", "QLineEdit", nullptr, {180, 24, 197, 21}, ""},
    {"BrowseButton", "QPushButton", nullptr, {380, 24, 75, 23}, "Browse"},
    {"Label2", "QLabel", nullptr, {24, 60}, "Server name or ClassID:"},
    {"ServerEdit", "QLineEdit", nullptr, {180, 56, 197, 21}, ""},
    {"Label3", "QLabel", nullptr, {24, 96}, "Available OPC servers:"},
    {"ListView1", "QTreeWidget", nullptr, {24, 116, 433, 153}, nullptr},
    {"Label4", "QLabel", nullptr, {24, 276}, "(select server by right mouse click!)"},
    {"OKBtn", "QPushButton", nullptr, {305, 296, 75, 23}, "OK"},
    {"CancelBtn", "QPushButton", nullptr, {385, 296, 75, 23}, "Cancel"},
};

// The search variant's form is wider, has one more label, and puts & accelerators in the machine
// and server labels.
const FormControl kVirelonControls[] = {
    {"Label1", "QLabel", nullptr, {16, 24}, "&Machine name:"},
    {"MachineEdit", "QLineEdit", nullptr, {136, 20, 321, 21}, ""},
    {"Label2", "QLabel", nullptr, {136, 48}, "(or IP-address;  none = Local machine)"},
    {"BrowseButton", "QPushButton", nullptr, {460, 20, 75, 23}, "Browse"},
    {"Label3", "QLabel", nullptr, {16, 88}, "&Server name or ClassID:"},
    {"ServerEdit", "QLineEdit", nullptr, {136, 84, 401, 21}, ""},
    {"Label4", "QLabel", nullptr, {16, 120}, "Available servers:"},
    {"ListView1", "QTreeWidget", nullptr, {104, 120, 433, 141}, nullptr},
    {"Label5", "QLabel", nullptr, {104, 268}, "(select server by right mouse click!)"},
    {"OKBtn", "QPushButton", nullptr, {380, 296, 75, 23}, "OK"},
    {"CancelBtn", "QPushButton", nullptr, {464, 296, 75, 23}, "Cancel"},
};

// Everything one variant's form fixes; the test loops over kForms.
struct SelectionForm {
    const char* name;
    // make builds the derived class but returns the shared base, so the checks below use only
    // members that both variants have.
    std::function<std::unique_ptr<TServerSelectionDialog>(QWidget* owner)> make;
    FormWindow window;
    std::span<const FormControl> controls;
    // The expected widths of the list's Name and ClassID columns.
    int nameColumnWidth;
    int classIdColumnWidth;
    // The label whose accelerator focuses each edit; none in a form without accelerators.
    const char* machineLabel;
    const char* serverLabel;
};

// The connect form has no accelerator labels, hence its two nullptrs. In the search form, Label1
// and Label3 should focus MachineEdit and ServerEdit.
const SelectionForm kForms[] = {
    {"TDravikConnectDialog",
     [](QWidget* owner) { return std::make_unique<TDravikConnectDialog>(owner); },
     {"OPC Servers", QSize(480, 328), Placement::CentredOnScreen, false},
     kDravikControls,
     180,
     245,
     nullptr,
     nullptr},
    {"TVirelonSearchDialog",
     [](QWidget* owner) { return std::make_unique<TVirelonSearchDialog>(owner); },
     {"Search OPC Server", QSize(551, 330), Placement::CentredOnScreen, true},
     kVirelonControls,
     210,
     215,
     "Label1",
     "Label3"},
};

using SelectionDialogFormTest = dravik_test::WindowTest;

TEST_F(SelectionDialogFormTest, EachVariantHasItsFormsControls) {
    for (const SelectionForm& form : kForms) {
        SCOPED_TRACE(form.name);
        // An owner away from the screen's centre tells a dialog centred on the screen apart from
        // one placed over its owner.
        const std::unique_ptr<QWidget> owner = korva::test::OffCentreOwner();
        std::unique_ptr<TServerSelectionDialog> dialog = form.make(owner.get());
        // Shown, as the caller shows it: a dialog that is not placed on purpose places itself
        // over its owner then.
        dialog->show();
        // Waits until the window is exposed, so the geometry that ExpectForm reads is that of the
        // shown dialog.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        korva::test::ExpectForm(dialog.get(), form.window, form.controls);

        // OK is the default button; that is how Return in an edit gives mrOk in the closing tests.
        EXPECT_TRUE(dialog->OKBtn->isDefault());
        EXPECT_FALSE(dialog->CancelBtn->isDefault());
        // A report-style list: one row selected at a time, as a whole row.
        EXPECT_EQ(dialog->ListView1->selectionMode(), QAbstractItemView::SingleSelection);
        EXPECT_EQ(dialog->ListView1->selectionBehavior(), QAbstractItemView::SelectRows);
        QTreeWidget* list = dialog->ListView1;
        // ASSERT stops this variant before the header is read if the count is wrong, since text(1)
        // would read a column that is not there.
        ASSERT_EQ(list->columnCount(), 2);
        EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Name"));
        EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("ClassID"));
        EXPECT_EQ(list->columnWidth(0), form.nameColumnWidth);
        EXPECT_EQ(list->columnWidth(1), form.classIdColumnWidth);

        // ASSERT_NE keeps the actions() call below from running on a null menu.
        ASSERT_NE(dialog->PopupMenu1, nullptr);
        EXPECT_EQ(dialog->PopupMenu1->objectName(), QStringLiteral("PopupMenu1"));
        const QList<QAction*> entries = dialog->PopupMenu1->actions();
        // Exactly two entries are expected, checked by object name and text in menu order.
        ASSERT_EQ(entries.size(), 2);
        EXPECT_EQ(entries[0]->objectName(), QStringLiteral("Selectserverbyname1"));
        EXPECT_EQ(entries[0]->text(), QStringLiteral("Select server by name"));
        EXPECT_EQ(entries[1]->objectName(), QStringLiteral("SelectserverbyClassID1"));
        EXPECT_EQ(entries[1]->text(), QStringLiteral("Select server by ClassID"));

        // An accelerator in a label's caption focuses the field it names.
        auto buddyOf = [&](const char* label) -> const QWidget* {
            auto* l = dialog->findChild<QLabel*>(QString::fromLatin1(label));
            // A label that is not found gives nullptr, which then fails the comparison instead of
            // being dereferenced.
            return l ? l->buddy() : nullptr;
        };
        // Skipped for a form without accelerators.
        if (form.machineLabel) {
            EXPECT_EQ(buddyOf(form.machineLabel), static_cast<QWidget*>(dialog->MachineEdit));
        }
        if (form.serverLabel) {
            EXPECT_EQ(buddyOf(form.serverLabel), static_cast<QWidget*>(dialog->ServerEdit));
        }
    }
}

}  // namespace
