// korva: the stand-in simulation host.
#include <iostream>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/edit_module.h"

int main(int argc, char** argv) {
    korva::InstallEditModule();
    return korva::RunCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
