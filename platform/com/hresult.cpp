/*
 * Turns result codes into names and texts through one registry, seeded with the platform's codes,
 * to which other modules add theirs; it also keeps a per-thread note of why the last failure
 * happened. Lookups scan the registry under its lock, and unknown codes fall back to their
 * hexadecimal value. NoteFailure stores a reason that FailureNote and DescribeFailure attach only
 * to the same failing code, so a caller notes a failure before returning it and describes it on
 * the same thread.
 */
#include "platform/com/hresult.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/com/remote_results.h"

namespace {

// Codes that the RPC, DCOM and activation layers declare in their own headers, which this
// library sits below.
constexpr HRESULT RPC_E_VERSION_MISMATCH = MakeHResult(0x80010110);
// Kept private to this file, these serve only as keys of the table below, so its names also cover
// codes this header does not declare.
constexpr HRESULT RPC_E_INVALID_OXID = MakeHResult(0x80010112);
constexpr HRESULT RPC_E_INVALID_IPID = MakeHResult(0x80010113);
constexpr HRESULT RPC_E_INVALID_OBJECT = MakeHResult(0x80010114);
constexpr HRESULT RPC_E_INVALID_OBJREF = MakeHResult(0x8001011D);
constexpr HRESULT CO_E_NOT_SUPPORTED = MakeHResult(0x80004021);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);
constexpr HRESULT SEC_E_INTERNAL_ERROR = MakeHResult(0x80090304);
constexpr HRESULT SEC_E_SECPKG_NOT_FOUND = MakeHResult(0x80090305);
constexpr HRESULT SEC_E_INVALID_TOKEN = MakeHResult(0x80090308);
constexpr HRESULT SEC_E_NO_CREDENTIALS = MakeHResult(0x8009030E);
constexpr HRESULT SEC_E_OUT_OF_SEQUENCE = MakeHResult(0x80090310);

// Seeds the registry; since Find returns the first entry with a matching code and
// RegisterHResultNames skips codes already present, these names and texts win over any a module
// registers later.
constexpr HResultInfo kPlatformCodes[] = {
    {S_OK, "S_OK", "The operation completed successfully"},
    {S_FALSE, "S_FALSE", "The operation completed, with fewer results than asked for"},
    {CO_S_NOTALLINTERFACES, "CO_S_NOTALLINTERFACES",
     "Not all the requested interfaces were available"},
    {E_NOTIMPL, "E_NOTIMPL", "Not implemented"},
    {E_NOINTERFACE, "E_NOINTERFACE", "No such interface supported"},
    {E_POINTER, "E_POINTER", "Invalid pointer"},
    {E_FAIL, "E_FAIL", "Unspecified error"},
    {E_UNEXPECTED, "E_UNEXPECTED", "Catastrophic failure"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "Not enough memory"},
    {E_INVALIDARG, "E_INVALIDARG", "One or more arguments are invalid"},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "Access denied"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION", "Class does not support aggregation"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE",
     "The module does not offer this class"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG",
     "Class not registered: register its module with regsvr on the machine that serves it "
     "(--remote for other machines, --local for other programs of that computer)"},
    {REGDB_E_READREGDB, "REGDB_E_READREGDB", "Could not read the registry"},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED", "COM has not been initialised on this thread"},
    {CO_E_CLASSSTRING, "CO_E_CLASSSTRING", "Invalid class string"},
    {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND", "The server module could not be loaded"},
    {CO_E_ERRORINDLL, "CO_E_ERRORINDLL", "The server module lacks DllGetClassObject"},
    {RPC_E_TOO_LATE, "RPC_E_TOO_LATE",
     "Security must be initialised before any interfaces are used"},
    {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE", "Cannot change the thread's apartment model"},
    {RPC_S_SERVER_UNAVAILABLE_HR, "RPC_S_SERVER_UNAVAILABLE",
     "The RPC server is unavailable: the machine is off or cannot be reached, runs no "
     "activation service (dcomd, or DCOM on Windows), or a firewall blocks TCP 135 or the "
     "server's own port"},
    {RPC_S_CALL_FAILED_HR, "RPC_S_CALL_FAILED", "The remote procedure call failed"},
    {RPC_S_CALL_FAILED_DNE_HR, "RPC_S_CALL_FAILED_DNE",
     "The remote procedure call failed and did not execute"},
    {RPC_S_PROTOCOL_ERROR_HR, "RPC_S_PROTOCOL_ERROR", "A remote procedure call protocol error"},
    {RPC_S_UNSUPPORTED_TRANS_SYN_HR, "RPC_S_UNSUPPORTED_TRANS_SYN",
     "The transfer syntax is not supported by the RPC server"},
    {RPC_S_UNKNOWN_IF_HR, "RPC_S_UNKNOWN_IF", "The interface is unknown"},
    {RPC_S_SERVER_TOO_BUSY_HR, "RPC_S_SERVER_TOO_BUSY", "The RPC server is too busy"},
    {RPC_S_PROCNUM_OUT_OF_RANGE_HR, "RPC_S_PROCNUM_OUT_OF_RANGE",
     "The procedure number is out of range"},
    {RPC_S_UNKNOWN_AUTHN_SERVICE_HR, "RPC_S_UNKNOWN_AUTHN_SERVICE",
     "The authentication service is unknown"},
    {RPC_X_BAD_STUB_DATA_HR, "RPC_X_BAD_STUB_DATA", "The stub received bad data"},
    {RPC_S_INVALID_BINDING_HR, "RPC_S_INVALID_BINDING", "The binding handle is invalid"},
    {RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED",
     "The object invoked has disconnected from its clients"},
    {RPC_E_TIMEOUT, "RPC_E_TIMEOUT",
     "The remote call's deadline passed: the machine or the link went away, or a firewall "
     "drops the traffic (KORVA_DCOM_CALL_TIMEOUT_MS sets the deadline)"},
    {RPC_S_OUT_OF_RESOURCES_HR, "RPC_S_OUT_OF_RESOURCES",
     "The RPC runtime is out of resources (connections, threads or memory)"},
    {EPT_S_NOT_REGISTERED_HR, "EPT_S_NOT_REGISTERED",
     "The endpoint mapper has no endpoint for the interface"},
    {RPC_S_CALL_CANCELLED_HR, "RPC_S_CALL_CANCELLED", "The remote procedure call was cancelled"},
    {RPC_S_SEC_PKG_ERROR_HR, "RPC_S_SEC_PKG_ERROR",
     "The security package failed: the logon could not be completed"},
    {OR_INVALID_OXID_HR, "OR_INVALID_OXID",
     "The object exporter is unknown to the machine: the server process ended"},
    {OR_INVALID_OID_HR, "OR_INVALID_OID", "The object is unknown to its exporter"},
    {OR_INVALID_SET_HR, "OR_INVALID_SET", "The ping set is unknown to the object exporter"},
    {WSAHOST_NOT_FOUND_HR, "WSAHOST_NOT_FOUND",
     "The machine name does not resolve to an address: check its spelling, give its address "
     "instead, or add it to /etc/hosts or DNS"},
    {RPC_E_CALL_REJECTED, "RPC_E_CALL_REJECTED", "The server rejected the call"},
    {RPC_E_CALL_CANCELED, "RPC_E_CALL_CANCELED", "The call was cancelled"},
    {RPC_E_SERVER_DIED, "RPC_E_SERVER_DIED", "The server process ended during the call"},
    {RPC_E_SERVER_DIED_DNE, "RPC_E_SERVER_DIED_DNE",
     "The server process ended before the call ran"},
    {RPC_E_SERVERFAULT, "RPC_E_SERVERFAULT", "The server failed while it served the call"},
    {RPC_E_VERSION_MISMATCH, "RPC_E_VERSION_MISMATCH",
     "The two sides speak COM versions that do not fit together"},
    {RPC_E_INVALID_OXID, "RPC_E_INVALID_OXID",
     "The object exporter is unknown: the server process ended or was started again"},
    {RPC_E_INVALID_IPID, "RPC_E_INVALID_IPID",
     "The interface pointer is unknown to its exporter: the object was released or reclaimed"},
    {RPC_E_INVALID_OBJECT, "RPC_E_INVALID_OBJECT", "The object is unknown to its exporter"},
    {RPC_E_ACCESS_DENIED, "RPC_E_ACCESS_DENIED", "The server refused the call"},
    {RPC_E_REMOTE_DISABLED, "RPC_E_REMOTE_DISABLED",
     "The class may be activated from its own computer only: on the server machine, register "
     "it with regsvr --remote"},
    {RPC_E_INVALID_OBJREF, "RPC_E_INVALID_OBJREF",
     "The object reference is malformed or names nothing usable"},
    {CO_E_BAD_SERVER_NAME, "CO_E_BAD_SERVER_NAME", "The machine name is not valid"},
    {CO_E_LAUNCH_PERMSSION_DENIED, "CO_E_LAUNCH_PERMSSION_DENIED",
     "The account may not start the server: grant it launch and activation permission"},
    {CO_E_SERVER_START_TIMEOUT, "CO_E_SERVER_START_TIMEOUT",
     "The server process did not start in time"},
    {CO_E_NOT_SUPPORTED, "CO_E_NOT_SUPPORTED", "The object reference is of a kind not supported"},
    {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE",
     "The server process could not be started or did not answer: see the activation "
     "service's log on the server machine"},
    {E_ABORT, "E_ABORT", "The operation was aborted"},
    {SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR", "The security layer failed internally"},
    {SEC_E_SECPKG_NOT_FOUND, "SEC_E_SECPKG_NOT_FOUND",
     "The authentication package is not supported"},
    {SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN", "The authentication message is malformed"},
    {SEC_E_LOGON_DENIED, "SEC_E_LOGON_DENIED",
     "The machine refused the logon: check the password of the machine's entry in the "
     "credentials file, and that the account may log on there"},
    {SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS",
     "No account for the machine: add a line machine:domain:user:password to the credentials "
     "file (~/.config/korva/credentials, or $KORVA_CREDENTIALS), readable by you alone "
     "(chmod 600)"},
    {SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED", "A signed message was altered on the way"},
    {SEC_E_OUT_OF_SEQUENCE, "SEC_E_OUT_OF_SEQUENCE",
     "An authentication message came out of sequence"},
    {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION", "No such connection"},
    {CONNECT_E_ADVISELIMIT, "CONNECT_E_ADVISELIMIT",
     "The connection point has no room for another sink"},
    {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT",
     "The sink does not offer the point's interface"},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH", "Type mismatch"},
    {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE", "Bad variable type"},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW", "Out of present range"},
};

// The last failure noted on a thread: its code and the reason given; code S_OK with an empty
// reason means nothing is noted.
struct Note {
    HRESULT code = S_OK;
    std::string why;
};
// One per thread, so a reason noted on one thread is never seen by another, and each NoteFailure
// replaces the previous note.
thread_local Note note;

// The mutex guards codes, which RegisterHResultNames may grow while other threads look names up.
struct Registry {
    std::mutex mutex;
    std::vector<HResultInfo> codes{std::begin(kPlatformCodes), std::end(kPlatformCodes)};
};

// A function-local static, built on first use, so the table exists however early a module
// registers its names.
Registry& Codes() {
    static Registry registry;
    return registry;
}

// Linear scan under the registry lock for the first entry whose code equals hr; null when the code
// is unknown.
const HResultInfo* Find(HRESULT hr) {
    Registry& r = Codes();
    std::lock_guard lock(r.mutex);
    for (const HResultInfo& info : r.codes)
        if (info.code == hr)
            return &info;
    return nullptr;
}

std::string Hex(HRESULT hr) {
    char buffer[16];
    // Cast to unsigned so a failure prints its bit pattern: E_FAIL gives "0x80004005", S_FALSE
    // "0x00000001"; the 11 characters with the terminator fit the buffer.
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
    return buffer;
}

}  // namespace

// Adds each entry of table whose code is not yet known; an entry for a known code, including one
// repeated within the same table, is ignored, so the first name given for a code stays. The
// entries are copied but their name and text pointers are kept as they are, so those strings must
// stay valid while names can be looked up.
void RegisterHResultNames(const HResultInfo* table, size_t count) {
    Registry& r = Codes();
    std::lock_guard lock(r.mutex);
    for (size_t i = 0; i < count; ++i) {
        bool known = false;
        for (const HResultInfo& info : r.codes)
            known = known || info.code == table[i].code;
        if (!known)
            r.codes.push_back(table[i]);
    }
}

// An unregistered code is named by its hexadecimal form, as Hex gives it.
std::string HResultName(HRESULT hr) {
    const HResultInfo* info = Find(hr);
    return info ? info->name : Hex(hr);
}

std::string HResultText(HRESULT hr) {
    const HResultInfo* info = Find(hr);
    // For an unregistered code only the sign decides: 0x80041234 is negative, so "Unknown error";
    // 0x00041234 gives "Unknown success code".
    return info ? info->text : (FAILED(hr) ? "Unknown error" : "Unknown success code");
}

// Known: "E_FAIL (0x80004005): Unspecified error". For an unknown code the name would repeat the
// hexadecimal value, so it is given once: "0x80041234: Unknown error".
std::string DescribeHResult(HRESULT hr) {
    const HResultInfo* info = Find(hr);
    if (!info)
        return Hex(hr) + ": " + HResultText(hr);
    return std::string(info->name) + " (" + Hex(hr) + "): " + info->text;
}

// Replaces the calling thread's note; a success code may be stored, but FailureNote never returns
// a reason for it.
void NoteFailure(HRESULT hr, std::string why) {
    note = {hr, std::move(why)};
}

std::string FailureNote(HRESULT hr) {
    // The reason is returned only for the very code noted, and only if that code is a failure, so
    // a stale note from an earlier, different failure is not attached to this one; otherwise the
    // answer is empty.
    return note.code == hr && FAILED(hr) ? note.why : std::string();
}

// Reads the thread's note whatever its code; why must not be null. Answers S_OK with an empty
// reason when nothing was noted or the note was cleared.
HRESULT LastFailureNote(std::string* why) {
    *why = note.why;
    return note.code;
}

// Resets to the default note, code S_OK and no reason, so FailureNote answers empty for every code
// afterwards.
void ClearFailureNote() {
    note = {};
}

// With a note "disk full" for E_FAIL: "E_FAIL (0x80004005): Unspecified error. Disk full"; with no
// matching note the text is DescribeHResult's alone.
std::string DescribeFailure(HRESULT hr) {
    std::string text = DescribeHResult(hr);
    std::string why = FailureNote(hr);
    // An empty reason adds nothing, not even the separator.
    if (!why.empty()) {
        // The note is a sentence of its own after the code's text.
        if (why.front() >= 'a' && why.front() <= 'z')
            why.front() = static_cast<char>(why.front() - 'a' + 'A');
        text += ". " + why;
    }
    return text;
}
