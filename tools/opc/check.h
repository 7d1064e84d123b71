// `opc check`: walks every step a connection to a machine's OPC server takes, one after the
// other, and stops at the first that fails, saying what was tried, how long it took and what to
// fix.
#pragma once

#include "tools/opc/command_line.h"
#include "tools/opc/output.h"

namespace opctool {

// The exit status tells the step that failed first.
constexpr int kExitCheckName = 10;        // the machine's name does not resolve
constexpr int kExitCheckPort = 11;        // its activation service's port does not answer
constexpr int kExitCheckLogon = 12;       // no credentials entry, or the logon was refused
constexpr int kExitCheckServerList = 13;  // the server list component cannot be activated
constexpr int kExitCheckServer = 14;      // the server is unknown or cannot be activated
constexpr int kExitCheckBindings = 15;    // none of the server's addresses answers
constexpr int kExitCheckStatus = 16;      // GetStatus failed
constexpr int kExitCheckBrowse = 17;      // browsing failed
constexpr int kExitCheckRead = 18;        // reading an item failed
constexpr int kExitCheckCallbacks = 19;   // the server cannot call this computer back

// Runs the check for options.machine (empty: this computer) and options.arguments[0] (the
// server, optional); answers the exit status.
int RunCheck(const Options& options, OutputSink& out);

}  // namespace opctool
