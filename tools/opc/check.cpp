/*
 * Runs opc check: ten steps in order, from the machine's name and activation port through an NTLM
 * logon, the server list, activating the server, its object ports, GetStatus, a browse and a
 * device read, to a callback. Each step is reported with its time, outcome and fix. Pass, Warn and
 * Skip let the run go on. The first Fail records its step and exit status and stops the run, and
 * CheckServer also stops it when no server is named. The steps pass results through members
 * (host_, security_, list_, serverReply_, opcServer_, firstItem_), so their order matters.
 */
#include "tools/opc/check.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "opc/opc_access.h"
#include "opc/opc_marshal.h"
#include "opc/opc_server_list.h"
#include "opc/opc_types.h"
#include "platform/com/remote_results.h"
#include "platform/dcom/exporter.h"
#include "platform/dcom/remote_activation.h"
#include "platform/kernel/kernel.h"
#include "platform/rpc/client.h"
#include "platform/rpc/credentials_file.h"
#include "platform/text/text.h"
#include "tools/opc/check_report.h"
#include "tools/opc/server_status.h"
#include "tools/opc/value_text.h"

namespace opctool {

namespace {

using Clock = std::chrono::steady_clock;
using korva::dcom::ProxySecurity;

// A server list component that lists more classes than this is not believed further.
constexpr int kMaxListedClasses = 10000;
// How many of the listed names the step shows.
constexpr size_t kNamesShown = 4;

// Puts the separator between parts but not before the first: {"a","b"} with ", " gives "a, b".
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// Gives the entry name for the credentials file when no machine is named. The buffer is zeroed and
// one octet is held back, so the name stays terminated even if gethostname cuts it short.
std::string ThisComputersName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The shutdown sink the callback step hands to the server; its notice is not acted on.
class CheckShutdownSink : public ComObject<IOPCShutdown> {
  public:
    HRESULT ShutdownRequest(LPCWSTR) override { return S_OK; }
};

class ConnectionCheck {
  public:
    // The server is the first argument, if there is one; the report is JSON when the options ask
    // for it.
    ConnectionCheck(const Options& options, OutputSink& out)
        : machine_(options.machine),
          server_(options.arguments.empty() ? std::string() : options.arguments[0]),
          reporter_(out, options.format == OutputFormat::Json) {}

    int Run() {
        const auto start = Clock::now();
        reporter_.Title("Checking the connection to " +
                        (server_.empty() ? std::string("the OPC servers") : "\"" + server_ + "\"") +
                        " on " + MachineWords() + ":");
        // A step returns false to stop the run, and true after a pass, a warning or a skip.
        const std::vector<std::function<bool()>> steps = {
            [this] { return CheckName(); },   [this] { return CheckPort(); },
            [this] { return CheckLogon(); },  [this] { return CheckServerList(); },
            [this] { return CheckServer(); }, [this] { return CheckBindings(); },
            [this] { return CheckStatus(); }, [this] { return CheckBrowse(); },
            [this] { return CheckRead(); },   [this] { return CheckCallbacks(); },
        };
        for (const auto& step : steps)
            if (!step())
                break;
        const long long total = MsSince(start);
        // A failed step's own exit status becomes the run's. A run stopped by CheckServer with no
        // server named has no failed step and ends 0 with the machine-only verdict.
        if (!failedStep_.empty()) {
            reporter_.Verdict(failedStep_, exitStatus_, total,
                              "stopped at \"" + failedStep_ + "\" (exit status " +
                                  std::to_string(exitStatus_) + "): fix it and check again");
        } else if (server_.empty()) {
            reporter_.Verdict({}, 0, total,
                              MachineWords() +
                                  " answers and lists its servers; name one to check it too "
                                  "(opc check -m MACHINE SERVER)");
        } else {
            reporter_.Verdict({}, 0, total,
                              "\"" + server_ + "\" on " + MachineWords() +
                                  " can be used from here" +
                                  (warnings_ ? " (see the warnings above)" : ""));
        }
        ReleaseAll();
        return exitStatus_;
    }

  private:
    static long long MsSince(Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    std::string MachineWords() const { return machine_.empty() ? "this computer" : machine_; }

    // Starts timing a step.
    StepReport Begin(std::string step, std::string tried) {
        stepStart_ = Clock::now();
        ClearFailureNote();
        StepReport report;
        report.step = std::move(step);
        report.tried = std::move(tried);
        return report;
    }
    // Pass and Warn return true so the loop goes on; Warn also counts toward the verdict's "see
    // the warnings above".
    bool Pass(StepReport& report, std::string outcome) {
        report.ms = MsSince(stepStart_);
        report.outcome = std::move(outcome);
        reporter_.Step(report);
        return true;
    }
    bool Warn(StepReport& report, HRESULT hr, std::string outcome, std::string fix) {
        ++warnings_;
        report.ms = MsSince(stepStart_);
        report.status = StepStatus::Warning;
        report.result = hr;
        report.outcome = std::move(outcome);
        report.fix = std::move(fix);
        reporter_.Step(report);
        return true;
    }
    // Uses DescribeFailure(hr) when no outcome is given. It records the step and exit status for
    // the verdict and returns false to stop the run.
    bool Fail(StepReport& report, HRESULT hr, int exitStatus, std::string fix,
              std::string outcome = {}) {
        report.ms = MsSince(stepStart_);
        report.status = StepStatus::Failed;
        report.result = hr;
        report.outcome = outcome.empty() ? DescribeFailure(hr) : std::move(outcome);
        report.fix = std::move(fix);
        reporter_.Step(report);
        failedStep_ = report.step;
        exitStatus_ = exitStatus;
        return false;
    }
    // A skipped step puts its reason in the "tried" text, has no time or result, and lets the run
    // go on.
    bool Skip(const char* step, std::string why) {
        StepReport report = Begin(step, std::move(why));
        report.status = StepStatus::Skipped;
        reporter_.Step(report);
        return true;
    }

    std::string Account() const {
        return security_.identity.domain + "\\" + security_.identity.user;
    }

    // ---- the steps ----------------------------------------------------------------------

    bool CheckName() {
        // ServiceOf fills host_ and security_, with an empty name meaning this computer. Its
        // result is only kept here: a credentials problem is reported at the logon step, after the
        // name and port have been shown to work.
        accountResult_ = korva::dcom::ServiceOf(Utf8ToUtf16(machine_), &host_, &security_);
        accountNote_ = FailureNote(accountResult_);
        StepReport r = Begin("name", "resolve " + (machine_.empty() ? host_ : machine_));
        std::vector<std::string> addresses;
        const HRESULT hr = korva::rpc::ResolveHost(host_, &addresses);
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckName,
                        "check the spelling; or add the name to DNS or /etc/hosts; or give the "
                        "machine's address with -m");
        // A single address equal to the input means an address was given rather than a name.
        if (addresses.size() == 1 && addresses.front() == host_)
            return Pass(r, host_ + " is an address already");
        return Pass(r, (machine_.empty() ? std::string("this computer: ") : host_ + " is ") +
                           Join(addresses, ", "));
    }

    bool CheckPort() {
        const uint16_t port = korva::dcom::ActivationServicePort();
        StepReport r = Begin("port " + std::to_string(port), "TCP connection to " + host_ +
                                                                 " port " + std::to_string(port) +
                                                                 " (the activation service)");
        const HRESULT hr = korva::rpc::ProbeTcp(host_, port, security_.connectTimeout);
        if (FAILED(hr)) {
            std::string why;
            // The reason noted by the failed probe picks the fix. A timeout points to a firewall
            // or a machine that is off, "refused" to nothing listening on the port, and anything
            // else to addresses and routes.
            const HRESULT noted = LastFailureNote(&why);
            std::string fix;
            if (noted == RPC_E_TIMEOUT)
                fix = "a firewall drops the traffic, or the machine is off: allow TCP " +
                      std::to_string(port) + " in on " + MachineWords() + " and on the way there";
            else if (why.find("refused") != std::string::npos)
                fix = "start dcomd on " + MachineWords() +
                      " (on Windows: the RPC service; check that its firewall lets TCP " +
                      std::to_string(port) + " in)";
            else
                fix =
                    "the machine is off or away, or not on a network this computer reaches: "
                    "check its address and the routes";
            return Fail(r, hr, kExitCheckPort, fix, DescribeHResult(hr) + ": " + why);
        }
        return Pass(r, host_ + " port " + std::to_string(port) + " answers");
    }

    bool CheckLogon() {
        const std::string file = korva::rpc::CredentialsFilePath();
        // The credentials entry is looked up by the machine name given, or by this computer's host
        // name when none was given.
        const std::string entry = machine_.empty() ? ThisComputersName() : machine_;
        if (FAILED(accountResult_)) {
            StepReport r = Begin("logon", "find the entry for " + entry + " in " + file);
            NoteFailure(accountResult_, accountNote_);
            // E_ACCESSDENIED gets the file's mode and owner as the fix; any other ServiceOf
            // failure gets the line to add.
            if (accountResult_ == E_ACCESSDENIED)
                return Fail(r, accountResult_, kExitCheckLogon,
                            "chmod 600 " + file +
                                " (the file must be yours, and no one else's "
                                "to read: it holds passwords)");
            return Fail(r, accountResult_, kExitCheckLogon,
                        "add the line " + entry + ":DOMAIN:user:password to " + file +
                            ", a file of yours that only you may read (chmod 600 " + file + ")");
        }
        StepReport r = Begin("logon", "NTLM logon as " + Account() + " (the entry for " + entry +
                                          " in " + file + ")");
        // A real logon at the activation service. SEC_E_LOGON_DENIED gets the password or
        // users-file fix; any other failure points back to the output above.
        const HRESULT hr = korva::dcom::ServiceAnswers(host_, security_);
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckLogon,
                        hr == SEC_E_LOGON_DENIED
                            ? "correct the password of " + Account() + " in " + file +
                                  ", or add the account to the users file of " + MachineWords() +
                                  "'s dcomd (on Windows: an account of the machine or its "
                                  "domain in Distributed COM Users)"
                            : "see above");
        return Pass(r, MachineWords() + " accepted " + Account() + " at packet integrity");
    }

    // Activates `clsid` for `iids` at the machine's service; the failure explained.
    HRESULT Activate(const CLSID& clsid, const std::vector<IID>& iids,
                     korva::dcom::ActivationReply* reply) {
        // A successful activation may still have refused every interface. The first interface that
        // succeeded makes hr S_OK; otherwise hr is the last interface's failure, or E_NOINTERFACE
        // when none came back. Example: {E_NOINTERFACE, S_OK} gives S_OK, and {E_NOINTERFACE,
        // E_ACCESSDENIED} gives E_ACCESSDENIED.
        HRESULT hr = korva::dcom::ActivateAt(host_, security_, clsid, iids, reply);
        if (SUCCEEDED(hr)) {
            hr = E_NOINTERFACE;
            for (const auto& result : reply->interfaces)
                if (SUCCEEDED(result.result)) {
                    hr = S_OK;
                    break;
                } else {
                    hr = result.result;
                }
        }
        if (FAILED(hr))
            korva::dcom::ExplainActivationFailure(hr, host_, security_);
        return hr;
    }

    // The first interface the activation gave, as a proxy for `iid`.
    HRESULT Unmarshal(const korva::dcom::ActivationReply& reply, REFIID iid, void** object) {
        // Failed interfaces are passed over. The first good one is unmarshalled with the reply's
        // bindings, remote unknown and version, and with host_.
        for (const auto& result : reply.interfaces) {
            if (FAILED(result.result))
                continue;
            return korva::dcom::UnmarshalInterface(
                std::span<const uint8_t>(result.objref),
                korva::dcom::OxidBindings{reply.oxidBindings, reply.remUnknown, reply.serverVersion,
                                          host_},
                security_, iid, object);
        }
        return E_NOINTERFACE;
    }

    // Any '{' marks a class identifier; anything else is taken as a ProgID.
    bool ServerNamedByClassId() const { return server_.find('{') != std::string::npos; }

    bool CheckServerList() {
        StepReport r = Begin("server list",
                             "activate the OPC server list component (OpcEnum) "
                             "on " +
                                 MachineWords());
        // Without it a server can still be reached by its class, or by a name this computer
        // knows; only a name that only the machine knows needs it.
        CLSID known{};
        // needed is true only for a server named by a ProgID this computer cannot resolve. Then
        // this step's failures stop the run; otherwise they are warnings.
        const bool needed = !server_.empty() && !ServerNamedByClassId() &&
                            FAILED(CLSIDFromProgID(Utf8ToUtf16(server_).c_str(), &known));
        const std::string fix =
            "register the server list component on " + MachineWords() +
            ": regsvr --remote /usr/lib/korva/libopcenum.so (on Windows: install OpcEnum and "
            "let the account activate it remotely)";
        korva::dcom::ActivationReply reply;
        HRESULT hr =
            Activate(CLSID_OpcServerList, {IID_IOPCServerList, IID_IOPCServerList2}, &reply);
        if (SUCCEEDED(hr)) {
            // Its port is probed before it is called: a call to a port a firewall drops would
            // make the later steps' calls to the machine fail at once, the activation too.
            const PortsProbe probe = ProbeObjectPorts(reply.oxidBindings);
            if (!probe.answers) {
                const std::string outcome = "it was activated, but " + probe.outcome;
                const std::string portFix = OpenPortFix(probe.ports);
                if (needed)
                    return Fail(r, RPC_S_SERVER_UNAVAILABLE_HR, kExitCheckServerList,
                                portFix + "; or name the server by its class identifier", outcome);
                return Warn(r, RPC_S_SERVER_UNAVAILABLE_HR, outcome,
                            portFix + " (the server is named without it)");
            }
            // Held as IUnknown; ListedServers and CheckServer each ask it for IOPCServerList.
            hr = Unmarshal(reply, IID_IUnknown, reinterpret_cast<void**>(list_.AsOut()));
        }
        if (FAILED(hr)) {
            // list_ is reset so CheckServer finds no list here and can only resolve the name
            // locally.
            list_.Reset();
            if (needed)
                return Fail(r, hr, kExitCheckServerList,
                            fix + ", or name the server by its class identifier");
            return Warn(r, hr, DescribeFailure(hr), fix + " (the server is named without it)");
        }
        // The names it lists, from the classes of the Data Access categories.
        std::vector<std::string> names;
        hr = ListedServers(names);
        if (FAILED(hr)) {
            if (needed)
                return Fail(r, hr, kExitCheckServerList, "see above");
            return Warn(r, hr,
                        "it answered, but listing its servers failed: " + DescribeFailure(hr),
                        "see above");
        }
        // Example: six names give "6 servers listed: a, b, c, d, ...", and one name gives "1
        // server listed: a".
        std::string outcome =
            std::to_string(names.size()) + " server" + (names.size() == 1 ? "" : "s") + " listed";
        if (!names.empty()) {
            std::vector<std::string> shown(names.begin(),
                                           names.begin() + std::min(names.size(), kNamesShown));
            outcome += ": " + Join(shown, ", ") + (names.size() > kNamesShown ? ", ..." : "");
        }
        // An empty list is a warning only when no server was named; when one was named, the server
        // step decides.
        if (names.empty() && server_.empty())
            return Warn(r, S_OK, outcome,
                        "register a server on " + MachineWords() + " with regsvr --remote");
        return Pass(r, outcome);
    }

    // Asks for the classes in the OPC Data Access 1.0 and 2.0 categories, with no required
    // categories. Each class is named by its ProgID or, when the list gives none, by its class
    // identifier. At most kMaxListedClasses are read, so an enumerator that never ends still
    // stops.
    HRESULT ListedServers(std::vector<std::string>& names) {
        ComPtr<IOPCServerList> list;
        HRESULT hr = list_->QueryInterface(IID_IOPCServerList, list.AsOut());
        if (FAILED(hr) || !list)
            return FAILED(hr) ? hr : E_NOINTERFACE;
        CATID categories[] = {CATID_OPCDAServer10, CATID_OPCDAServer20};
        ComPtr<IEnumGUID> classes;
        hr = list->EnumClassesOfCategories(2, categories, 0, nullptr, classes.GetAddressOf());
        if (FAILED(hr) || !classes)
            return FAILED(hr) ? hr : E_FAIL;
        for (int i = 0; i < kMaxListedClasses; ++i) {
            CLSID clsid{};
            ULONG fetched = 0;
            // Next returning S_FALSE, or fetching nothing, ends the listing.
            if (classes->Next(1, &clsid, &fetched) != S_OK || fetched != 1)
                break;
            LPOLESTR progId = nullptr;
            LPOLESTR userType = nullptr;
            if (SUCCEEDED(list->GetClassDetails(clsid, &progId, &userType)) && progId)
                names.push_back(Utf16ToUtf8(progId));
            else
                names.push_back(Utf16ToUtf8(GuidToString(clsid)));
            CoTaskMemFree(progId);
            CoTaskMemFree(userType);
        }
        return S_OK;
    }

    bool CheckServer() {
        // No server named: the run stops here without a report or a failed step, so Run gives the
        // machine-only verdict.
        if (server_.empty())
            return false;
        StepReport r = Begin("server", "activate \"" + server_ + "\" on " + MachineWords());
        CLSID clsid{};
        std::string named;
        const std::u16string wide = Utf8ToUtf16(server_);
        HRESULT hr = S_OK;
        // There are three ways to the class: text with braces is parsed as a class identifier, a
        // ProgID is resolved if this computer registers it, and otherwise the name goes to the
        // machine's server list when CheckServerList got one. A name none of these knows fails
        // with CO_E_CLASSSTRING.
        if (ServerNamedByClassId()) {
            hr = CLSIDFromString(wide.c_str(), &clsid);
            if (FAILED(hr))
                return Fail(r, hr, kExitCheckServer,
                            "write the class identifier as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
        } else if (SUCCEEDED(CLSIDFromProgID(wide.c_str(), &clsid))) {
            named = " (the name as this computer registers it)";
        } else {
            hr = REGDB_E_CLASSNOTREG;
            ComPtr<IOPCServerList> list;
            if (list_ && SUCCEEDED(list_->QueryInterface(IID_IOPCServerList, list.AsOut())) && list)
                hr = list->CLSIDFromProgID(wide.c_str(), &clsid);
            if (FAILED(hr))
                return Fail(
                    r, CO_E_CLASSSTRING, kExitCheckServer,
                    "use a name that opc servers -m " + MachineWords() +
                        " lists, or the server's class identifier",
                    "neither this computer nor " + MachineWords() + " knows the name " + server_);
            named = " (the name as " + MachineWords() + "'s server list gives it)";
        }
        // serverReply_ keeps the reply's bindings and interfaces for CheckBindings, which probes
        // and unmarshals from it.
        hr = Activate(clsid, {IID_IOPCServer}, &serverReply_);
        if (FAILED(hr)) {
            std::string fix = "see above";
            // The fix follows the failure: an unregistered class or disabled remote activation
            // gets the registration fix, an access failure gets the ActivateUsers fix, and
            // anything else points back to the output above.
            if (hr == REGDB_E_CLASSNOTREG || hr == RPC_E_REMOTE_DISABLED)
                fix = "on " + MachineWords() +
                      ", register the server's module with regsvr "
                      "--remote (on Windows: install the server and let the account launch "
                      "and activate it remotely)";
            else if (hr == E_ACCESSDENIED)
                fix = "name " + Account() + " in the class's ActivateUsers on " + MachineWords() +
                      " (on Windows: grant it remote launch and activation)";
            return Fail(r, hr, kExitCheckServer, fix);
        }
        return Pass(r, Utf16ToUtf8(GuidToString(clsid)) + named + " activated");
    }

    // Which of the addresses an activation gave take a TCP connection from here, in words.
    struct PortsProbe {
        bool answers = false;  // at least one did
        std::string outcome;
        std::string ports;  // the ports they name
    };
    // Probes each binding the activation gave, using the logon's connect timeout. Answering
    // bindings are listed first with their times, then silent ones with their reasons, and each
    // port is listed once. Example: two bindings on port 49200, one answering in 3 ms, give ports
    // "49200" and outcome "X answers (3 ms); Y does not: ...". With no bindings the outcome says
    // so and answers stays false.
    PortsProbe ProbeObjectPorts(const korva::dcom::DualStringArray& bindings) const {
        const auto answers = korva::dcom::ProbeBindings(bindings, security_.connectTimeout);
        std::vector<std::string> answering;
        std::vector<std::string> silent;
        std::vector<std::string> ports;
        for (const auto& a : answers) {
            if (SUCCEEDED(a.result))
                answering.push_back(a.binding + " answers (" + std::to_string(a.took.count()) +
                                    " ms)");
            else
                silent.push_back(a.binding + " does not: " + a.why);
            if (a.port &&
                std::find(ports.begin(), ports.end(), std::to_string(a.port)) == ports.end())
                ports.push_back(std::to_string(a.port));
        }
        PortsProbe probe;
        probe.answers = !answering.empty();
        probe.outcome = Join(answering, "; ");
        if (!silent.empty())
            probe.outcome += (probe.outcome.empty() ? "" : "; ") + Join(silent, "; ");
        if (answers.empty())
            probe.outcome = "the server gave no address";
        probe.ports = Join(ports, ", ");
        return probe;
    }
    // The fix for an object whose own port does not answer while the activation service does.
    std::string OpenPortFix(const std::string& ports) const {
        return "the activation worked, so its service is reachable, but the server's own port (" +
               ports + ") is not: allow it through " + MachineWords() +
               "'s firewall (on Windows: the server's program, or a fixed port range for DCOM)";
    }

    // Unlike in the server-list step, a silent server here is always a failure, since every later
    // step calls it.
    bool CheckBindings() {
        StepReport r = Begin("bindings", "TCP connection to each address the server gives");
        const PortsProbe probe = ProbeObjectPorts(serverReply_.oxidBindings);
        if (!probe.answers)
            return Fail(r, RPC_S_SERVER_UNAVAILABLE_HR, kExitCheckBindings,
                        OpenPortFix(probe.ports), probe.outcome);
        const HRESULT hr =
            Unmarshal(serverReply_, IID_IOPCServer, reinterpret_cast<void**>(opcServer_.AsOut()));
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckBindings, "see above");
        return Pass(r, probe.outcome);
    }

    bool CheckStatus() {
        StepReport r = Begin("status", "IOPCServer::GetStatus");
        ServerStatus status;
        const HRESULT hr = ReadServerStatus(opcServer_.Get(), status);
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckStatus,
                        "the server's port answered, but its call did not: see above");
        const std::string outcome =
            std::string(ServerStateName(status.state)) + ", " + Utf16ToUtf8(status.vendorInfo) +
            " " + std::to_string(status.majorVersion) + "." + std::to_string(status.minorVersion) +
            "." + std::to_string(status.buildNumber);
        // Any state other than OPC_STATUS_RUNNING is a warning, and the run goes on to the browse.
        if (status.state != OPC_STATUS_RUNNING)
            return Warn(r, S_OK, outcome,
                        "the server is not running normally: see its own "
                        "documentation or log");
        return Pass(r, outcome);
    }

    bool CheckBrowse() {
        StepReport r = Begin("browse", "browse the server's item identifiers (flat)");
        ComPtr<IOPCBrowseServerAddressSpace> browse;
        HRESULT hr = opcServer_->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.AsOut());
        // A server that cannot browse is only a warning; firstItem_ then stays empty and the read
        // is skipped.
        if (hr == E_NOINTERFACE)
            return Warn(r, hr, "the server offers no browsing", "name an item to read instead");
        if (FAILED(hr) || !browse)
            return Fail(r, FAILED(hr) ? hr : E_NOINTERFACE, kExitCheckBrowse, "see above");
        ComPtr<IEnumString> strings;
        hr = browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, strings.GetAddressOf());
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckBrowse, "see above");
        // Only an S_OK answer with an enumerator is read, and only its first identifier is taken.
        // S_FALSE leaves firstItem_ empty and gives the "lists no items" warning.
        if (hr == S_OK && strings) {
            LPOLESTR text = nullptr;
            ULONG fetched = 0;
            hr = strings->Next(1, &text, &fetched);
            if (hr == S_OK && fetched == 1 && text)
                firstItem_ = Utf16ToUtf8(text);
            CoTaskMemFree(text);
            if (FAILED(hr))
                return Fail(r, hr, kExitCheckBrowse, "see above");
        }
        if (firstItem_.empty())
            return Warn(r, S_FALSE, "the server lists no items", "");
        return Pass(r, "the first item is " + firstItem_);
    }

    bool CheckRead() {
        if (firstItem_.empty())
            return Skip("read", "no item to read");
        StepReport r = Begin("read", "read " + firstItem_ + " from the device");
        ComPtr<IOPCItemMgt> group;
        OPCHANDLE groupHandle = 0;
        // The group exists only for this one read, which asks the device rather than the cache.
        HRESULT hr =
            ServerCreateGroup(opcServer_.Get(), u"opc check", FALSE, 1000, group, groupHandle);
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckRead, "see above");
        OPCHANDLE handle = 0;
        VARTYPE canonical = VT_EMPTY;
        hr = GroupAddItem(group.Get(), Utf8ToUtf16(firstItem_), 1, VT_EMPTY, handle, canonical);
        OpcItemReading reading;
        if (SUCCEEDED(hr)) {
            hr = GroupReadItemState(group.Get(), handle, OPC_DS_DEVICE, reading);
            GroupDeleteItem(group.Get(), handle);
        }
        // The item is deleted first, then the group's proxy is released, then RemoveGroup is
        // called without force. RemoveGroup's own result is not used: hr is still that of the add
        // or the read.
        group = nullptr;
        opcServer_->RemoveGroup(groupHandle, FALSE);
        if (FAILED(hr))
            return Fail(r, hr, kExitCheckRead, "see above");
        return Pass(r, firstItem_ + " = " + ValueText(reading.value.get()) + ", quality " +
                           OpcQualityText(reading.quality));
    }

    bool CheckCallbacks() {
        StepReport r = Begin("callbacks", "hand the server a shutdown sink (" + MachineWords() +
                                              " calls this computer back)");
        ComPtr<IConnectionPointContainer> container;
        HRESULT hr = opcServer_->QueryInterface(IID_IConnectionPointContainer, container.AsOut());
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(hr) && container)
            hr = container->FindConnectionPoint(IID_IOPCShutdown, point.GetAddressOf());
        if (FAILED(hr) || !point)
            return Warn(r, FAILED(hr) ? hr : E_NOINTERFACE, "the server offers no shutdown notice",
                        "");
        // The sink is served by this process's exporter, whose port the fix and the pass message
        // name. The pass message takes a successful Advise as the server having reached that port
        // and logged on.
        const ComPtr<CheckShutdownSink> sink = MakeComObject<CheckShutdownSink>();
        DWORD cookie = 0;
        hr = point->Advise(sink.Get(), &cookie);
        const uint16_t port = korva::dcom::Exporter::Get().Port();
        if (FAILED(hr)) {
            const char* users = std::getenv("KORVA_DCOM_USERS");
            const char* open = std::getenv("KORVA_DCOM_UNAUTHENTICATED");
            const bool anyone = open && std::string(open) == "1";
            std::string fix;
            // With KORVA_DCOM_USERS unset or empty, and KORVA_DCOM_UNAUTHENTICATED not exactly
            // "1", the fix asks for a users file. Otherwise it asks to check the file given. Both
            // fixes go on to the port to open.
            if ((!users || !*users) && !anyone)
                fix = "set KORVA_DCOM_USERS to a users file (chmod 600) naming the account " +
                      MachineWords() +
                      " calls back as: the account of the entry for this computer in the "
                      "credentials file of the user dcomd runs as there; ";
            else
                fix = "check that the users file names the account of " + MachineWords() +
                      "'s credentials entry for this computer; ";
            fix += "and let " + MachineWords() + " in to TCP port " + std::to_string(port) +
                   " of this computer. Without it reads work, but the server's shutdown notice "
                   "does not reach this computer";
            return Fail(r, hr, kExitCheckCallbacks, fix);
        }
        // The sink is unadvised at once; the step only needs to show that Advise worked.
        point->Unadvise(cookie);
        return Pass(r, MachineWords() + " took the sink: it reached this computer's port " +
                           std::to_string(port) + " and logged on");
    }

    // Called once, at the end of Run, whether or not a step failed.
    void ReleaseAll() {
        opcServer_.Reset();
        list_.Reset();
    }

    std::string machine_;
    std::string server_;
    CheckReporter reporter_;

    // host_ and security_ are filled by CheckName and used by every later step.
    std::string host_;
    ProxySecurity security_;
    // ServiceOf's result and note, kept from CheckName for CheckLogon to report.
    HRESULT accountResult_ = S_OK;
    std::string accountNote_;
    // The server list as IUnknown, empty when it could not be reached.
    ComPtr<IUnknown> list_;
    korva::dcom::ActivationReply serverReply_;
    ComPtr<IOPCServer> opcServer_;
    // The first browsed item; while it is empty, CheckRead skips.
    std::string firstItem_;

    Clock::time_point stepStart_;
    // Empty unless a step failed; together with exitStatus_ it makes the verdict.
    std::string failedStep_;
    int exitStatus_ = 0;
    int warnings_ = 0;
};

}  // namespace

int RunCheck(const Options& options, OutputSink& out) {
    RegisterOpcResultNames();
    // The steps unmarshal the OPC interfaces themselves, as the connection would.
    korva::opc::RegisterOpcMarshalling();
    return ConnectionCheck(options, out).Run();
}

}  // namespace opctool
