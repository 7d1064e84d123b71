/*
 * Runs the opc commands once the command line is parsed: RunOpcTool parses the arguments, reports
 * a usage error with a hint to the matching help, or dispatches to one Run function per command.
 * Each of these connects to an OPC DA server through COM, on this computer or on options.machine,
 * makes its calls and prints either rows through RowWriter or text built by hand, as a table, CSV
 * or JSON. A Context made once per run bundles the options with the output, error and input
 * streams. Every command's status passes through Context::Finish, so a failed or closed output has
 * the last word on the exit status. Read and write make a private group and add their items, then
 * delete them and remove the group before returning; repeated reads pause between cycles until
 * g_stop, set by RequestStop, is seen.
 */
#include "tools/opc/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "opc/opc_access.h"
#include "opc/opc_server_list.h"
#include "platform/com/remote_results.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tools/opc/check.h"
#include "tools/opc/output.h"
#include "tools/opc/server_status.h"
#include "tools/opc/value_text.h"

namespace opctool {

namespace {

// Set by RequestStop and never cleared here, so once it is set every later WaitUntil returns false
// at once. Being a volatile sig_atomic_t, it may be written from a signal handler and still be
// seen by the waiting loop.
volatile std::sig_atomic_t g_stop = 0;

using Clock = std::chrono::steady_clock;

// Holds a reference to the options, so they must outlive the context; in RunOpcTool they belong to
// `parsed`, which lives for the whole call. The sinks are copies of those in ToolStreams.
struct Context {
    Context(const Options& o, const ToolStreams& s)
        : options(o), out(s.out), err(s.err), in(s.in) {}

    const Options& options;
    OutputSink out;
    OutputSink err;
    // A file descriptor, read with ::read by CollectItems when an item argument is "-".
    int in;

    // Messages quote item identifiers and server names as given, so they are made printable.
    void Error(const std::string& message) { err.Write("opc: " + Printable(message) + "\n"); }

    // "server "X"" or "server "X" on MACHINE", for messages.
    std::string ServerWords(const std::string& server) const {
        std::string words = "server \"" + server + "\"";
        if (!options.machine.empty())
            words += " on " + options.machine;
        return words;
    }

    // The exit status once the output is done: a reader that went away is no error.
    int Finish(int status) {
        // Broken is tested before Failed, so a reader that closed the pipe (opc read ... | head
        // -1) gives status 0 even though writes failed. Any other write failure turns whatever
        // status the command computed into kExitError.
        if (out.Broken())
            return kExitOk;
        if (out.Failed()) {
            Error("cannot write the output: " + std::string(std::strerror(out.ErrorNumber())));
            return kExitError;
        }
        return status;
    }
};

// Sleeps until `deadline` in short slices so that a stop request is seen soon, whichever
// thread the signal reached. False when a stop was requested.
bool WaitUntil(Clock::time_point deadline) {
    // g_stop is checked again before each slice; a stop that is already set returns false without
    // sleeping, even when the deadline has passed.
    while (!g_stop) {
        const auto now = Clock::now();
        if (now >= deadline)
            return true;
        // Slices last at most 100 ms: a deadline 250 ms away sleeps 100, 100 and then 50 ms,
        // checking g_stop between them.
        const auto slice =
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        // Splits the slice into seconds and nanoseconds, as timespec requires: 1,500,000,000 ns
        // gives {1, 500000000}.
        timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&pause, nullptr);  // an interruption just ends the slice early
    }
    return false;
}

// Reports the failure itself and returns false, so callers only map false to kExitError. A
// REGDB_E_READREGDB failure also appends RegistryProblem's text, telling why the registry could
// not be read.
bool Connect(Context& context, const std::string& server, ComPtr<IOPCServer>& out) {
    const HRESULT hr =
        ConnectToServerResult(Utf8ToUtf16(context.options.machine), Utf8ToUtf16(server), out);
    if (FAILED(hr)) {
        std::string why = DescribeFailure(hr);
        if (hr == REGDB_E_READREGDB)
            why += ": " + RegistryProblem();
        context.Error("cannot connect to " + context.ServerWords(server) + ": " + why);
        return false;
    }
    return true;
}

// Item identifiers from the arguments, "-" standing for the lines of standard input (blank
// lines skipped, surrounding blanks and the CR of CR LF lines removed).
bool CollectItems(Context& context, const std::vector<std::string>& arguments,
                  std::vector<std::string>& items) {
    // Standard input is read to its end the first time "-" appears; any further "-" adds nothing.
    // Its identifiers take the place of that first "-", among the other arguments in their given
    // order.
    bool stdinRead = false;
    for (const std::string& argument : arguments) {
        if (argument != "-") {
            items.push_back(argument);
            continue;
        }
        if (stdinRead)
            continue;
        stdinRead = true;
        std::string text;
        char buffer[4096];
        for (;;) {
            // Everything is read before it is split into lines. EINTR is retried, so a signal that
            // arrives during the read does not abort it.
            const ssize_t got = ::read(context.in, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                context.Error("cannot read item identifiers from standard input: " +
                              std::string(std::strerror(errno)));
                return false;
            }
            if (got == 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        size_t start = 0;
        while (start < text.size()) {
            // A last line without a newline runs to the end of the text; start then passes
            // text.size() and ends the loop. Example: "a\r\n  b \n\n" gives "a" and "b", and the
            // blank line is dropped.
            size_t end = text.find('\n', start);
            if (end == text.npos)
                end = text.size();
            std::string_view line(text.data() + start, end - start);
            while (!line.empty() &&
                   (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            if (!line.empty())
                items.emplace_back(line);
            start = end + 1;
        }
    }
    return true;
}

// ---- servers ------------------------------------------------------------------------------

int RunServers(Context& context) {
    const std::u16string machine = Utf8ToUtf16(context.options.machine);
    std::vector<std::u16string> names;
    std::vector<std::u16string> classIds;
    // This computer: the list comes from EnumerateServers. An empty list is an error only when
    // RegistryProblem has something to say; a non-empty list is printed even if it does.
    if (machine.empty()) {
        EnumerateServers(machine, names, classIds);
        // An empty list from a registry that could not be read would say "no servers".
        if (const std::string problem = RegistryProblem(); names.empty() && !problem.empty()) {
            context.Error("cannot list the servers of this computer: " + problem);
            return kExitError;
        }
    } else {
        // Listed and, when nothing is, told why from the same attempt: a second one would meet
        // a machine whose calls fail at once after the first went unanswered, and lose the why.
        static constexpr CATID kDataAccess20[] = {CATID_OPCDAServer20};
        // Only servers of the OPC DA 2.0 category are asked for.
        TOPCServerList list(machine, kDataAccess20, true);
        const int count = list.Refresh();
        // Nothing listed: tell a machine without servers from one that could not be asked.
        if (count == 0 && !list.RegistryScanned() && !list.ServerListUsed()) {
            context.Error("cannot list the servers of " + context.options.machine +
                          ": its registry cannot be reached, and its server list component: " +
                          DescribeFailure(list.ServerListResult()));
            return kExitError;
        }
        // names and classIds stay parallel, index k in both, which the row loop below relies on.
        for (int k = 0; k < count; ++k) {
            names.push_back(list.Servers()->Strings(static_cast<size_t>(k)));
            classIds.push_back(GuidToString(list.ClassIDAt(k)));
        }
    }
    RowWriter writer(context.out, context.options.format,
                     {{"NAME", "name"}, {"CLASSID", "class_id"}});
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < names.size(); ++i)
        rows.push_back({Utf16ToUtf8(names[i]), Utf16ToUtf8(classIds[i])});
    writer.WriteBatch(rows);
    return context.Finish(kExitOk);
}

// ---- browse -------------------------------------------------------------------------------

const char* OrganisationName(DWORD organisation) {
    // Any value other than the two named types, including one ServerBrowseItemIDs did not set,
    // prints as "unknown".
    switch (organisation) {
        case OPC_NS_HIERARCHIAL:
            return "hierarchical";
        case OPC_NS_FLAT:
            return "flat";
        default:
            return "unknown";
    }
}

int RunBrowse(Context& context) {
    // arguments[0] is read without a check, so the parser must have required SERVER.
    const std::string& serverName = context.options.arguments[0];
    ComPtr<IOPCServer> server;
    if (!Connect(context, serverName, server))
        return kExitError;
    // The browse interface is asked for only to test that the server offers browsing. It is
    // released at once; ServerBrowseItemIDs is given the server itself.
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    const HRESULT hr = server.As(&browse);
    if (FAILED(hr)) {
        context.Error(context.ServerWords(serverName) +
                      " offers no browsing: " + DescribeHResult(hr));
        return kExitError;
    }
    browse = nullptr;

    std::vector<std::u16string> items;
    // Starts at 0, so a value ServerBrowseItemIDs leaves untouched prints something defined.
    auto organisation = static_cast<OPCNAMESPACETYPE>(0);
    ServerBrowseItemIDs(server.Get(), items, organisation);

    // The whole output is built as one string and written in a single Write, so Finish judges one
    // write. Only CSV and JSON escape the identifiers, through CsvField and JsonString.
    std::string text;
    switch (context.options.format) {
        case OutputFormat::Table:
            text = "Organisation: " + std::string(OrganisationName(organisation)) + "\n";
            for (const std::u16string& item : items)
                text += Utf16ToUtf8(item) + "\n";
            break;
        case OutputFormat::Csv:
            text = "item_id\n";
            for (const std::u16string& item : items)
                text += CsvField(Utf16ToUtf8(item)) + "\n";
            break;
        case OutputFormat::Json:
            text = "{\"organisation\":" + JsonString(OrganisationName(organisation)) +
                   ",\"organisation_code\":" + std::to_string(organisation) + ",\"items\":[";
            for (size_t i = 0; i < items.size(); ++i)
                text += (i ? "," : "") + JsonString(Utf16ToUtf8(items[i]));
            text += "]}\n";
            break;
    }
    context.out.Write(text);
    return context.Finish(kExitOk);
}

// ---- read ---------------------------------------------------------------------------------

struct ReadItem {
    std::string id;
    // E_FAIL until GroupAddItem succeeds, so an item that was never added counts as failed and
    // ReadRow never reads it.
    HRESULT addResult = E_FAIL;
    OPCHANDLE handle = 0;
    // Lets repeated cycles report each failure once, when it first appears or changes, and lets
    // RunRead test that failure with ServerLost.
    HRESULT lastReported = S_OK;  // the latest failure told on standard error
};

std::string QualityCode(WORD quality) {
    char buffer[16];
    // A WORD prints at most "0xFFFF", which fits the buffer; quality 192 gives "0xC0".
    std::snprintf(buffer, sizeof buffer, "0x%02X", quality);
    return buffer;
}

// The rows from ReadRow must match these widths: five cells for a table, six for CSV and JSON,
// where the quality code gets a column of its own.
std::vector<RowWriter::Column> ReadColumns(OutputFormat format) {
    if (format == OutputFormat::Table)
        return {{"ITEM", "item"},
                {"VALUE", "value"},
                {"QUALITY", "quality"},
                {"TIMESTAMP", "timestamp"},
                {"RESULT", "result"}};
    return {{"ITEM", "item"},           {"VALUE", "value", true},
            {"QUALITY", "quality"},     {"QUALITY_CODE", "quality_code", true},
            {"TIMESTAMP", "timestamp"}, {"RESULT", "result"}};
}

// The row of one item; `failed` tells whether adding or reading it failed.
std::vector<std::string> ReadRow(Context& context, IOPCItemMgt* group, ReadItem& item,
                                 bool& failed) {
    const OutputFormat format = context.options.format;
    const bool table = format == OutputFormat::Table;
    // A failed add was already reported by attach, so it is not reported again here; its result
    // still fills the RESULT cell.
    HRESULT hr = item.addResult;
    OpcItemReading reading;
    if (SUCCEEDED(hr)) {
        hr = GroupReadItemState(group, item.handle,
                                context.options.device ? OPC_DS_DEVICE : OPC_DS_CACHE, reading);
        // Success resets lastReported to S_OK, so a failure that comes back after a good read is
        // reported again.
        if (FAILED(hr) && hr != item.lastReported)
            context.Error("cannot read item \"" + item.id + "\": " + DescribeHResult(hr));
        item.lastReported = FAILED(hr) ? hr : S_OK;
    }
    failed = FAILED(hr);
    const std::string result = HResultName(hr);
    // Without a received reading, the value, quality and time cells stay empty, but RESULT still
    // shows why.
    if (!reading.received)
        return table ? std::vector<std::string>{item.id, "", "", "", result}
                     : std::vector<std::string>{item.id, "", "", "", "", result};
    const VARIANT& value = reading.value.get();
    const WORD quality = reading.quality;
    const FILETIME& time = reading.timeStamp;
    // A table shows the quality as "text (0xC0)" with local time. CSV and JSON show the text and
    // the decimal code in two cells, with UTC time; only JSON gets the JSON form of the value.
    if (table)
        return {item.id, ValueText(value),
                std::string(OpcQualityText(quality)) + " (" + QualityCode(quality) + ")",
                LocalTimeText(time), result};
    return {item.id,
            format == OutputFormat::Json ? ValueJson(value) : ValueText(value),
            OpcQualityText(quality),
            std::to_string(quality),
            UtcTimeText(time),
            result};
}

// A failure that says the server object is gone or cannot be reached (its process ended, the
// machine stopped answering), not that an item could not be read: RPC_E_* and the RPC status
// codes 1700-1999.
bool ServerLost(HRESULT hr) {
    // The top 16 bits hold the severity and facility: 0x8001 is a failure in the RPC facility, and
    // 0x8007 a failure that wraps a Win32 code. Example: 0x800706BA has low word 0x06BA = 1722,
    // inside 1700..1999, so it counts as lost.
    const auto code = static_cast<uint32_t>(hr);
    if ((code & 0xFFFF0000u) == 0x80010000u)
        return true;
    return (code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) >= 1700 &&
           (code & 0xFFFFu) < 2000;
}

// How often a repeated read connects again while its server is lost.
constexpr auto kReconnectPause = std::chrono::seconds(2);

int RunRead(Context& context) {
    const Options& options = context.options;
    std::vector<std::string> ids;
    // The arguments after the server name, with any "-" expanded from standard input.
    if (!CollectItems(context, {options.arguments.begin() + 1, options.arguments.end()}, ids))
        return kExitError;
    // Only "-" and an empty standard input, for example, leaves no items; that is bad usage, so
    // the server is not contacted.
    if (ids.empty()) {
        context.Error("read: no items to read");
        return kExitUsage;
    }
    const std::string& serverName = options.arguments[0];
    ComPtr<IOPCServer> server;
    if (!Connect(context, serverName, server))
        return kExitError;
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE groupHandle = 0;

    bool anyFailed = false;
    // Item i is added with client handle i, so the order of items follows the order of ids.
    std::vector<ReadItem> items(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        items[i].id = ids[i];
    // The group and its items on `server`; false when the group could not be made.
    const auto attach = [&] {
        HRESULT hr =
            ServerCreateGroup(server.Get(), u"opc", -1, options.intervalMs, group, groupHandle);
        if (FAILED(hr)) {
            context.Error("cannot create a group on " + context.ServerWords(serverName) + ": " +
                          DescribeHResult(hr));
            return false;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            ReadItem& item = items[i];
            VARTYPE canonical = VT_EMPTY;
            item.addResult =
                GroupAddItem(group.Get(), Utf8ToUtf16(item.id), static_cast<OPCHANDLE>(i), VT_EMPTY,
                             item.handle, canonical);
            if (FAILED(item.addResult)) {
                anyFailed = true;
                context.Error("cannot add item \"" + item.id +
                              "\": " + DescribeHResult(item.addResult));
            }
        }
        return true;
    };
    if (!attach())
        return kExitError;

    // A server lost during repeated reads (its process ended and was started again, the link
    // came back) is connected again: its objects are not, so the group and items are made anew.
    auto nextReconnect = Clock::now();
    // Runs at most once per kReconnectPause. The old group and server are dropped first, without
    // RemoveGroup, since the server is gone. If the connection or the new group fails, every item
    // gets the connection's failure, or E_FAIL, so ReadRow skips the null group and the rows show
    // the cause.
    const auto reconnect = [&] {
        if (Clock::now() < nextReconnect)
            return;
        nextReconnect = Clock::now() + kReconnectPause;
        group = nullptr;
        server = nullptr;
        ComPtr<IOPCServer> fresh;
        const HRESULT hr = ConnectToServerResult(Utf8ToUtf16(context.options.machine),
                                                 Utf8ToUtf16(serverName), fresh);
        if (SUCCEEDED(hr)) {
            server = std::move(fresh);
            context.Error("connected again to " + context.ServerWords(serverName));
            if (attach())
                return;
            // The attempt counts as failed when the group cannot be made, so the items are marked
            // failed below and `lost` stays true in the next cycle.
            group = nullptr;
        }
        for (ReadItem& item : items)
            item.addResult = FAILED(hr) ? hr : E_FAIL;
    };

    RowWriter writer(context.out, options.format, ReadColumns(options.format));
    const auto start = Clock::now();
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    const auto duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.repeatSeconds.value_or(0)));
    bool interrupted = false;
    // Read times are fixed at start + cycle × interval, so time spent reading does not shift the
    // schedule; a cycle that overran makes WaitUntil return at once. Example: --repeat 3 with a
    // 1000 ms interval reads at 0, 1, 2 and 3 s; after the fourth read, next is 4 s > 3 s, and the
    // loop stops.
    for (long long cycle = 1;; ++cycle) {
        std::vector<std::vector<std::string>> rows;
        // With no group, after a failed reconnect, the cycle counts as lost from the start, so the
        // next due attempt is made.
        bool lost = !group;
        bool anyRead = false;
        for (ReadItem& item : items) {
            bool failed = false;
            const bool added = SUCCEEDED(item.addResult);
            rows.push_back(ReadRow(context, group.Get(), item, failed));
            anyFailed = anyFailed || failed;
            if (added && !failed)
                anyRead = true;
            // Only an added item whose read failed with a lost-server code marks the cycle lost.
            // Together with anyRead, this means one item read well rules out a reconnect, so items
            // that fail for other reasons cause none.
            if (added && failed && ServerLost(item.lastReported))
                lost = true;
        }
        // A batch that could not be written, because the reader went away, or a single read
        // without --repeat ends the loop.
        if (!writer.WriteBatch(rows) || !options.repeatSeconds)
            break;
        const auto next = start + cycle * interval;
        if (*options.repeatSeconds > 0 && next > start + duration)
            break;
        if (lost && !anyRead)
            reconnect();
        // A stop request during the wait ends the loop; the items and group are still cleaned up
        // below.
        if (!WaitUntil(next)) {
            interrupted = true;
            break;
        }
    }

    // Cleanup happens only if a group exists. Our reference is released before RemoveGroup with
    // FALSE (no forced removal), so none of it is left when the server is asked.
    if (group) {
        for (const ReadItem& item : items)
            if (SUCCEEDED(item.addResult))
                GroupDeleteItem(group.Get(), item.handle);
        group = nullptr;
        server->RemoveGroup(groupHandle, FALSE);
    }

    // An interruption gives kExitInterrupted unless the output broke, in which case Finish returns
    // kExitOk.
    if (interrupted && !context.out.Broken())
        return kExitInterrupted;
    return context.Finish(anyFailed ? kExitItemsFailed : kExitOk);
}

// ---- write --------------------------------------------------------------------------------

int RunWrite(Context& context) {
    const Options& options = context.options;
    const std::string& serverName = options.arguments[0];
    const std::string& itemId = options.arguments[1];
    const std::string& valueText = options.arguments[2];

    ComPtr<IOPCServer> server;
    if (!Connect(context, serverName, server))
        return kExitError;
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE groupHandle = 0;
    // A fixed 1000 ms update rate; the group serves only this one write.
    HRESULT hr = ServerCreateGroup(server.Get(), u"opc", -1, 1000, group, groupHandle);
    if (FAILED(hr)) {
        context.Error("cannot create a group on " + context.ServerWords(serverName) + ": " +
                      DescribeHResult(hr));
        return kExitError;
    }

    int status = kExitOk;
    OPCHANDLE handle = 0;
    VARTYPE canonical = VT_EMPTY;
    // The only item, so client handle 0 is enough.
    hr = GroupAddItem(group.Get(), Utf8ToUtf16(itemId), 0, VT_EMPTY, handle, canonical);
    if (FAILED(hr)) {
        context.Error("cannot add item \"" + itemId + "\": " + DescribeHResult(hr));
        status = kExitItemsFailed;
    } else {
        // An item without a canonical type takes the text and converts it itself.
        VARTYPE type = canonical == VT_EMPTY ? VARTYPE(VT_BSTR) : canonical;
        if (options.type)
            type = *options.type;
        Variant value;
        std::string error;
        // Text that cannot be converted is bad usage (status 2), and nothing is written.
        if (!ParseValue(valueText, type, value, error)) {
            context.Error("write: " + error);
            status = kExitUsage;
        } else {
            hr = GroupWriteItemValue(group.Get(), handle, value.get());
            // The row is printed even when the write fails; its RESULT cell shows the server's
            // failure code.
            if (FAILED(hr)) {
                context.Error("cannot write item \"" + itemId + "\": " + DescribeHResult(hr));
                status = kExitItemsFailed;
            }
            RowWriter writer(context.out, options.format,
                             {{"ITEM", "item"},
                              {"VALUE", "value", true},
                              {"TYPE", "type"},
                              {"RESULT", "result"}});
            const std::string shown = options.format == OutputFormat::Json ? ValueJson(value.get())
                                                                           : ValueText(value.get());
            writer.WriteBatch({{itemId, shown, VarTypeName(type), HResultName(hr)}});
        }
        // Once added, the item is deleted on every path, and the group is released and removed as
        // in RunRead.
        GroupDeleteItem(group.Get(), handle);
    }
    group = nullptr;
    server->RemoveGroup(groupHandle, FALSE);
    return context.Finish(status);
}

// ---- status -------------------------------------------------------------------------------

int RunStatus(Context& context) {
    const std::string& serverName = context.options.arguments[0];
    ComPtr<IOPCServer> server;
    if (!Connect(context, serverName, server))
        return kExitError;
    ServerStatus status;
    const HRESULT hr = ReadServerStatus(server.Get(), status);
    if (FAILED(hr)) {
        context.Error("cannot read the status of " + context.ServerWords(serverName) + ": " +
                      DescribeHResult(hr));
        return kExitError;
    }

    const OutputFormat format = context.options.format;
    const bool table = format == OutputFormat::Table;
    auto time = [&](const FILETIME& t) { return table ? LocalTimeText(t) : UtcTimeText(t); };
    // Printed as "major.minor.build".
    const std::string version = std::to_string(status.majorVersion) + "." +
                                std::to_string(status.minorVersion) + "." +
                                std::to_string(status.buildNumber);
    struct Field {
        const char* title;
        const char* key;
        std::string text;
        bool number;
    };
    // The order here is the order of the table lines, the CSV columns and the JSON keys. Fields
    // marked as numbers are written without quotes in JSON.
    const Field fields[] = {
        {"State", "state", ServerStateName(status.state), false},
        {"State code", "state_code", std::to_string(status.state), true},
        {"Vendor", "vendor", Utf16ToUtf8(status.vendorInfo), false},
        {"Version", "version", version, false},
        {"Start time", "start_time", time(status.startTime), false},
        {"Current time", "current_time", time(status.currentTime), false},
        {"Last update", "last_update_time", time(status.lastUpdateTime), false},
        {"Groups", "group_count", std::to_string(status.groupCount), true},
        {"Band width", "band_width", std::to_string(status.bandWidth), true},
    };

    std::string text;
    switch (format) {
        case OutputFormat::Table:
            for (const Field& field : fields) {
                // The state code is not printed on a line of its own but appended to the state
                // line.
                if (std::strcmp(field.key, "state_code") == 0)
                    continue;  // shown with the state
                std::string line = std::string(field.title) + ":";
                // Pads each title to 14 characters, so values line up: "State:" (6 characters)
                // gets 8 spaces, and the longest title, "Current time:" (13), gets 1.
                line.append(14 - line.size(), ' ');
                line += field.text;
                if (std::strcmp(field.key, "state") == 0)
                    line += " (" + std::to_string(status.state) + ")";
                text += line + "\n";
            }
            break;
        case OutputFormat::Csv: {
            std::string header, row;
            for (const Field& field : fields) {
                // One header line of keys and one line of values, both built in the same pass.
                header += (header.empty() ? "" : ",") + std::string(field.key);
                row += (row.empty() ? "" : ",") + CsvField(field.text);
            }
            text = header + "\n" + row + "\n";
            break;
        }
        case OutputFormat::Json:
            text = "{";
            for (const Field& field : fields) {
                // Anything after the opening brace means a field is already written, so a comma is
                // needed first.
                if (text.size() > 1)
                    text += ",";
                text += JsonString(field.key) + ":" +
                        (field.number ? field.text : JsonString(field.text));
            }
            text += "}\n";
            break;
    }
    context.out.Write(text);
    return context.Finish(kExitOk);
}

}  // namespace

// Only sets the flag; a running read sees it at its next check in WaitUntil, within about 100 ms.
void RequestStop() {
    g_stop = 1;
}

int RunOpcTool(const std::vector<std::string>& args, const ToolStreams& streams) {
    RegisterOpcResultNames();
    const ParseResult parsed = ParseCommandLine(args);
    Context context(parsed.options, streams);
    // After the message comes a hint: the general help when no command was recognised or the
    // command was help, else that command's help.
    if (!parsed.error.empty()) {
        context.Error(parsed.error);
        const Command command = parsed.options.command;
        context.err.Write(command == Command::None || command == Command::Help
                              ? "Try 'opc --help'.\n"
                              : "Try 'opc " + std::string(CommandName(command)) + " --help'.\n");
        return kExitUsage;
    }
    switch (parsed.options.command) {
        case Command::Help:
            context.out.Write(HelpText(parsed.options.helpFor));
            return context.Finish(kExitOk);
        case Command::Servers:
            return RunServers(context);
        case Command::Browse:
            return RunBrowse(context);
        case Command::Read:
            return RunRead(context);
        case Command::Write:
            return RunWrite(context);
        case Command::Status:
            return RunStatus(context);
        case Command::Check:
            // RunCheck writes its own output; its status still passes through Finish, so a broken
            // or failed output decides the exit status here too.
            return context.Finish(RunCheck(parsed.options, context.out));
        // Command::None without a parse error falls through to kExitUsage.
        case Command::None:
            break;
    }
    return kExitUsage;
}

}  // namespace opctool
