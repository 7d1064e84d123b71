// What the service's lines carry besides their text: a priority, which the journal keeps (and
// which standard error, read by people, leaves out).
#pragma once

#include <functional>
#include <string_view>

namespace korva::dcomd {

// syslog's numbers, as the journal takes them.
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

using Log = std::function<void(LogPriority, std::string_view)>;

}  // namespace korva::dcomd
