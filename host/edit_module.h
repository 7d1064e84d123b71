// korva's dialog host: the main window that `korva edit` shows a block's parameter dialog on. It
// lives in the module libkorvaedit.so (host/edit_window.cpp), loaded only when `korva edit` needs
// it, so that korva itself links no windowing library and a run needs none.
#pragma once

#include <string>

namespace korva {

class HostWindow;

// The module's file: beside korva in the build, in korva's library folder once installed
// (FindBesideProgram).
constexpr char kEditModuleName[] = "libkorvaedit.so";
// The module's one export, of type CreateHostWindowFn: makes the main window titled `title`
// (shown) and hands it to the caller, or answers null with `error` set.
constexpr char kCreateHostWindowExport[] = "KorvaCreateHostWindow";
using CreateHostWindowFn = HostWindow* (*)(const std::string& title, std::string& error);

// Registers with the command line (SetHostWindowFactory) a factory that loads the module on
// first use. A module that cannot be loaded turns into an error of `korva edit`.
void InstallEditModule();

}  // namespace korva
