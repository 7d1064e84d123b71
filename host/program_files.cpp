/*
 * Finds a file that ships with korva: beside the running program, then under KORVA_BIN_TO_LIBDIR
 * from there, otherwise the bare name.
 */
#include "host/program_files.h"

#include <unistd.h>

#include "platform/kernel/kernel.h"

namespace korva {

std::string FindBesideProgram(const std::string& name) {
    const std::string folder = ExtractFilePath(GetProgramFileName());
    for (const std::string& candidate : {folder + name, folder + KORVA_BIN_TO_LIBDIR "/" + name})
        if (::access(candidate.c_str(), F_OK) == 0)
            return candidate;
    return name;
}

}  // namespace korva
