// The module's exports: the class factories of both server classes and their registration.
#include <cstdio>
#include <mutex>
#include <set>

#include "opc/opc_da.h"
#include "servers/common/registration.h"
#include "servers/opcsim/object_count.h"
#include "servers/opcsim/opcsim.h"

namespace opcsim {
namespace {

// A class factory tied to one server kind, which makes a new server object on each CreateInstance.
class ServerFactory final : public ComObject<IClassFactory> {
  public:
    explicit ServerFactory(ServerKind kind) : kind_(kind) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        // The out pointer is cleared before aggregation is refused, so a caller never sees a stale
        // value.
        if (object)
            *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        std::string error;
        // The null clock puts the server on the process's shared plant of this kind; `error` is
        // filled when the address-space file fails.
        const HRESULT hr = CreateServer(kind_, nullptr, riid, object, &error);
        if (!error.empty())
            Complain(error);
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        // DllCanUnloadNow answers S_FALSE while this count is not zero.
        ServerLockCount().fetch_add(lock ? 1 : -1);
        return S_OK;
    }

  private:
    // A client that cannot create the server only sees the result code; the reason goes to the
    // standard error stream, once per distinct reason.
    static void Complain(const std::string& error) {
        // Static, so the record of reasons already printed is shared by both factories and by
        // every thread that calls them.
        static std::mutex mutex;
        static std::set<std::string> told;
        std::lock_guard lock(mutex);
        // insert(...).second is true only the first time a reason is seen, so a client that
        // retries against a bad file prints one line, not one per attempt.
        if (told.insert(error).second)
            std::fprintf(stderr, "opcsim: %s\n", error.c_str());
    }

    ServerKind kind_;
    LiveObject live_;
};

// `flat` chooses the flat class's identifiers; both classes claim the DA 2.0 and 1.0 categories.
korva::servers::ServerClassInfo ClassInfo(bool flat, const std::string& modulePath) {
    korva::servers::ServerClassInfo info;
    info.clsid = flat ? CLSID_OPCSimFlatServer : CLSID_OPCSimServer;
    info.progId = flat ? kFlatServerProgId : kServerProgId;
    info.versionIndependentProgId = flat ? kFlatServerViProgId : kServerViProgId;
    info.userType = flat ? kFlatServerUserType : kServerUserType;
    info.opcVendor = kVendor;
    info.modulePath = modulePath;
    info.implementedCategories = {CATID_OPCDAServer20, CATID_OPCDAServer10};
    return info;
}

std::string ThisModulePath();

}  // namespace
}  // namespace opcsim

#define OPCSIM_EXPORT extern "C" __attribute__((visibility("default")))

OPCSIM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    using namespace opcsim;
    if (!object)
        return E_POINTER;
    *object = nullptr;
    ServerKind kind;
    if (clsid == CLSID_OPCSimServer)
        kind = ServerKind::Hierarchical;
    else if (clsid == CLSID_OPCSimFlatServer)
        kind = ServerKind::Flat;
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    // Each call makes a new factory; an interface the factory lacks fails in QueryInterface.
    return MakeComObject<ServerFactory>(kind)->QueryInterface(riid, object);
}

OPCSIM_EXPORT HRESULT DllCanUnloadNow() {
    using namespace opcsim;
    // S_OK only when no counted object lives and no LockServer lock is held.
    return LiveObjectCount().load() == 0 && ServerLockCount().load() == 0 ? S_OK : S_FALSE;
}

OPCSIM_EXPORT HRESULT DllRegisterServer() {
    using namespace opcsim;
    const std::string path = ThisModulePath();
    // An unknown path gives E_FAIL before anything is registered.
    if (path.empty())
        return E_FAIL;
    // Both classes or neither.
    return korva::servers::RegisterServerClasses({ClassInfo(false, path), ClassInfo(true, path)});
}

OPCSIM_EXPORT HRESULT DllUnregisterServer() {
    using namespace opcsim;
    const std::string path = ThisModulePath();
    // The classes are removed in reverse order of registration; the path only fills the records.
    return korva::servers::UnregisterServerClasses({ClassInfo(true, path), ClassInfo(false, path)});
}

namespace opcsim {
namespace {
// The module registers where it is, so that a build tree or an installation both work.
std::string ThisModulePath() {
    // An exported function's address lies inside this module, so its path is the module's own
    // file.
    return korva::servers::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
}
}  // namespace
}  // namespace opcsim
