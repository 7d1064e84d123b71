// The object layer's entry points while it is being built: every one answers E_NOTIMPL.
#include "platform/dcom/exporter.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/dcom/proxy.h"

namespace korva::dcom {

// Both overloads null `*object` when it is given, so a caller never keeps a stale pointer, and
// then fail.
HRESULT UnmarshalInterface(const ObjRef&, const std::optional<OxidBindings>&, const ProxySecurity&,
                           REFIID, void** object) {
    if (object)
        *object = nullptr;
    return E_NOTIMPL;
}

HRESULT UnmarshalInterface(std::span<const uint8_t>, const std::optional<OxidBindings>&,
                           const ProxySecurity&, REFIID, void** object) {
    if (object)
        *object = nullptr;
    return E_NOTIMPL;
}

// The output bindings are left untouched.
HRESULT ResolveOxid(const DualStringArray&, Oxid, const ProxySecurity&, OxidBindings*) {
    return E_NOTIMPL;
}

size_t ProxyCount() {
    // Zero, since no unmarshal can succeed here to make a proxy.
    return 0;
}

HRESULT Exporter::Start(const ExporterOptions&) {
    // No exporter starts, so nothing is served.
    return E_NOTIMPL;
}

}  // namespace korva::dcom
