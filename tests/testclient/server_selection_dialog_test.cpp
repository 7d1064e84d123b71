// The server selection dialog in both variants, against the servers registered in the test's
// private registry.
#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <memory>
#include <mutex>

#include "opc/ui/server_selection_dialog.h"
#include "platform/kernel/kernel.h"
#include "tests/testclient/window_test_support.h"

namespace {

using dravik_test::Q;
using dravik_test::WaitFor;
using dravik_test::WhenModal;

// Picks which of the two dialog classes a parameterised test builds.
enum class Variant { Dravik, Virelon };

// The suffix of the instance names, for example
// BothVariants/SelectionDialogTest.Screenshot/Dravik.
std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    return info.param == Variant::Dravik ? "Dravik" : "Virelon";
}
// gtest uses this to print a Variant parameter in failure messages, so the class name shows
// instead of raw bytes.
void PrintTo(Variant variant, std::ostream* os) {
    *os << (variant == Variant::Dravik ? "TDravikConnectDialog" : "TVirelonSearchDialog");
}

// Built with no owner; the shared base type lets every test use the members that both variants
// have.
std::unique_ptr<TServerSelectionDialog> MakeDialog(Variant variant) {
    if (variant == Variant::Dravik)
        return std::make_unique<TDravikConnectDialog>(nullptr);
    return std::make_unique<TVirelonSearchDialog>(nullptr);
}

// The text of one column for each top-level row, in display order.
QStringList Column(const QTreeWidget* list, int column) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts << list->topLevelItem(i)->text(column);
    return texts;
}

// The servers that SetUp registers, as the local listing shows them: one entry per class, the
// first of its ProgIDs in the registry's key order, sorted by name.
const QStringList kLocalServers = {QStringLiteral("OPCFault.Server"),
                                   QStringLiteral("OPCSim.FlatServer"),
                                   QStringLiteral("OPCSim.Server")};
// In the same row order as kLocalServers; the first class ID is taken from the fault server's
// constant.
const QStringList kLocalClassIds = {QStringLiteral(OPC_FAULT_SERVER_CLSID),
                                    QStringLiteral("{217ED61B-52C1-48E4-A6A7-B37C7EEE2FC2}"),
                                    QStringLiteral("{E3DB549F-4B85-4653-A139-B5EAD52307B5}")};

// Stands in for other machines: notes the cursor that is shown while the listing asks the
// machine, and reaches nothing.
class UnreachableMachines : public RemoteActivation {
  public:
    // Under the mutex, each call records the override cursor of that moment, or ArrowCursor when
    // none is set. It then fails as an unavailable server, with a null object.
    HRESULT CreateInstance(std::u16string_view, REFCLSID, REFIID, void** object) override {
        std::lock_guard lock(mutex_);
        const QCursor* cursor = QApplication::overrideCursor();
        cursors_.push_back(cursor ? cursor->shape() : Qt::ArrowCursor);
        *object = nullptr;
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    // Returns a copy taken under the lock, so the caller never reads cursors_ while a call appends
    // to it.
    std::vector<Qt::CursorShape> Cursors() const {
        std::lock_guard lock(mutex_);
        return cursors_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Qt::CursorShape> cursors_;
};

// Every test in this suite runs once for each Variant.
class SelectionDialogTest : public dravik_test::WindowTest,
                            public ::testing::WithParamInterface<Variant> {};

// The constructor fills the list from the test's registry before the dialog is shown. Both edits
// start empty, and the wait cursor is gone again afterwards.
TEST_P(SelectionDialogTest, ListsThisComputersServersWhenCreated) {
    auto dialog = MakeDialog(GetParam());
    EXPECT_EQ(Column(dialog->ListView1, 0), kLocalServers);
    EXPECT_EQ(Column(dialog->ListView1, 1), kLocalClassIds);
    EXPECT_TRUE(dialog->MachineEdit->text().isEmpty());
    EXPECT_TRUE(dialog->ServerEdit->text().isEmpty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the hourglass outlived the listing";
}

// CoSetRemoteActivation swaps in UnreachableMachines and returns the handler it replaces.
TEST_P(SelectionDialogTest, UnreachableMachineEmptiesTheListUnderTheHourglass) {
    auto remote = std::make_shared<UnreachableMachines>();
    auto previous = CoSetRemoteActivation(remote);
    auto dialog = MakeDialog(GetParam());
    // The local list is there first, so an empty list afterwards shows that Browse cleared it.
    ASSERT_EQ(dialog->ListView1->topLevelItemCount(), kLocalServers.size());

    dialog->MachineEdit->setText(QStringLiteral("no-such-machine.invalid"));
    dialog->BrowseButton->click();
    // Restored before the assertions, so a failing ASSERT below cannot leave the fake in place for
    // later tests.
    CoSetRemoteActivation(previous);

    EXPECT_EQ(dialog->ListView1->topLevelItemCount(), 0);
    // No message box: an unreachable machine only leaves the list empty.
    EXPECT_TRUE(recorder->boxes.empty());
    ASSERT_FALSE(remote->Cursors().empty()) << "the server list component was not asked";
    for (Qt::CursorShape shape : remote->Cursors())
        EXPECT_EQ(shape, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// For each popup entry, a right-click on row 2 while row 0 is current opens PopupMenu1 and selects
// row 2. The entry then copies that row's name or ClassID into ServerEdit.
TEST_P(SelectionDialogTest, RightClickSelectsTheRowAndThePopupCopiesItsNameOrClassId) {
    auto dialog = MakeDialog(GetParam());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QTreeWidget* list = dialog->ListView1;
    ASSERT_EQ(list->topLevelItemCount(), 3);
    list->setCurrentItem(list->topLevelItem(0));

    struct Case {
        QAction* entry;
        int column;
    };
    for (const Case& c :
         {Case{dialog->Selectserverbyname1, 0}, Case{dialog->SelectserverbyClassID1, 1}}) {
        SCOPED_TRACE(c.entry->text().toStdString());
        dialog->ServerEdit->clear();
        QTreeWidgetItem* row = list->topLevelItem(2);
        const QPoint pos = list->visualItemRect(row).center();
        // A context-menu event sent to the viewport, with both the local and the global position,
        // stands in for the right-click.
        QContextMenuEvent click(QContextMenuEvent::Mouse, pos, list->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(list->viewport(), &click);

        EXPECT_TRUE(dialog->PopupMenu1->isVisible());
        EXPECT_EQ(list->selectedItems(), QList<QTreeWidgetItem*>{row});
        // trigger runs the entry's action directly, and close then hides the menu that the event
        // left open.
        c.entry->trigger();
        dialog->PopupMenu1->close();
        EXPECT_EQ(dialog->ServerEdit->text(), row->text(c.column));
        // Back to row 0, so the next case again shows that the right-click moves the selection.
        list->setCurrentItem(list->topLevelItem(0));
    }
    // The ClassID case ran last, so the field holds row 2's ClassID, which must have the braced
    // upper-case hexadecimal form.
    EXPECT_EQ(dialog->ServerEdit->text(), kLocalClassIds[2]);
    EXPECT_TRUE(dialog->ServerEdit->text().contains(QRegularExpression(
        QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"))));
    EXPECT_EQ(dialog->MachineEdit->text(), QString()) << "the machine field is not touched";
}

// With no selected and no current row, both entries leave the hand-typed text unchanged.
TEST_P(SelectionDialogTest, PopupEntriesWithoutASelectedRowChangeNothing) {
    auto dialog = MakeDialog(GetParam());
    dialog->ServerEdit->setText(QStringLiteral("typed by hand"));
    dialog->ListView1->clearSelection();
    dialog->ListView1->setCurrentItem(nullptr);
    for (QAction* entry : {dialog->Selectserverbyname1, dialog->SelectserverbyClassID1}) {
        entry->trigger();
        EXPECT_EQ(dialog->ServerEdit->text(), QStringLiteral("typed by hand"));
    }
}

// The spy shows that the double-click reached the list. The dialog must still stay open, have no
// result and leave ServerEdit empty.
TEST_P(SelectionDialogTest, DoubleClickingARowDoesNothing) {
    auto dialog = MakeDialog(GetParam());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QTreeWidget* list = dialog->ListView1;
    const QPoint pos = list->visualItemRect(list->topLevelItem(1)).center();
    QSignalSpy doubleClicks(list, &QTreeWidget::itemDoubleClicked);
    // Through the window, as real input arrives: events sent to the widget make no double-click.
    QTest::mouseDClick(dialog->windowHandle(), Qt::LeftButton, {},
                       list->viewport()->mapTo(dialog.get(), pos));
    ASSERT_EQ(doubleClicks.size(), 1) << "the double-click did not reach the list";
    // Lets any queued reaction to the double-click run before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), 0);
    EXPECT_TRUE(dialog->ServerEdit->text().isEmpty());
}

// How a dialog is closed, and the modal result that gives.
struct Closing {
    const char* name;
    // Acts on the modal dialog; result is what exec should then return.
    std::function<void(TServerSelectionDialog*)> close;
    int result;
};

// Enter and Escape are sent to ServerEdit, which has the focus, so they act through the default
// button and the dialog's keys, not through the list.
const Closing kClosings[] = {
    {"OK", [](TServerSelectionDialog* d) { d->OKBtn->click(); }, mrOk},
    {"Enter", [](TServerSelectionDialog* d) { QTest::keyClick(d->ServerEdit, Qt::Key_Return); },
     mrOk},
    {"Cancel", [](TServerSelectionDialog* d) { d->CancelBtn->click(); }, mrCancel},
    {"Escape", [](TServerSelectionDialog* d) { QTest::keyClick(d->ServerEdit, Qt::Key_Escape); },
     mrCancel},
    {"CloseBox", [](TServerSelectionDialog* d) { d->close(); }, mrCancel},
};

// Each way of closing runs on a new dialog, with both texts set inside the modal action.
TEST_P(SelectionDialogTest, ModalResultsOfEveryWayOfClosing) {
    for (const Closing& closing : kClosings) {
        SCOPED_TRACE(closing.name);
        auto dialog = MakeDialog(GetParam());
        WhenModal<TServerSelectionDialog>([&](TServerSelectionDialog* d) {
            d->MachineEdit->setText(QStringLiteral("plant-7"));
            d->ServerEdit->setText(QStringLiteral("Vendor.Server.1"));
            d->ServerEdit->setFocus();
            closing.close(d);
        });
        EXPECT_EQ(dialog->exec(), closing.result);
        // The texts stay as typed; nothing is validated.
        EXPECT_EQ(dialog->MachineEdit->text(), QStringLiteral("plant-7"));
        EXPECT_EQ(dialog->ServerEdit->text(), QStringLiteral("Vendor.Server.1"));
        // Only the connect variant has MachineName and ServerName: they hold the typed texts after
        // OK and stay empty after any cancel.
        if (auto* dravik = dynamic_cast<TDravikConnectDialog*>(dialog.get())) {
            const bool ok = closing.result == mrOk;
            EXPECT_EQ(dravik->MachineName, ok ? "plant-7" : "");
            EXPECT_EQ(dravik->ServerName, ok ? "Vendor.Server.1" : "");
        }
    }
}

// A picture of each variant in use, written to <build>/screenshots for a look at its layout
// (the layout itself is checked against the forms in selection_dialog_form_test.cpp).
TEST_P(SelectionDialogTest, Screenshot) {
    // Row 2 is current and its name is in ServerEdit, so the picture shows the dialog in use.
    auto dialog = MakeDialog(GetParam());
    dialog->ServerEdit->setText(dialog->ListView1->topLevelItem(2)->text(0));
    dialog->ListView1->setCurrentItem(dialog->ListView1->topLevelItem(2));
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // An empty path from SaveScreenshot means the picture was not written.
    EXPECT_FALSE(dravik_test::SaveScreenshot(dialog.get(), GetParam() == Variant::Dravik
                                                               ? "DravikConnectDialog"
                                                               : "VirelonSearchDialog")
                     .empty());
}

// Instances are named BothVariants/SelectionDialogTest.<test>/Dravik and .../Virelon.
INSTANTIATE_TEST_SUITE_P(BothVariants, SelectionDialogTest,
                         ::testing::Values(Variant::Dravik, Variant::Virelon), VariantName);

// The simulation host's own server: which variant lists it for which machine field.
struct HostServerCase {
    const char* name;
    Variant variant;
    const char* registeredAs;
    // Local leaves the machine field empty, ThisComputer types this computer's name, and
    // ThisComputerOtherCase types that name with its letter case flipped.
    enum { Local, ThisComputer, ThisComputerOtherCase } machine;
    // Whether the registered name should show in the list.
    bool listed;
};

// Prints only the case's name in gtest messages.
void PrintTo(const HostServerCase& c, std::ostream* os) {
    *os << c.name;
}

class HostServerTest : public dravik_test::WindowTest,
                       public ::testing::WithParamInterface<HostServerCase> {};

// One more server is registered with a class ID and an OPC subkey, and the chosen variant is
// built, browsing this computer by name when the case asks for it. The extra server must be listed
// exactly when the case says, and the three local servers must be listed in every case.
TEST_P(HostServerTest, ListedUnlessTheSearchDialogListsThisComputerUnnamed) {
    const HostServerCase& c = GetParam();
    const std::string classId = "{6A1B7C9D-0E2F-4A35-8B6C-7D8E9F0A1B2C}";
    WriteClassesKey(std::string(c.registeredAs), "The host's own OPC server");
    WriteClassesKey(std::string(c.registeredAs) + "\\CLSID", classId);
    // The OPC subkey is written with no value.
    WriteClassesKey(std::string(c.registeredAs) + "\\OPC");

    auto dialog = MakeDialog(c.variant);
    if (c.machine != HostServerCase::Local) {
        QString machine = Q(GetComputerName());
        if (c.machine == HostServerCase::ThisComputerOtherCase)
            machine = machine.toUpper() == machine ? machine.toLower() : machine.toUpper();
        dialog->MachineEdit->setText(machine);
        // The Browse handler is called directly rather than through a click.
        dialog->BrowseButtonClick();
    }
    const QStringList names = Column(dialog->ListView1, 0);
    EXPECT_EQ(names.contains(QString::fromLatin1(c.registeredAs)), c.listed)
        << names.join(u',').toStdString();
    for (const QString& server : kLocalServers)
        EXPECT_TRUE(names.contains(server)) << server.toStdString();
    if (c.listed) {
        // indexOf returns qsizetype; the cast gives the int row that topLevelItem takes.
        const int row = int(names.indexOf(QString::fromLatin1(c.registeredAs)));
        EXPECT_EQ(dialog->ListView1->topLevelItem(row)->text(1), Q(classId));
    }
}

// Only the search dialog, with an empty machine field and the name spelt exactly KORVA.OPCServer,
// leaves the server out. Naming this computer in either letter case, a differently cased
// registration, or the connect dialog all list it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostServerTest,
    ::testing::Values(HostServerCase{"ConnectDialogLocal", Variant::Dravik, "KORVA.OPCServer",
                                     HostServerCase::Local, true},
                      HostServerCase{"SearchDialogLocal", Variant::Virelon, "KORVA.OPCServer",
                                     HostServerCase::Local, false},
                      HostServerCase{"SearchDialogThisComputerNamed", Variant::Virelon,
                                     "KORVA.OPCServer", HostServerCase::ThisComputer, true},
                      HostServerCase{"SearchDialogThisComputerNamedOtherCase", Variant::Virelon,
                                     "KORVA.OPCServer", HostServerCase::ThisComputerOtherCase,
                                     true},
                      HostServerCase{"SearchDialogOtherLetterCase", Variant::Virelon,
                                     "Korva.OpcServer", HostServerCase::Local, true}),
    [](const ::testing::TestParamInfo<HostServerCase>& info) { return info.param.name; });

using SearchDialogTest = dravik_test::WindowTest;

// The list shown beside a preset machine is that machine's, not this computer's.
TEST_F(SearchDialogTest, APresetMachineIsListedWhenTheDialogShows) {
    // The fake stays in place through exec, so the preset machine is queried while the dialog
    // shows.
    auto remote = std::make_shared<UnreachableMachines>();
    auto previous = CoSetRemoteActivation(remote);
    TVirelonSearchDialog dialog(nullptr);
    EXPECT_EQ(Column(dialog.ListView1, 0), kLocalServers) << "created with this computer's list";
    dialog.MachineEdit->setText(QStringLiteral("far-away.invalid"));
    dialog.ServerEdit->setText(QStringLiteral("{E3DB549F-4B85-4653-A139-B5EAD52307B5}"));
    // A sentinel: if the modal action never ran, shown keeps this text and the isEmpty check
    // fails.
    QStringList shown{QStringLiteral("not looked at")};
    WhenModal<TVirelonSearchDialog>([&](TVirelonSearchDialog* d) {
        shown = Column(d->ListView1, 0);
        d->OKBtn->click();
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    CoSetRemoteActivation(previous);
    EXPECT_TRUE(shown.isEmpty()) << "the unreachable preset machine has no servers to list";
    EXPECT_FALSE(remote->Cursors().empty()) << "the preset machine was asked";
    // Both texts set before exec are still there after OK.
    EXPECT_EQ(dialog.MachineEdit->text(), QStringLiteral("far-away.invalid"));
    EXPECT_EQ(dialog.ServerEdit->text(), QStringLiteral("{E3DB549F-4B85-4653-A139-B5EAD52307B5}"));
}

}  // namespace
