// korva: the stand-in simulation host.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/edit_module.h"

int main(int argc, char** argv) {
    korva::InstallEditModule();
    const int status =
        korva::RunCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    // A listing or a CSV that did not arrive is a failure, whatever the command itself did; the
    // stream shows a full disk only once it is flushed.
    errno = 0;
    if (!std::cout.flush()) {
        const int error = errno;
        std::cerr << "korva: cannot write the standard output"
                  << (error ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
        return status == 0 ? 1 : status;
    }
    return status;
}
