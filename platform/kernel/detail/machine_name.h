// The rule that decides whether a machine name means this computer, apart from where the host
// names come from, so that it can be shown with names of any shape.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korva::kernel {

// `hostName` is the name the system gives this computer (short or fully qualified);
// `canonicalName` answers its fully qualified form from the resolver and is asked only for a
// dotted name whose first label is the host's own, so that no lookup happens for other names.
bool NamesThisComputer(std::string_view machine, std::string_view hostName,
                       const std::function<std::string()>& canonicalName);

}  // namespace korva::kernel
