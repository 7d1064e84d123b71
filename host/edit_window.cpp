// libkorvaedit.so: korva's main window for `korva edit`, a Qt main window whose native id the
// blocks find in their HostWindow field, so that their parameter dialogs are owned by it. The
// window uses the program's QApplication when it has one and otherwise makes one for the
// command; without a display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM) it refuses with a
// message instead of letting Qt end the program.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "host/commands.h"
#include "host/edit_module.h"

namespace korva {
namespace {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

class QtHostWindow : public HostWindow {
  public:
    QtHostWindow(std::unique_ptr<QApplication> application, const std::string& title)
        : application_(std::move(application)), window_(std::make_unique<QMainWindow>()) {
        window_->setObjectName(QStringLiteral("KorvaMainWindow"));
        window_->setWindowTitle(QString::fromStdString(title));
        auto* label = new QLabel(QStringLiteral("The block's parameter dialog is open."));
        label->setAlignment(Qt::AlignCenter);
        window_->setCentralWidget(label);
        window_->resize(480, 120);
        window_->show();
    }

    abi::HostWindowHandle Handle() const override {
        return static_cast<abi::HostWindowHandle>(window_->winId());
    }

  private:
    // The window goes before the application object it needs.
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QMainWindow> window_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HostWindow* KorvaCreateHostWindow(
    const std::string& title, std::string& error) {
    static_assert(std::is_same_v<decltype(&KorvaCreateHostWindow), CreateHostWindowFn>);
    std::unique_ptr<QApplication> application;
    if (!QCoreApplication::instance()) {
        if (!EnvironmentSet("QT_QPA_PLATFORM") && !EnvironmentSet("DISPLAY") &&
            !EnvironmentSet("WAYLAND_DISPLAY")) {
            error = "no display to show the dialog on (set DISPLAY or WAYLAND_DISPLAY)";
            return nullptr;
        }
        static int argc = 1;
        static char name[] = "korva";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
    } else if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        error = "the program's application object cannot show windows";
        return nullptr;
    }
    return new QtHostWindow(std::move(application), title);
}

}  // namespace korva
