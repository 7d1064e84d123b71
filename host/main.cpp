// korva: the stand-in simulation host.
#include <iostream>
#include <string>
#include <vector>

#include "host/commands.h"
#ifdef KORVA_WITH_WINDOWS
#include "host/edit_window.h"
#endif

int main(int argc, char** argv) {
#ifdef KORVA_WITH_WINDOWS
    korva::InstallQtHostWindow();
#endif
    return korva::RunCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
