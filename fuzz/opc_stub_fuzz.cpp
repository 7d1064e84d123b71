// The proxy/stub engine on every declared table, both directions, as a lying peer drives it:
// requests are served by a real simulation server object (server, group and browse
// interfaces), so what the engine lets through reaches the object exactly as a remote
// client's call would; requests of the other tables and every reply are read as the proxy and
// dcomdump read them. No count, length or offset may make it read past the stub, allocate
// beyond what the stub could describe, crash, or leak.
//
// Input: octet 0 chooses the table, 1 the method, 2 the direction (bit 0: reply) and byte order
// (bit 1: big-endian), 3..4 the length of the request that sizes a reply; then the request, then
// the reply. Stubs start after the ORPCTHIS/ORPCTHAT, as the engine sees them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "opc/opc_server_list.h"
#include "platform/com/interfaces.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/rpc/ndr.h"
#include "servers/opcsim/opcsim.h"

using namespace korva;

namespace {

constexpr IID kTables[] = {
    IID_IOPCServer,       IID_IOPCCommon,
    IID_IOPCItemMgt,      IID_IOPCGroupStateMgt,
    IID_IOPCSyncIO,       IID_IOPCBrowseServerAddressSpace,
    IID_IOPCShutdown,     IID_IOPCServerList,
    IID_IOPCServerList2,  IID_IOPCDataCallback,
    IID_IClassFactory,    IID_IEnumString,
    IID_IEnumGUID,        IID_IConnectionPointContainer,
    IID_IConnectionPoint,
};

// Interface pointers neither leave nor enter: a call that hands one out or takes one in gets
// the marshaller's failure, as when the exporter cannot reach its client.
class NoObjects final : public dcom::InterfaceMarshaller {
  public:
    HRESULT Marshal(IUnknown*, REFIID, std::vector<uint8_t>*) override { return E_NOTIMPL; }
    HRESULT Unmarshal(std::span<const uint8_t>, REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
};

// One server and one of its groups; made again now and then, so that the groups and items the
// inputs add do not pile up.
struct Target {
    ComPtr<IOPCServer> server;
    ComPtr<IUnknown> group;

    static Target& Get() {
        static Target target;
        static unsigned uses = 0;
        if (uses++ % 256 == 0)
            target = Make();
        return target;
    }
    static Target Make() {
        Target t;
        if (FAILED(opcsim::CreateServer(opcsim::ServerKind::Hierarchical, nullptr, IID_IOPCServer,
                                        reinterpret_cast<void**>(t.server.GetAddressOf()))))
            std::abort();
        OPCHANDLE handle = 0;
        DWORD rate = 0;
        if (FAILED(t.server->AddGroup(u"fuzz", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &rate,
                                      IID_IUnknown,
                                      reinterpret_cast<IUnknown**>(t.group.GetAddressOf()))))
            std::abort();
        return t;
    }
    // The object serving `iid`, or null for the tables no simulation object serves.
    ComPtr<IUnknown> Serving(REFIID iid) const {
        ComPtr<IUnknown> itf;
        const bool ofGroup =
            iid == IID_IOPCItemMgt || iid == IID_IOPCGroupStateMgt || iid == IID_IOPCSyncIO;
        const bool ofServer = iid == IID_IOPCServer || iid == IID_IOPCCommon ||
                              iid == IID_IOPCBrowseServerAddressSpace;
        if (ofGroup)
            group->QueryInterface(iid, reinterpret_cast<void**>(itf.GetAddressOf()));
        else if (ofServer)
            server->QueryInterface(iid, reinterpret_cast<void**>(itf.GetAddressOf()));
        return itf;
    }
};

void Visit(void*, size_t, const void*, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (opc::RegisterOpcMarshalling(), true);
    (void)registered;
    if (size < 5)
        return 0;
    const dcom::InterfaceShape* shape = dcom::FindInterface(kTables[data[0] % std::size(kTables)]);
    if (!shape || shape->methods.empty())
        return 0;
    const dcom::MethodShape& method = shape->methods[data[1] % shape->methods.size()];
    const bool reply = data[2] & 1;
    const bool little = !(data[2] & 2);
    const size_t requestLength = std::min<size_t>(data[3] | data[4] << 8, size - 5);
    const std::span<const uint8_t> request(data + 5, requestLength);
    const std::span<const uint8_t> answer(data + 5 + requestLength, size - 5 - requestLength);

    NoObjects marshaller;
    size_t failed = 0;
    HRESULT result = S_OK;
    rpc::NdrReader in(request, little);
    if (reply) {
        rpc::NdrReader out(answer, little);
        dcom::ReadStub(method, marshaller, &in, &out, &Visit, nullptr, &failed, &result);
        return 0;
    }
    const ComPtr<IUnknown> object = Target::Get().Serving(shape->iid);
    if (!object) {
        dcom::ReadStub(method, marshaller, &in, nullptr, &Visit, nullptr, &failed, &result);
        return 0;
    }
    rpc::NdrWriter written;
    dcom::ServeCall(method, object.Get(), marshaller, in, written);
    return 0;
}
