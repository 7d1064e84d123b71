// `korva edit`: the host's main window, the block's dialog on it through CallParameterDialogDLL
// of the real libvirelon.so, and the model saved exactly when the dialog was confirmed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/edit_module.h"
#include "tests/host/korva_process.h"
#include "tests/plugin/ui/ui_test_support.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_servers.h"

namespace {

using korva::test::MakeTempDirectory;
using korva::test::ReadAll;
using korva::test::RemoveTree;

struct Result {
    int exitCode;
    std::string out;
    std::string err;
};

// The command runs in this process, so the dialog it opens shares this process's event loop, where
// the timer armed by WhenDialog can reach it.
Result Korva(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = korva::RunCommand(args, out, err);
    return {code, out.str(), err.str()};
}

// Runs `action` on the block's parameter dialog once it is shown. The dialog comes from the
// dynamically loaded block library, so it is found by its controls' names.
void WhenDialog(std::function<void(QWidget*)> action) {
    // The timer has no parent and deletes itself once the dialog is found. It polls every
    // millisecond and must be armed before `edit` runs, because `edit` does not return while the
    // dialog is open. If no such dialog ever appears, the timer keeps polling.
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
        QWidget* modal = QApplication::activeModalWidget();
        // Only a visible modal widget holding a ListBox1 is taken, so other modal windows are
        // passed over.
        if (!modal || !modal->isVisible() || !modal->findChild<QListWidget*>("ListBox1"))
            return;
        // Stopping first means the action runs once, even though it closes the dialog.
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start();
}

void Click(QWidget* dialog, const char* button) {
    dialog->findChild<QPushButton*>(button)->click();
}

class KorvaEditTest : public ::testing::Test {
  protected:
    // Built once for the whole suite: the private registry, the fault server's registration and
    // the edit module stay in place for every test.
    static void SetUpTestSuite() {
        registry_ = new korva::test::PrivateRegistry;
        ASSERT_EQ(korva::test::RegisterFaultServer(), S_OK);
        korva::InstallEditModule();
    }
    static void TearDownTestSuite() {
        korva::SetHostWindowFactory(nullptr);
        delete registry_;
    }
    void SetUp() override {
        folder_ = MakeTempDirectory("korva-edit");
        // Pointing the runtime directory at the test's own folder keeps whatever is written there
        // inside the folder that TearDown removes.
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        model_ = folder_ + "/m.kmd";
    }
    void TearDown() override { RemoveTree(folder_); }

    void NewModel(const std::vector<std::string>& blocks) {
        // The block options follow the library path, for example "new m.kmd --library … --name A
        // --server S.A".
        std::vector<std::string> args = {"new", model_, "--library", VIRELON_LIBRARY_PATH};
        args.insert(args.end(), blocks.begin(), blocks.end());
        const Result created = Korva(args);
        ASSERT_EQ(created.exitCode, 0) << created.err;
    }

    static korva::test::PrivateRegistry* registry_;
    std::string folder_;
    std::string model_;
};
korva::test::PrivateRegistry* KorvaEditTest::registry_ = nullptr;

// The model starts with Number.I4; the dialog adds Number.R8, so after OK the saved model lists
// two outputs in that order.
TEST_F(KorvaEditTest, OkSavesTheModelWithWhatTheDialogStored) {
    NewModel({"--name", "Block 1", "--server", "OPCFault.Server", "--item", "Number.I4"});
    QString owner;
    WhenDialog([&](QWidget* dialog) {
        owner = dialog->parentWidget() ? dialog->parentWidget()->objectName() : QString();
        EXPECT_EQ(dialog->findChild<QLineEdit*>("ServerEdit")->text(), "OPCFault.Server");
        Click(dialog, "UpdateButton");
        auto* tree = dialog->findChild<QTreeWidget*>("TreeView1");
        // Pressing UpdateButton fills the tree from the fault server, which yields one top-level
        // item.
        EXPECT_EQ(tree->topLevelItemCount(), 1);
        dialog->findChild<QListWidget*>("ListBox1")->addItem("Number.R8");
        Click(dialog, "OKBtn");
    });
    const Result edit = Korva({"edit", model_});
    ASSERT_EQ(edit.exitCode, 0) << edit.err;
    EXPECT_EQ(edit.out, "Saved " + model_ + ".\n");
    EXPECT_EQ(owner, "KorvaMainWindow") << "the dialog is owned by the host's window";

    const Result info = Korva({"info", model_});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("Outputs: 2\n     1  Number.I4\n     2  Number.R8\n"),
              std::string::npos)
        << info.out;
}

// The list is emptied before Cancel, so an unchanged file shows that nothing the dialog held was
// written.
TEST_F(KorvaEditTest, CancelLeavesTheModelFileAsItWas) {
    NewModel({"--name", "B", "--server", "OPCFault.Server", "--item", "Number.I4"});
    const std::string before = ReadAll(model_);
    WhenDialog([](QWidget* dialog) {
        dialog->findChild<QListWidget*>("ListBox1")->clear();
        Click(dialog, "CancelBtn");
    });
    const Result edit = Korva({"edit", model_});
    ASSERT_EQ(edit.exitCode, 0) << edit.err;
    EXPECT_EQ(edit.out, "Cancelled; " + model_ + " is unchanged.\n");
    EXPECT_EQ(ReadAll(model_), before);
}

// With two blocks, --block B must open B's dialog (server S.B), and the added item must land in
// B's section only.
TEST_F(KorvaEditTest, TheNamedBlockIsEdited) {
    NewModel({"--name", "A", "--server", "S.A", "--name", "B", "--server", "S.B"});
    QString server;
    WhenDialog([&](QWidget* dialog) {
        server = dialog->findChild<QLineEdit*>("ServerEdit")->text();
        dialog->findChild<QListWidget*>("ListBox1")->addItem("Only.In.B");
        Click(dialog, "OKBtn");
    });
    ASSERT_EQ(Korva({"edit", model_, "--block", "B"}).exitCode, 0);
    EXPECT_EQ(server, "S.B");
    const std::string info = Korva({"info", model_}).out;
    const size_t a = info.find("Block \"A\""), b = info.find("Block \"B\"");
    ASSERT_NE(b, std::string::npos);
    // The first "Only.In.B" must coincide with the first one found from B's header onwards, so it
    // cannot appear before that header.
    EXPECT_EQ(info.find("Only.In.B"), info.find("Only.In.B", b));
    EXPECT_EQ(info.substr(a, b - a).find("Only.In.B"), std::string::npos);
}

struct UsageCase {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

// Usage errors exit with 2 and model errors with 1; each is refused before any dialog opens, so
// the counter stays at 0.
TEST_F(KorvaEditTest, RefusalsNeedNoDialog) {
    NewModel({"--name", "A", "--name", "B"});
    const UsageCase cases[] = {
        {{"edit"}, 2, "edit needs a MODEL"},
        {{"edit", model_, "--bogus"}, 2, "unknown option --bogus"},
        {{"edit", model_, "extra"}, 2, "unexpected argument \"extra\""},
        {{"edit", model_, "--block"}, 2, "--block needs a value"},
        {{"edit", model_}, 1, "the model has 2 blocks; name one with --block"},
        {{"edit", model_, "--block", "C"}, 1, "the model has no block \"C\""},
        {{"edit", folder_ + "/missing.kmd"}, 1, "missing.kmd"},
    };
    virelon::test::ModalCounter<QDialog> dialogs;
    for (const UsageCase& c : cases) {
        const Result result = Korva(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.message;
        // The message only needs to be contained in the output, so "missing.kmd" matches whatever
        // text surrounds the path.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(dialogs.opened, 0);
}

// A separate program is run so that it starts without any display variables. Only the variables
// that were set are put back afterwards, so later tests keep their display.
TEST_F(KorvaEditTest, WithoutADisplayTheProgramSaysSo) {
    NewModel({"--name", "A"});
    const std::string before = ReadAll(model_);
    const char* names[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names) {
        if (const char* value = std::getenv(name))
            saved.emplace_back(name, value);
        unsetenv(name);
    }
    const korva::test::ProcessResult result =
        korva::test::RunProgram(KORVA_PROGRAM_PATH, {"edit", model_});
    for (const auto& [name, value] : saved)
        setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "korva: edit: no display to show the dialog on (set DISPLAY or "
              "WAYLAND_DISPLAY)\n");
    EXPECT_EQ(ReadAll(model_), before);
}

}  // namespace
