/*
 * Holds the usage texts of opc as raw string literals: one overview and one per command. HelpText
 * returns the one that belongs to a command, and the overview for any command without its own
 * text, including Help and None. The texts are static constants returned as pointers, so callers
 * neither copy nor free them. They describe exit statuses, columns and behaviour carried out in
 * commands.cpp, so a change there must be made here too.
 */
#include "tools/opc/commands.h"

namespace opctool {

namespace {

// The exit statuses listed must match the kExit* constants returned in commands.cpp. The quiet
// exit 0 when the reader goes away is the out.Broken() case of Context::Finish.
constexpr const char* kOverview =
    R"(Usage: opc COMMAND [ARGUMENTS] [OPTIONS]

Talks to the OPC DA servers of this computer or of another machine.

Commands:
  servers              list the OPC servers of a machine (name and class identifier)
  browse SERVER        list the server's item identifiers
  read SERVER ITEM...  read items from the server's cache
  write SERVER ITEM VALUE
                       write one value to an item
  status SERVER        show the server's status
  check [SERVER]       check each step of the connection to a machine's server
  help [COMMAND]       show this help or a command's help

SERVER is a ProgID (OPCSim.Server.1) or a class identifier in braces
({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}).

Common options:
  -m, --machine NAME   the machine of the server (default: this computer)
  -o, --output FORMAT  table (default), csv or json
  -h, --help           show the command's help

Exit status:
  0  all went well
  1  an error: the server was not found, the connection or a call failed
  2  bad usage (unknown command or option, missing or malformed argument)
  3  some items failed (could not be added, read or written)
  10-19 opc check: the step that failed (opc check --help)
  130 interrupted (Ctrl+C)
When the reader of the output goes away (opc read ... | head -1), opc stops
quietly and exits with 0.
)";

// Describes RunServers: another machine is an error only when neither its registry nor its server
// list component worked.
constexpr const char* kServers =
    R"(Usage: opc servers [-m MACHINE] [-o table|csv|json]

Lists the OPC servers installed on a machine, sorted by name, with their class
identifiers. This computer's servers come from its class registry; another
machine's also from its OPC server list component. A machine that answers
neither way is an error (exit status 1).

Columns: NAME, CLASSID (csv/json: name, class_id).
)";

// The three layouts match the table, CSV and JSON cases of RunBrowse; the JSON shown is cut short
// with "...".
constexpr const char* kBrowse =
    R"(Usage: opc browse SERVER [-m MACHINE] [-o table|csv|json]

Prints the server's item identifiers, fully qualified, one per line, in the
server's order, and the organisation of its address space (hierarchical or
flat). The table starts with the line "Organisation: ..."; csv gives one
item_id per line; json gives {"organisation": ..., "items": [...]}.
A server that offers no browsing is an error (exit status 1).
)";

// The reconnect pause of 2 s is kReconnectPause. The interval is both the pause between cycles and
// the update rate attach asks of the group. The column names follow ReadColumns.
constexpr const char* kRead =
    R"(Usage: opc read SERVER ITEM... [-m MACHINE] [--repeat SECONDS] [--interval MS]
                                [--device] [-o table|csv|json]

Reads the items from the server's cache and prints, per item, the value, the
quality as text and number, the time stamp and the item's result. An ITEM
of "-" reads further item identifiers from standard input, one per line.

  --repeat SECONDS   read again every interval for this many seconds
                     (0: until interrupted); a server lost meanwhile (its
                     process ended, its machine stopped answering) is
                     connected again, at most every 2 s
  --interval MS      milliseconds between two reads (default 1000); also the
                     update rate asked of the server
  --device           read from the device instead of the cache

Columns: ITEM, VALUE, QUALITY, TIMESTAMP (local time), RESULT; csv/json:
item, value, quality, quality_code, timestamp (UTC, ISO 8601), result.
JSON gives one array per read on one line.
Exit status 3 when an item could not be added or read.
)";

// The conversion rules are carried out by ParseValue. Status 2 for a value that does not fit and 3
// for a refusal match RunWrite: a ParseValue failure gives kExitUsage, a failed add or write gives
// kExitItemsFailed.
constexpr const char* kWrite =
    R"(Usage: opc write SERVER ITEM VALUE [--type VT] [-m MACHINE] [-o table|csv|json]

Writes VALUE to ITEM. The value is converted to the item's own data type, or
to VT when given (VT_BOOL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8,
VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR; the VT_ prefix
may be left out). Numbers use the full stop; booleans are true/false or 1/0;
dates are days since 30 December 1899 or YYYY-MM-DD[THH:MM:SS], from the year
100 to 9999. A negative number is a value, not an option (opc write S I -1.5).
Exit status 3 when the server refuses the value, 2 when VALUE is not of the
type or the type cannot hold it (nan, inf, a number out of range, a day that
does not exist).
)";

// The fields are listed in the order of RunStatus's fields array.
constexpr const char* kStatus =
    R"(Usage: opc status SERVER [-m MACHINE] [-o table|csv|json]

Shows the server's status: its state, vendor text, version, start, current
and last update time, number of groups and band width.
)";

// Describes RunCheck, whose status RunOpcTool passes through Context::Finish. The step codes 10 to
// 19 here must match the statuses it returns.
constexpr const char* kCheck =
    R"(Usage: opc check -m MACHINE [SERVER] [--json | -o json]

Walks every step a connection to MACHINE (and to SERVER on it) takes, and
stops at the first that fails. Each line names the step, its result, how long
it took and what was tried; a failure says what happened and what to fix.

  name         the machine's name resolves to an address
  port 135     its activation service answers on TCP 135 ($KORVA_DCOM_PORT)
  logon        the credentials file has an entry for the machine, and the
               machine accepts its account (NTLM)
  server list  the machine's OPC server list component can be activated; it
               lists the machine's servers (needed only when SERVER is a name
               this computer does not know: else a failure is a warning)
  server       SERVER (a ProgID, through this computer's registry or the
               machine's server list, or a class identifier) is activated
  bindings     which of the addresses the server gives answer from here
  status       IOPCServer::GetStatus
  browse       one browse of the server's item identifiers
  read         one read of the first item from the device
  callbacks    the server takes a shutdown sink: the machine can reach this
               computer's port and log on to it (KORVA_DCOM_USERS)
Without SERVER the check ends after the server list.

--json (or -o json) writes one JSON object per line for each step: step,
status (ok, warning, failed, skipped), ms, tried, result, code, outcome, fix;
and a last one with "step":"verdict", failed_step and exit_status.

Exit status:
  0   every step passed (warnings do not fail the check)
  2   bad usage
  10  name         the name does not resolve
  11  port 135     the activation service does not answer
  12  logon        no credentials entry, a file others may read, or the logon
                   was refused (wrong password, unknown account)
  13  server list  the server list component cannot be activated (and the
                   server's name is known only there)
  14  server       the server's name is unknown, or its activation was
                   refused (not registered --remote, no permission)
  15  bindings     none of the server's addresses answers (a firewall blocks
                   the server's own port)
  16  status       GetStatus failed
  17  browse       browsing failed
  18  read         the read failed
  19  callbacks    the machine cannot call this computer back
)";

}  // namespace

// RunOpcTool calls this with options.helpFor; the default case covers Command::None and
// Command::Help, which both get the overview.
const char* HelpText(Command command) {
    switch (command) {
        case Command::Servers:
            return kServers;
        case Command::Browse:
            return kBrowse;
        case Command::Read:
            return kRead;
        case Command::Write:
            return kWrite;
        case Command::Status:
            return kStatus;
        case Command::Check:
            return kCheck;
        default:
            return kOverview;
    }
}

}  // namespace opctool
