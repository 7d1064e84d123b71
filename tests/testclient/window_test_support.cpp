/*
 * Sets up what every window test runs on: one Qt application for the whole program and a fixture
 * that isolates and checks each test. A global gtest environment builds a private registry, then
 * the component library, then the QApplication, and removes them in reverse. WindowTest::SetUp
 * builds a fresh private registry and a COM apartment, registers the simulation and fault servers,
 * resets the fault server, installs a Recorder and notes the live task-memory blocks. TearDown
 * closes the dialogs a test left open and pumps events. It then checks that no fault-server object
 * is alive and that task memory is back at that count, and undoes SetUp in reverse. Recorder swaps
 * in message-box and beep handlers that record instead of showing, and puts the previous ones back
 * when it goes.
 */
#include "tests/testclient/window_test_support.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "components/qncomps_library.h"
#include "platform/registry/registry.h"
#include "tests/support/test_servers.h"

namespace dravik_test {

namespace {

// One QApplication and the component library for the whole test program, created before the
// first test as the program creates them before its first window.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Static, because QApplication keeps referring to argc and argv for its whole lifetime, so
        // locals of SetUp would dangle once it returns.
        static int argc = 1;
        static char name[] = "dravik_tests";
        static char* argv[] = {name, nullptr};
        // The library reads the suite settings at its start: from a registry of the test
        // program's own, never the user's.
        registry_.emplace();
        library_ = std::make_unique<QnCompsLibrary>(SuiteVersion::Quintor7);
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        // The reverse of SetUp's order, so the application goes before the library and the library
        // before the registry it read.
        app_.reset();
        library_.reset();
        registry_.reset();
    }

  private:
    std::optional<korva::test::PrivateRegistry> registry_;
    std::unique_ptr<QnCompsLibrary> library_;
    std::unique_ptr<QApplication> app_;
};

::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// mkpath also succeeds when the directory already exists; an empty answer means either the
// directory or the PNG could not be written. For example, the name "dialog" gives
// "<dir>/dialog.png".
std::string SaveScreenshot(QWidget* widget, const std::string& name) {
    const QString directory = QStringLiteral(KORVA_SCREENSHOT_DIR);
    if (!QDir().mkpath(directory))
        return {};
    const QString path = directory + QLatin1Char('/') + Q(name) + QStringLiteral(".png");
    if (!widget->grab().save(path, "PNG"))
        return {};
    return path.toStdString();
}

Recorder::Recorder() {
    // Each box is answered IDOK without being shown, so the code under test goes on as if OK had
    // been pressed; the handler that was installed before is kept so the destructor can restore
    // it.
    previousBox_ = SetMessageBoxHandler([this](const MessageBoxRequest& request) {
        boxes.push_back(request);
        return IDOK;
    });
    previousBeep_ = SetBeepHandler([this] { ++beeps; });
}

// Restoring in the destructor means nested Recorders must end in reverse order of creation, or an
// outer one's handlers would be lost.
Recorder::~Recorder() {
    SetMessageBoxHandler(previousBox_);
    SetBeepHandler(previousBeep_);
}

void WindowTest::SetUp() {
    registry_.emplace();
    com_.emplace(COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(com_->Succeeded());
    ASSERT_EQ(korva::test::RegisterSimulationServer(), S_OK);
    ASSERT_EQ(korva::test::RegisterFaultServer(), S_OK);
    // The fault server's API must be loaded before it can be reset or asked for its stats.
    ASSERT_TRUE(Fault().loaded);
    Fault().Reset();
    recorder.emplace();
    // Taken last, so blocks allocated by registering the servers count as part of the baseline and
    // not as a leak.
    taskMemoryBaseline_ = CoTaskMemLiveBlocks();
}

void WindowTest::TearDown() {
    korva::test::ExpectEveryModalOpened();
    // Whatever a test left open goes first, so that its references are released.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog)
            break;
        dialog->done(2);
        QCoreApplication::processEvents();
    }
    // A final pass lets queued events run before live objects and memory are counted.
    QCoreApplication::processEvents();
    OpcFaultStats stats{};
    Fault().GetStats(&stats);
    EXPECT_EQ(stats.liveObjects, 0u) << "objects of the fault server are still referenced";
    EXPECT_EQ(CoTaskMemLiveBlocks(), taskMemoryBaseline_) << "task memory was not freed";
    Fault().Reset();
    // The recorder, COM and the registry go in reverse of SetUp.
    recorder.reset();
    com_.reset();
    registry_.reset();
}

const OpcFaultApi& WindowTest::Fault() const {
    return OpcFaultApi::Get();
}

void WindowTest::ConfigureFault(const OpcFaultConfig& config) {
    ASSERT_EQ(Fault().Configure(&config), S_OK);
}

OpcFaultStats WindowTest::FaultStats() const {
    OpcFaultStats stats{};
    Fault().GetStats(&stats);
    return stats;
}

// The key is opened with creation allowed, so missing keys are made; a leading backslash is added
// to the path. The default value (the empty name) is written only when given, as in
// WriteClassesKey("CLSID\\{...}\\InprocServer32", "x.dll").
void WindowTest::WriteClassesKey(const std::string& path, std::optional<std::string> defaultValue) {
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(registry.OpenKey("\\" + path, true)) << path;
    if (defaultValue) {
        ASSERT_TRUE(registry.WriteString("", *defaultValue)) << path;
    }
}

}  // namespace dravik_test
