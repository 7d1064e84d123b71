// The platform's own interfaces as the wire declares them: IUnknown, IClassFactory,
// IEnumString, IEnumGUID, IConnectionPointContainer and IConnectionPoint. The enumerators'
// Next and the class factory's CreateInstance travel in their remote forms.
#include "platform/dcom/detail/platform_interfaces.h"
#include "platform/com/interfaces.h"
#include "platform/dcom/interface_marshal.h"

namespace korva::dcom::detail {
namespace {

constexpr IID IID_IEnumConnections = MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
constexpr IID IID_IEnumConnectionPoints = MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");

ParamShape In(Kind k) {
    return {.dir = Dir::In, .kind = k};
}
ParamShape Out(Kind k) {
    return {.dir = Dir::Out, .kind = k};
}
ParamShape OutItf(REFIID iid) {
    return {.dir = Dir::Out, .kind = Kind::Interface, .iid = iid};
}
// [out, size_is(count), length_is(*fetched)] T* elements
ParamShape OutFetched(Kind k, int count, int fetched) {
    return {.dir = Dir::Out,
            .kind = k,
            .layout = Layout::Array,
            .sizeParam = count,
            .lengthParam = fetched};
}

// ---- IUnknown: nothing beyond the three methods, which IRemUnknown serves ----------------

class UnknownProxy : public InterfaceProxy<IUnknown> {
    using InterfaceProxy::InterfaceProxy;
};

// ---- IClassFactory ----------------------------------------------------------------------

class ClassFactoryProxy : public InterfaceProxy<IClassFactory> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;  // an object of another process cannot be aggregated
        return Call(0, riid, object);
    }
    HRESULT LockServer(BOOL lock) override { return Call(1, lock); }
};

// RemoteCreateInstance(riid, ppv): the remote form has no outer object.
HRESULT ClassFactoryCreate(void* itf, void* const* args) {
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
    HRESULT Next(ULONG count, T* elements, ULONG* fetched) override {
        if (!elements || (!fetched && count != 1))
            return E_POINTER;
        ULONG got = 0;
        ULONG* gotAddress = &got;
        const HRESULT hr = this->Call(0, count, elements, gotAddress);
        if (fetched)
            *fetched = SUCCEEDED(hr) ? got : 0;
        return hr;
    }
    HRESULT Skip(ULONG count) override { return this->Call(1, count); }
    HRESULT Reset() override { return this->Call(2); }
    HRESULT Clone(I** copy) override {
        if (!copy)
            return E_POINTER;
        *copy = nullptr;
        return this->Call(3, copy);
    }
};

template <class I, class T>
InterfaceShape EnumShape(REFIID iid, const char* name, Kind element, StubInvoke next,
                         StubInvoke skip, StubInvoke reset, StubInvoke clone) {
    return {iid,
            name,
            {
                {"Next", {In(Kind::Int32), OutFetched(element, 0, 2), Out(Kind::Int32)}, next},
                {"Skip", {In(Kind::Int32)}, skip},
                {"Reset", {}, reset},
                {"Clone", {OutItf(iid)}, clone},
            },
            &MakeProxy<EnumProxy<I, T>>};
}

// ---- Connection points ------------------------------------------------------------------

class ConnectionPointContainerProxy : public InterfaceProxy<IConnectionPointContainer> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        if (!points)
            return E_POINTER;
        *points = nullptr;
        return Call(0, points);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        return Call(1, riid, point);
    }
};

class ConnectionPointProxy : public InterfaceProxy<IConnectionPoint> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetConnectionInterface(IID* iid) override { return iid ? Call(0, iid) : E_POINTER; }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (!container)
            return E_POINTER;
        *container = nullptr;
        return Call(1, container);
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        return cookie ? Call(2, sink, cookie) : E_POINTER;
    }
    HRESULT Unadvise(DWORD cookie) override { return Call(3, cookie); }
    HRESULT EnumConnections(IEnumConnections** connections) override {
        if (!connections)
            return E_POINTER;
        *connections = nullptr;
        return Call(4, connections);
    }
};

}  // namespace

void RegisterPlatformInterfaces() {
    RegisterInterface({IID_IUnknown, "IUnknown", {}, &MakeProxy<UnknownProxy>});
    RegisterInterface(
        {IID_IClassFactory,
         "IClassFactory",
         {
             {"CreateInstance",
              {In(Kind::Guid), {.dir = Dir::Out, .kind = Kind::Interface, .iidParam = 0}},
              &ClassFactoryCreate},
             {"LockServer", {In(Kind::Int32)}, &Invoke<&IClassFactory::LockServer>},
         },
         &MakeProxy<ClassFactoryProxy>});
    RegisterInterface(EnumShape<IEnumString, LPOLESTR>(
        IID_IEnumString, "IEnumString", Kind::WString, &Invoke<&IEnumString::Next>,
        &Invoke<&IEnumString::Skip>, &Invoke<&IEnumString::Reset>, &Invoke<&IEnumString::Clone>));
    RegisterInterface(EnumShape<IEnumGUID, GUID>(
        IID_IEnumGUID, "IEnumGUID", Kind::Guid, &Invoke<&IEnumGUID::Next>,
        &Invoke<&IEnumGUID::Skip>, &Invoke<&IEnumGUID::Reset>, &Invoke<&IEnumGUID::Clone>));
    RegisterInterface({IID_IConnectionPointContainer,
                       "IConnectionPointContainer",
                       {
                           {"EnumConnectionPoints",
                            {OutItf(IID_IEnumConnectionPoints)},
                            &Invoke<&IConnectionPointContainer::EnumConnectionPoints>},
                           {"FindConnectionPoint",
                            {In(Kind::Guid), OutItf(IID_IConnectionPoint)},
                            &Invoke<&IConnectionPointContainer::FindConnectionPoint>},
                       },
                       &MakeProxy<ConnectionPointContainerProxy>});
    RegisterInterface({IID_IConnectionPoint,
                       "IConnectionPoint",
                       {
                           {"GetConnectionInterface",
                            {Out(Kind::Guid)},
                            &Invoke<&IConnectionPoint::GetConnectionInterface>},
                           {"GetConnectionPointContainer",
                            {OutItf(IID_IConnectionPointContainer)},
                            &Invoke<&IConnectionPoint::GetConnectionPointContainer>},
                           {"Advise",
                            {In(Kind::Interface), Out(Kind::Int32)},
                            &Invoke<&IConnectionPoint::Advise>},
                           {"Unadvise", {In(Kind::Int32)}, &Invoke<&IConnectionPoint::Unadvise>},
                           {"EnumConnections",
                            {OutItf(IID_IEnumConnections)},
                            &Invoke<&IConnectionPoint::EnumConnections>},
                       },
                       &MakeProxy<ConnectionPointProxy>});
}

}  // namespace korva::dcom::detail
