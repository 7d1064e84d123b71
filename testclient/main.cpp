// dravik, the interactive OPC test client: one window, one connection at a time.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "components/qncomps_library.h"
#include "platform/com/com.h"
#include "testclient/dravik_main_window.h"

namespace {

constexpr char kUsage[] =
    "Usage: dravik [Qt options]\n"
    "The OPC test client: a window that connects to one OPC DA server at a time, shows the\n"
    "values of the items added to it, read every 100 ms, and writes numbers to them. Needs a\n"
    "display. The servers come from the registry in $KORVA_REGISTRY, else\n"
    "$XDG_CONFIG_HOME/korva/registry, else ~/.config/korva/registry. The manual VIDOV.EZU lies\n"
    "beside the program (Help).\n"
    "  -h, --help   show this text\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything starts, so that it needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // The shared components start before any window exists (full stop as decimal separator,
    // string library "QNSTRING7.DLL", suite settings), and the window's thread joins a
    // single-threaded apartment, on which the server's shutdown request arrives.
    QnCompsLibrary components(SuiteVersion::Quintor7);
    ComInit com(COINIT_APARTMENTTHREADED);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kProgramTitle));
    TForm1 form;
    form.show();
    return app.exec();
}
