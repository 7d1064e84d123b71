// Where korva finds the libraries that ship with it.
#pragma once

#include <string>

namespace korva {

// The path of `name` (a bare file name) where korva's own libraries are: beside the korva
// program (the build tree) or in its installed library folder. Answers `name` unchanged when it
// is in neither, leaving it to the loader's search path.
//
// Opening by full path rather than by bare name keeps the lookup the same whoever calls the
// loader: a bare name is searched along the run path of the caller, which is not korva when an
// interposed dlopen (a sanitizer runtime's) makes the call.
std::string FindBesideProgram(const std::string& name);

}  // namespace korva
