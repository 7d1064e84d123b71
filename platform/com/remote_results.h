// Result codes of calls to other processes and machines that the RPC, DCOM and NTLM layers
// return besides those of hresult.h and their own headers, and the per-thread failure note that
// says why the last failure happened. DescribeHResult names every one of them.
#pragma once

#include <string>

#include "platform/api.h"
#include "platform/com/hresult.h"

// Win32 errors of the RPC runtime, object exporters and sockets, as HRESULTs.
constexpr HRESULT RPC_S_OUT_OF_RESOURCES_HR = MakeHResult(0x800706B9);
constexpr HRESULT EPT_S_NOT_REGISTERED_HR = MakeHResult(0x800706D9);
constexpr HRESULT RPC_S_CALL_CANCELLED_HR = MakeHResult(0x8007071A);
constexpr HRESULT RPC_S_SEC_PKG_ERROR_HR = MakeHResult(0x80070721);
constexpr HRESULT OR_INVALID_OXID_HR = MakeHResult(0x80070776);
constexpr HRESULT OR_INVALID_OID_HR = MakeHResult(0x80070777);
constexpr HRESULT OR_INVALID_SET_HR = MakeHResult(0x80070778);
// The machine's name does not resolve to an address.
constexpr HRESULT WSAHOST_NOT_FOUND_HR = MakeHResult(0x80072AF9);
// DCOM (ORPC) codes: calls, object references and exporters.
constexpr HRESULT RPC_E_CALL_REJECTED = MakeHResult(0x80010001);
constexpr HRESULT RPC_E_CALL_CANCELED = MakeHResult(0x80010002);
constexpr HRESULT RPC_E_SERVER_DIED = MakeHResult(0x80010007);
constexpr HRESULT RPC_E_SERVER_DIED_DNE = MakeHResult(0x80010012);
constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105);
constexpr HRESULT RPC_E_ACCESS_DENIED = MakeHResult(0x8001011B);
// The class may be activated from this computer only (registered `regsvr --local`).
constexpr HRESULT RPC_E_REMOTE_DISABLED = MakeHResult(0x8001011C);
constexpr HRESULT CO_E_BAD_SERVER_NAME = MakeHResult(0x80004014);
constexpr HRESULT CO_E_LAUNCH_PERMSSION_DENIED = MakeHResult(0x8000401B);
constexpr HRESULT CO_E_SERVER_START_TIMEOUT = MakeHResult(0x8000401E);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
// The security layer (NTLM).
// The machine refused the credentials file's account (wrong password, unknown user).
constexpr HRESULT SEC_E_LOGON_DENIED = MakeHResult(0x8009030C);
constexpr HRESULT SEC_E_MESSAGE_ALTERED = MakeHResult(0x8009030F);

// Why the last failure of this thread happened, in words that name what to fix: the layer that
// knows the circumstances (which file, account, address, port or deadline) notes them where it
// returns the code, and whoever reports the code asks for the note ("plant-a (10.77.0.1) port
// 135 did not answer within 5 s: ..."). As with Windows's per-thread error object, a note
// belongs to the thread and is replaced by the next one.
KORVA_API void NoteFailure(HRESULT hr, std::string why);
// The note of the last failure of this thread when that failure was `hr`; empty otherwise.
KORVA_API std::string FailureNote(HRESULT hr);
// The last note of this thread and its code, for carrying it to another thread (S_OK: none).
KORVA_API HRESULT LastFailureNote(std::string* why);
KORVA_API void ClearFailureNote();
// DescribeHResult(hr), followed by this thread's note of it when there is one.
KORVA_API std::string DescribeFailure(HRESULT hr);
