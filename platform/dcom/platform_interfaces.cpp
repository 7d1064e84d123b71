// The platform's own interfaces as the wire declares them: IUnknown, IClassFactory,
// IEnumString, IEnumGUID, IConnectionPointContainer and IConnectionPoint. The enumerators'
// Next and the class factory's CreateInstance travel in their remote forms.
#include "platform/dcom/detail/platform_interfaces.h"
#include "platform/com/interfaces.h"
#include "platform/dcom/interface_marshal.h"

namespace korva::dcom::detail {
namespace {

// These IIDs appear only as the declared interfaces of the enumerators that EnumConnectionPoints
// and EnumConnections return.
constexpr IID IID_IEnumConnections = MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IEnumConnectionPoints = MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");

// ---- IUnknown: nothing beyond the three methods, which IRemUnknown serves ----------------

class UnknownProxy : public InterfaceProxy<IUnknown> {
    using InterfaceProxy::InterfaceProxy;
};

// ---- IClassFactory ----------------------------------------------------------------------

class ClassFactoryProxy : public InterfaceProxy<IClassFactory> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // `*object` is cleared before the other checks, so a caller sees null on every failure.
    // Aggregation is refused here, without any remote call.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;  // an object of another process cannot be aggregated
        return CallRemote<&IClassFactory::CreateInstance>(riid, object);
    }
    HRESULT LockServer(BOOL lock) override { return Call<&IClassFactory::LockServer>(lock); }
};

// RemoteCreateInstance(riid, ppv): the remote form has no outer object.
HRESULT ClassFactoryCreate(void* itf, void* const* args) {
    // The argument slots follow the order declared in RegisterPlatformInterfaces: riid, then
    // ppvObject. args[0] points to the GUID, and args[1] holds the address of the caller's void**
    // out pointer. The outer object is always passed as null.
    auto* factory = static_cast<IClassFactory*>(itf);
    return factory->CreateInstance(nullptr, *static_cast<const GUID*>(args[0]),
                                   *static_cast<void***>(args[1]));
}

// ---- Enumerators ------------------------------------------------------------------------

// Next with a null `fetched` is allowed for one element; the remote form always sends it.
template <class I, class T>
class EnumProxy : public InterfaceProxy<I> {
  public:
    using InterfaceProxy<I>::InterfaceProxy;
    // The count address is always sent. Next(1, p, nullptr) is allowed, while Next(2, p, nullptr)
    // gives E_POINTER. On a failed call `*fetched` is set to 0, whatever the reply held.
    HRESULT Next(ULONG count, T* elements, ULONG* fetched) override {
        if (!elements || (!fetched && count != 1))
            return E_POINTER;
        ULONG got = 0;
        ULONG* gotAddress = &got;
        const HRESULT hr = this->template Call<&I::Next>(count, elements, gotAddress);
        if (fetched)
            *fetched = SUCCEEDED(hr) ? got : 0;
        return hr;
    }
    HRESULT Skip(ULONG count) override { return this->template Call<&I::Skip>(count); }
    HRESULT Reset() override { return this->template Call<&I::Reset>(); }
    // The out pointer is nulled before the call, so a failed Clone leaves null behind.
    HRESULT Clone(I** copy) override {
        if (!copy)
            return E_POINTER;
        *copy = nullptr;
        return this->template Call<&I::Clone>(copy);
    }
};

// A method's position in this list is its index, and ProxyManager::Invoke sends index i as opnum 3
// + i. The order Next, Skip, Reset, Clone must therefore match the interface. Clone declares its
// result with the enumerator's own IID, so the copy gets the same proxy shape.
template <class I, class T, Kind Element>
InterfaceShape EnumShape(REFIID iid, const char* name) {
    return {
        iid,
        name,
        {
            Declare<&I::Next>("Next", In<Kind::Int32>("celt"), OutFetched<Element>("rgelt", 0, 2),
                              Out<Kind::Int32>("pceltFetched")),
            Declare<&I::Skip>("Skip", In<Kind::Int32>("celt")),
            Declare<&I::Reset>("Reset"),
            Declare<&I::Clone>("Clone", OutItfOf("ppenum", iid)),
        },
        &MakeProxy<EnumProxy<I, T>>};
}

// ---- Connection points ------------------------------------------------------------------

class ConnectionPointContainerProxy : public InterfaceProxy<IConnectionPointContainer> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // Each getter here nulls its out pointer before calling, so a failure never leaves a stale
    // interface behind.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        if (!points)
            return E_POINTER;
        *points = nullptr;
        return Call<&IConnectionPointContainer::EnumConnectionPoints>(points);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        return Call<&IConnectionPointContainer::FindConnectionPoint>(riid, point);
    }
};

class ConnectionPointProxy : public InterfaceProxy<IConnectionPoint> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // This getter writes a GUID rather than an interface pointer, so only the null check comes
    // before the call.
    HRESULT GetConnectionInterface(IID* iid) override {
        return iid ? Call<&IConnectionPoint::GetConnectionInterface>(iid) : E_POINTER;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (!container)
            return E_POINTER;
        *container = nullptr;
        return Call<&IConnectionPoint::GetConnectionPointContainer>(container);
    }
    // Only the cookie address is checked. A null sink is passed through to the call as it is.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        return cookie ? Call<&IConnectionPoint::Advise>(sink, cookie) : E_POINTER;
    }
    HRESULT Unadvise(DWORD cookie) override { return Call<&IConnectionPoint::Unadvise>(cookie); }
    HRESULT EnumConnections(IEnumConnections** connections) override {
        if (!connections)
            return E_POINTER;
        *connections = nullptr;
        return Call<&IConnectionPoint::EnumConnections>(connections);
    }
};

}  // namespace

// A shape must be registered before a proxy for its IID can be built. FindInterface returns null
// for an unregistered IID, and QueryInterface then answers E_NOINTERFACE.
void RegisterPlatformInterfaces() {
    // The method list is empty because AddRef, Release and QueryInterface are answered by
    // ProxyManager itself and never reach Invoke. ProxyManager's constructor depends on this shape
    // being present.
    RegisterInterface({IID_IUnknown, "IUnknown", {}, &MakeProxy<UnknownProxy>});
    // DeclareRemote pairs the method with ClassFactoryCreate, so only riid and ppvObject travel.
    // LockServer is then method index 1, opnum 4.
    RegisterInterface(
        {IID_IClassFactory,
         "IClassFactory",
         {
             DeclareRemote<&IClassFactory::CreateInstance>("CreateInstance", &ClassFactoryCreate,
                                                           In<Kind::Guid>("riid"),
                                                           OutItf("ppvObject", 0)),
             Declare<&IClassFactory::LockServer>("LockServer", In<Kind::Int32>("fLock")),
         },
         &MakeProxy<ClassFactoryProxy>});
    // The element kind sets how each fetched element travels: wide strings for IEnumString, GUIDs
    // for IEnumGUID.
    RegisterInterface(
        EnumShape<IEnumString, LPOLESTR, Kind::WString>(IID_IEnumString, "IEnumString"));
    RegisterInterface(EnumShape<IEnumGUID, GUID, Kind::Guid>(IID_IEnumGUID, "IEnumGUID"));
    using Container = IConnectionPointContainer;
    RegisterInterface(
        {IID_IConnectionPointContainer,
         "IConnectionPointContainer",
         {
             Declare<&Container::EnumConnectionPoints>(
                 "EnumConnectionPoints", OutItfOf("ppEnum", IID_IEnumConnectionPoints)),
             Declare<&Container::FindConnectionPoint>("FindConnectionPoint", In<Kind::Guid>("riid"),
                                                      OutItfOf("ppCP", IID_IConnectionPoint)),
         },
         &MakeProxy<ConnectionPointContainerProxy>});
    // The declaration order GetConnectionInterface, GetConnectionPointContainer, Advise, Unadvise,
    // EnumConnections gives opnums 3 to 7.
    RegisterInterface(
        {IID_IConnectionPoint,
         "IConnectionPoint",
         {
             Declare<&IConnectionPoint::GetConnectionInterface>("GetConnectionInterface",
                                                                Out<Kind::Guid>("pIID")),
             Declare<&IConnectionPoint::GetConnectionPointContainer>(
                 "GetConnectionPointContainer", OutItfOf("ppCPC", IID_IConnectionPointContainer)),
             Declare<&IConnectionPoint::Advise>("Advise", In<Kind::Interface>("pUnkSink"),
                                                Out<Kind::Int32>("pdwCookie")),
             Declare<&IConnectionPoint::Unadvise>("Unadvise", In<Kind::Int32>("dwCookie")),
             Declare<&IConnectionPoint::EnumConnections>("EnumConnections",
                                                         OutItfOf("ppEnum", IID_IEnumConnections)),
         },
         &MakeProxy<ConnectionPointProxy>});
}

}  // namespace korva::dcom::detail
