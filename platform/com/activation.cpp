// Object creation: in-process classes from their registered modules; other machines, and local
// servers (classes this machine's activation service hosts), through the remote activation
// backend.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/com/detail/module_cache.h"
#include "platform/com/runtime.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using korva::com::detail::LoadedModule;
using korva::com::detail::LoadServerModule;

// %NAME% references of a REG_EXPAND_SZ value, from the environment; unknown names stay as
// written, as the platform leaves them.
std::string ExpandEnvironment(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        const size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value)
            out += value;
        else
            out.append(text, open, close - open + 1);
        i = close + 1;
    }
    return out;
}

// The module path registered for `clsid`; nothing when the class is not registered in process.
std::optional<std::string> InprocServerPath(REFCLSID clsid) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKeyReadOnly("\\CLSID\\" + GuidToAnsi(clsid) + "\\InprocServer32"))
        return std::nullopt;
    std::optional<RegValue> value = reg.ReadValue("");
    if (!value || value->text.empty())
        return std::nullopt;
    if (value->type == REG_SZ)
        return value->text;
    if (value->type == REG_EXPAND_SZ)
        return ExpandEnvironment(value->text);
    return std::nullopt;
}

// Whether this computer's activation service hosts `clsid` (registered for local or remote use:
// its application names a surrogate). Such a class is one process's for every program of this
// computer, so that they all see the same server.
bool HostedByService(REFCLSID clsid) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (!reg.OpenKeyReadOnly("\\CLSID\\" + GuidToAnsi(clsid)))
        return false;
    const std::string application = reg.ReadString("AppID").value_or("");
    if (application.empty() || !reg.OpenKeyReadOnly("\\AppID\\" + application))
        return false;
    return reg.ValueExists("DllSurrogate");
}

// The class object of an in-process class, asked for `riid`.
HRESULT ClassObjectInProcess(REFCLSID clsid, REFIID riid, void** object) {
    *object = nullptr;
    std::optional<std::string> path = InprocServerPath(clsid);
    if (!path)
        return RegistryProblem().empty() ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB;
    LoadedModule module = LoadServerModule(*path);
    if (FAILED(module.hr))
        return module.hr;
    // Module code is foreign: an exception must not leave through this call.
    try {
        HRESULT hr = module.getClassObject(clsid, riid, object);
        if (SUCCEEDED(hr) && !*object)
            return CO_E_ERRORINDLL;  // claimed success without a class object
        if (FAILED(hr))
            *object = nullptr;
        return hr;
    } catch (...) {
        *object = nullptr;
        return E_UNEXPECTED;
    }
}

HRESULT CreateInProcess(REFCLSID clsid, IUnknown* outer, REFIID riid, void** object) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = ClassObjectInProcess(clsid, IID_IClassFactory, factory.AsOut());
    if (FAILED(hr))
        return hr;

    // Module code is foreign: an exception must not leave through this call.
    try {
        hr = factory->CreateInstance(outer, riid, object);
        if (SUCCEEDED(hr) && !*object)
            return E_NOINTERFACE;  // claimed success without an object
        if (FAILED(hr))
            *object = nullptr;
        return hr;
    } catch (...) {
        *object = nullptr;
        return E_UNEXPECTED;
    }
}

// Said once a process: its programs no longer share the server with the other programs here.
void TellInProcessFallbackOnce(REFCLSID clsid) {
    static std::once_flag told;
    std::call_once(told, [&] {
        std::fprintf(stderr,
                     "korva: no activation service answers on this computer, so the server %s "
                     "runs inside this program and is not shared with other programs (start "
                     "dcomd to share it)\n",
                     GuidToAnsi(clsid).c_str());
    });
}

struct RemoteBackend {
    std::mutex mutex;
    std::shared_ptr<RemoteActivation> backend;
    bool chosen = false;  // set by CoSetRemoteActivation: no default is loaded then
    std::once_flag load;
};

RemoteBackend& Remote() {
    static RemoteBackend* remote = new RemoteBackend;
    return *remote;
}

// The DCOM layer, loaded from beside this library; it installs its backend when it can.
void LoadDcomLayer() {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&LoadDcomLayer), &self) || !self.dli_fname)
        return;
    std::string path = self.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "libkorvadcom.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        return;
    auto install =
        reinterpret_cast<void (*)()>(dlsym(library, "korva_dcom_install_remote_activation"));
    if (install)
        install();
    // Kept loaded: the backend's code lives there.
}

std::shared_ptr<RemoteActivation> CurrentRemote() {
    RemoteBackend& r = Remote();
    {
        std::lock_guard lock(r.mutex);
        if (r.chosen || r.backend)
            return r.backend;
    }
    std::call_once(r.load, LoadDcomLayer);
    std::lock_guard lock(r.mutex);
    return r.backend;
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!CoIsInitialized())
        return CO_E_NOTINITIALIZED;
    // A local server is a class this machine's activation service hosts. A caller that accepts
    // one gets it even where the module could be loaded here: two programs asking for the same
    // server must share its objects (and its plant), not each load a copy of their own.
    const bool local = (context & CLSCTX_LOCAL_SERVER) &&
                       (!(context & CLSCTX_INPROC_SERVER) || HostedByService(clsid));
    if (local || !(context & CLSCTX_INPROC_SERVER)) {
        if (!local)
            return REGDB_E_CLASSNOTREG;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        std::shared_ptr<RemoteActivation> backend = CurrentRemote();
        HRESULT hr =
            backend ? backend->CreateInstance(u"", clsid, riid, object) : REGDB_E_CLASSNOTREG;
        if (SUCCEEDED(hr) && !*object)
            return E_NOINTERFACE;
        // No service answers on this computer: a caller that takes an in-process server gets
        // the class's module loaded here, as it would without the registration for the service.
        if (hr == REGDB_E_CLASSNOTREG && (context & CLSCTX_INPROC_SERVER) &&
            InprocServerPath(clsid)) {
            hr = CreateInProcess(clsid, nullptr, riid, object);
            if (SUCCEEDED(hr))
                TellInProcessFallbackOnce(clsid);
        }
        return hr;
    }
    return CreateInProcess(clsid, outer, riid, object);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!CoIsInitialized())
        return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    return ClassObjectInProcess(clsid, riid, object);
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results) {
    if (count == 0 || !results)
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i)
        if (!results[i].pIID)
            return E_INVALIDARG;
    auto fail = [&](HRESULT hr) {
        for (DWORD i = 0; i < count; ++i) {
            results[i].pItf = nullptr;
            results[i].hr = hr;
        }
        return hr;
    };
    if (!CoIsInitialized())
        return fail(CO_E_NOTINITIALIZED);

    const std::u16string_view machine =
        server && server->pwszName ? std::u16string_view(server->pwszName) : std::u16string_view();
    ComPtr<IUnknown> object;
    HRESULT hr;
    if (IsThisComputer(machine)) {
        hr = CoCreateInstance(clsid, outer, context, IID_IUnknown, object.AsOut());
    } else {
        // An object of another machine cannot be part of an object of this one.
        if (outer)
            return fail(CLASS_E_NOAGGREGATION);
        std::shared_ptr<RemoteActivation> backend = CurrentRemote();
        if (!backend)
            return fail(RPC_S_SERVER_UNAVAILABLE_HR);
        hr = backend->CreateInstance(machine, clsid, IID_IUnknown, object.AsOut());
        if (SUCCEEDED(hr) && !object)
            hr = E_NOINTERFACE;
    }
    if (FAILED(hr))
        return fail(hr);

    DWORD served = 0;
    for (DWORD i = 0; i < count; ++i) {
        void* itf = nullptr;
        results[i].hr = object->QueryInterface(*results[i].pIID, &itf);
        if (SUCCEEDED(results[i].hr) && !itf)
            results[i].hr = E_NOINTERFACE;
        results[i].pItf = SUCCEEDED(results[i].hr) ? static_cast<IUnknown*>(itf) : nullptr;
        if (SUCCEEDED(results[i].hr))
            ++served;
    }
    return served == count ? S_OK : served > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

std::shared_ptr<RemoteActivation> CoSetRemoteActivation(std::shared_ptr<RemoteActivation> backend) {
    RemoteBackend& r = Remote();
    std::lock_guard lock(r.mutex);
    r.chosen = true;
    r.backend.swap(backend);
    return backend;
}

void CoInstallDefaultRemoteActivation(std::shared_ptr<RemoteActivation> backend) {
    RemoteBackend& r = Remote();
    std::lock_guard lock(r.mutex);
    if (!r.chosen && !r.backend)
        r.backend = std::move(backend);
}
