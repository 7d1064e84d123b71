/*
 * Creates COM server objects for the OPC client: on this computer through CoCreateInstance, or on
 * a named machine through CoCreateInstanceEx. Both paths take their creation function from an
 * atomic pointer that SetActivationCalls can replace, and fall back to the runtime's own function
 * when that pointer is null. ExplainFirstCallFailure is meant for the first call on such an
 * object: it turns an unreachable-server failure into a note about the server's port.
 */
#include "opc/detail/server_activation.h"

#include <algorithm>
#include <atomic>

#include "opc/opc_access.h"
#include "opc/opc_marshal.h"
#include "platform/com/remote_results.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"

namespace opc::detail {

namespace {

using CreateInstanceFn = decltype(ActivationCalls::createInstance);
using CreateInstanceExFn = decltype(ActivationCalls::createInstanceEx);

std::atomic<CreateInstanceFn> g_createInstance{nullptr};
std::atomic<CreateInstanceExFn> g_createInstanceEx{nullptr};

HRESULT CreateLocally(REFCLSID clsid, ComPtr<IUnknown>& object) {
    CreateInstanceFn create = g_createInstance.load();
    if (!create)
        create = &CoCreateInstance;
    return create(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                  object.AsOut());
}

HRESULT CreateOnMachine(std::u16string_view machine, REFCLSID clsid, ComPtr<IUnknown>& object) {
    // The name travels NUL-terminated in a buffer of fixed size; the caller has checked that it
    // fits and holds no NUL of its own.
    char16_t name[kMaxMachineNameLength + 1] = {};
    // The caller's length check leaves at least one zero after the copied name, and that zero
    // terminates it.
    std::copy(machine.begin(), machine.end(), name);

    COSERVERINFO server{};
    server.pwszName = name;
    MULTI_QI request{&IID_IUnknown, nullptr, S_OK};
    const DWORD context = ::IsThisComputer(machine)
                              ? CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER
                              : CLSCTX_REMOTE_SERVER;

    CreateInstanceExFn createEx = g_createInstanceEx.load();
    if (!createEx)
        createEx = &CoCreateInstanceEx;
    HRESULT hr = createEx(clsid, nullptr, context, &server, 1, &request);
    // A reference handed out with a failure is still ours to release.
    object.Attach(request.pItf);
    // The call can succeed overall while the single requested interface failed; that interface's
    // own result then becomes the answer.
    if (SUCCEEDED(hr) && FAILED(request.hr))
        hr = request.hr;
    if (SUCCEEDED(hr) && !object)
        hr = E_NOINTERFACE;
    if (FAILED(hr))
        object.Reset();
    return hr;
}

}  // namespace

HRESULT CreateServerObject(std::u16string_view machine, REFCLSID clsid, ComPtr<IUnknown>& object) {
    object.Reset();
    // A server in another process is reached through proxies, which need the OPC interfaces'
    // tables before the first QueryInterface.
    korva::opc::RegisterOpcMarshalling();
    HRESULT hr = E_INVALIDARG;
    if (machine.empty())
        hr = CreateLocally(clsid, object);
    else if (machine.size() <= kMaxMachineNameLength && machine.find(u'\0') == machine.npos)
        hr = CreateOnMachine(machine, clsid, object);
    if (FAILED(hr))
        object.Reset();
    return hr;
}

void ExplainFirstCallFailure(HRESULT hr, std::u16string_view machine) {
    // A local or empty machine name leaves the note as it is.
    if (machine.empty() || ::IsThisComputer(machine))
        return;
    if (hr != RPC_S_SERVER_UNAVAILABLE_HR && hr != RPC_E_TIMEOUT)
        return;
    std::string why;
    const HRESULT noted = LastFailureNote(&why);
    // The earlier note's reason is kept only when it was recorded for this same failure or a
    // timeout, so an unrelated reason is not attached.
    if (noted != hr && noted != RPC_E_TIMEOUT)
        why.clear();
    NoteFailure(hr, "the activation service of " + Utf16ToUtf8(machine) +
                        " started the server, but the server's own port does not answer" +
                        (why.empty() ? std::string() : " (" + why + ")") +
                        ": allow the server's port through that machine's firewall (on Windows "
                        "the server's program, or the dynamic RPC ports)");
}

ActivationCalls SetActivationCalls(ActivationCalls calls) {
    ActivationCalls previous;
    // exchange swaps each pointer atomically and hands back the old one, so a test can put the
    // previous calls back afterwards.
    previous.createInstance = g_createInstance.exchange(calls.createInstance);
    previous.createInstanceEx = g_createInstanceEx.exchange(calls.createInstanceEx);
    return previous;
}

}  // namespace opc::detail
