// The class object of the test programs that serve the simulation server from a process of
// their own (started by dcomd as a local server).
#pragma once

#include "servers/opcsim/opcsim.h"

namespace korva::test {

class SimulationServerFactory final : public ComObject<IClassFactory> {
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

// The factory as the class object a local server hands to the service.
inline HRESULT MakeSimulationServerFactory(IUnknown** classObject) {
    return MakeComObject<SimulationServerFactory>()->QueryInterface(
        IID_IUnknown, reinterpret_cast<void**>(classObject));
}

}  // namespace korva::test
