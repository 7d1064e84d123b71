// A local server program that lies in its replies, for the client's side of the stub checks: it
// serves the simulation server, but its stub answers IOPCSyncIO::Read (class ...0001) or
// IOPCItemMgt::AddItems (class ...0002) with one element fewer in each array than the client
// asked for, as a hostile or broken server might.
#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/dcom/interface_marshal.h"
#include "tests/dcom/simulation_server_factory.h"
#include "tools/dcomd/local_server_host.h"

namespace {

constexpr CLSID kShortRead = MakeGuid("5e1f0101-0000-0000-0000-000000000001");
constexpr CLSID kShortAddItems = MakeGuid("5e1f0101-0000-0000-0000-000000000002");

// The object's own call, then a count one smaller: the engine writes the [out] arrays by the
// count it finds after the call. (The element left behind is leaked: this process lies anyway.)
template <auto Method, size_t CountArg>
HRESULT Shortened(void* itf, void* const* args) {
    const HRESULT hr = korva::dcom::Invoke<Method>(itf, args);
    auto* count = static_cast<DWORD*>(args[CountArg]);
    if (SUCCEEDED(hr) && *count > 0)
        --*count;
    return hr;
}

void Lie(REFIID iid, size_t method, korva::dcom::StubInvoke call) {
    korva::dcom::InterfaceShape shape = *korva::dcom::FindInterface(iid);
    shape.methods.at(method).invoke = call;
    korva::dcom::RegisterInterface(std::move(shape));
}

}  // namespace

int main(int argc, char** argv) {
    return korva::dcomd::ServeClassForService(
        argc, argv, [](const CLSID& clsid, IUnknown** classObject) {
            korva::opc::RegisterOpcMarshalling();
            if (clsid == kShortRead)
                Lie(IID_IOPCSyncIO, 0, &Shortened<&IOPCSyncIO::Read, 1>);
            else if (clsid == kShortAddItems)
                Lie(IID_IOPCItemMgt, 0, &Shortened<&IOPCItemMgt::AddItems, 0>);
            else
                return CLASS_E_CLASSNOTAVAILABLE;
            return korva::test::MakeSimulationServerFactory(classObject);
        });
}
