// A program registered with LocalServer32 for the activation service's tests: it serves the
// simulation server's class from its own process, through its own object exporter, as a local
// server program does (started by dcomd with -Embedding).
#include "servers/opcsim/opcsim.h"
#include "tools/dcomd/local_server_host.h"

namespace {

class Factory final : public ComObject<IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object)
            *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return opcsim::CreateServer(opcsim::ServerKind::Hierarchical, nullptr, riid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

int main(int argc, char** argv) {
    return korva::dcomd::ServeClassForService(argc, argv, [](const CLSID&, IUnknown** classObject) {
        return MakeComObject<Factory>()->QueryInterface(IID_IUnknown,
                                                        reinterpret_cast<void**>(classObject));
    });
}
