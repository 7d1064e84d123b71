// The proxy/stub engine: interfaces declared as data.
//
// Each interface is a table: its IID and, per method in declaration order after IUnknown's
// three (operation number 3 + index), the NDR shape of every parameter. One generic proxy
// writes a call's [in] parameters from the caller's arguments and reads its [out] parameters
// back; one generic stub reads the [in] parameters, calls the object's method, and writes the
// [out] parameters and the HRESULT. Adding an interface is its table (one Declare per method,
// held against the C++ signature by the compiler; see the end of this file), a proxy class of
// one line per method that names the method it forwards (InterfaceProxy below) and a
// registration, which refuses a table the engine could not run.
//
// Arguments travel as an array of addresses: args[i] is the address of the method's i-th
// argument (for `ULONG count`, a ULONG*; for `LPWSTR* text`, an LPWSTR**; for `REFIID riid`,
// a const GUID*). The stub builds the same array over storage of its own and calls the method
// through Invoke<&I::Method>.
//
// Memory follows COM's rules: [out] texts and arrays the callee allocates are task memory,
// BSTRs are SysAllocString's, interface pointers come AddRef'd; the stub frees all of it once
// it is on the wire, and the proxy hands it to the caller, who frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/api.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/rpc/ndr.h"

namespace korva::dcom {

enum class Dir : uint8_t { In, Out, InOut };

// What one value is on the wire.
enum class Kind : uint8_t {
    Int8,       // BYTE, boolean
    Int16,      // WORD, VARTYPE
    Int32,      // ULONG, LONG, DWORD, BOOL, HRESULT, OPCHANDLE, LCID
    Enum16,     // an IDL enum without [v1_enum]: 32 bits in memory, 16 on the wire
    Int64,      // hyper, FILETIME as two DWORDs is a Custom
    Float32,    // FLOAT
    Float64,    // DOUBLE
    Guid,       // GUID, IID, CLSID
    WString,    // [string] wchar_t*: [unique] where it may be null
    Bstr,       // BSTR as OLE Automation wires it
    Variant,    // VARIANT as OLE Automation wires it
    Interface,  // an interface pointer: MInterfacePointer carrying an OBJREF
    Custom,     // a structure with a codec of its own (ValueCodec)
};

// How the parameter holds its value(s).
enum class Layout : uint8_t {
    Value,       // [in] T / [out] T* / [in] REFIID (a [ref] pointer to one value)
    Unique,      // [in, unique] T* (null allowed) / [in, out, unique] T*
    Array,       // [in, size_is(n)] T* / [out, size_is(n), length_is(*m)] T*
    AllocArray,  // [out, size_is(,n)] T**: the callee allocates the array (task memory)
};

class FieldPrinter;

// A structure's wire form for Kind::Custom. `write` writes one value in place (its embedded
// pointers deferred by the engine, as NDR orders them); `read` fills a zero-initialised value;
// `clear` frees what the value owns (task memory, BSTRs, variants), or is null.
struct ValueCodec {
    size_t size = 0;   // sizeof the C++ value
    size_t align = 4;  // the NDR alignment of the structure
    void (*write)(rpc::NdrWriter& w, const void* value) = nullptr;
    bool (*read)(rpc::NdrReader& r, void* value) = nullptr;
    void (*clear)(void* value) = nullptr;
    // The fewest octets one value takes in place on the wire (its pointees deferred): what a
    // count of them is held against before anything is allocated.
    size_t wireMinimum = 1;
    // Prints a value's fields by name (stub_decode.h), or is null.
    void (*print)(const void* value, FieldPrinter& out) = nullptr;
};

struct ParamShape {
    Dir dir = Dir::In;
    Kind kind = Kind::Int32;
    Layout layout = Layout::Value;
    // Arrays: the index of the [in] parameter holding the element count (size_is; for a
    // pointer parameter, the count it points to).
    int sizeParam = -1;
    // Caller-allocated [out] arrays: the index of the [out] parameter holding how many
    // elements were filled (length_is); -1: all of them.
    int lengthParam = -1;
    // Interface pointers: their IID, or the index of the parameter holding it (iid_is).
    IID iid = IID_IUnknown;
    int iidParam = -1;
    const ValueCodec* codec = nullptr;  // Kind::Custom
    const char* name = nullptr;         // as the IDL names it, for printing
};

using StubInvoke = HRESULT (*)(void* itf, void* const* args);

struct MethodShape {
    const char* name = "";
    std::vector<ParamShape> params;
    StubInvoke invoke = nullptr;
    // Set by Declare: which C++ method this is (what a proxy's Call<&I::Method> looks for) and
    // how many arguments it takes (the parameters must be as many).
    const void* method = nullptr;
    int arity = -1;
};

class ProxyChannel;
// An interface proxy as its proxy manager owns it: deleted with the manager.
class KORVA_API ProxyObject {
  public:
    virtual ~ProxyObject() = default;
    // The proxy as the interface it implements.
    virtual IUnknown* Interface() = 0;
};
using ProxyFactory = ProxyObject* (*)(ProxyChannel* channel);

struct InterfaceShape {
    IID iid{};
    const char* name = "";
    std::vector<MethodShape> methods;  // operation number 3 + index
    ProxyFactory makeProxy = nullptr;
};

// Registers (or replaces) an interface's table; any thread. The platform's own interfaces
// (IUnknown, IClassFactory, IEnumString, IEnumGUID, IConnectionPointContainer,
// IConnectionPoint) are registered from the start. E_INVALIDARG, and nothing registered, for a
// table the engine could not run safely: a size_is, length_is or iid_is index outside the
// method or naming a parameter of the wrong kind or direction, or one read after what it
// describes; a structure without its codec; a method without its stub call.
KORVA_API HRESULT RegisterInterface(InterfaceShape shape);
// The same check alone: S_OK or E_INVALIDARG, with the method and parameter at fault in
// `why` when given.
KORVA_API HRESULT CheckInterfaceShape(const InterfaceShape& shape, std::string* why = nullptr);
// The table of `iid`, or null when none is registered. Tables are never freed.
KORVA_API const InterfaceShape* FindInterface(REFIID iid);

// Interface pointers inside calls: the side that marshals a call supplies how its pointers
// become OBJREFs and OBJREFs become pointers (the exporter on the stub side, the proxy
// manager on the proxy side).
class KORVA_API InterfaceMarshaller {
  public:
    virtual HRESULT Marshal(IUnknown* object, REFIID iid, std::vector<uint8_t>* objref) = 0;
    virtual HRESULT Unmarshal(std::span<const uint8_t> objref, REFIID iid, void** object) = 0;

  protected:
    ~InterfaceMarshaller() = default;
};

// Proxy side: a call's request stub after the ORPCTHIS (the [in] parameters), and its
// reply's [out] parameters and HRESULT after the ORPCTHAT. ReadReply fills the caller's
// [out] arguments only when the whole reply was read; on failure they are null/zero and the
// answer is RPC_X_BAD_STUB_DATA (or what unmarshalling an interface answered).
KORVA_API HRESULT WriteRequest(const MethodShape& method, void* const* args, InterfaceMarshaller& m,
                               rpc::NdrWriter& w);
KORVA_API HRESULT ReadReply(const MethodShape& method, void* const* args, InterfaceMarshaller& m,
                            rpc::NdrReader& r, HRESULT* result);

// Stub side: reads the [in] parameters of `method` from `in`, calls it on `itf` (the
// object's pointer for the interface), and writes the [out] parameters and the HRESULT to
// `out`. RPC_X_BAD_STUB_DATA for a malformed request (nothing is called then).
KORVA_API HRESULT ServeCall(const MethodShape& method, void* itf, InterfaceMarshaller& m,
                            rpc::NdrReader& in, rpc::NdrWriter& out);

// Reads a call's stub as ServeCall reads a request and ReadReply a reply, calling nothing:
// `visit(param, value, count)` sees each parameter once read (the address of its value or
// first element, null for a null pointer; its element count) before it is freed. A reply
// (`reply` non-null) is read with the [in] values of `request` when given, as the proxy reads
// it with the caller's; without one they are zero; only the reply's parameters are visited
// then. On failure `*failed` is the index of the parameter being read (params.size() for the
// HRESULT) and the answer is what failed.
using StubVisitor = void (*)(void* context, size_t param, const void* value, uint32_t count);
KORVA_API HRESULT ReadStub(const MethodShape& method, InterfaceMarshaller& m,
                           rpc::NdrReader* request, rpc::NdrReader* reply, StubVisitor visit,
                           void* context, size_t* failed, HRESULT* result);

// What a generic proxy needs of its object: identity (QueryInterface, counting) and calls.
class KORVA_API ProxyChannel {
  public:
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // Calls method `method` (index into the table) of `iid` with the caller's argument
    // addresses.
    virtual HRESULT Invoke(REFIID iid, size_t method, void* const* args) = 0;

  protected:
    ~ProxyChannel() = default;
};

// The index in `iid`'s table of the method declared with identity `method` (MethodShape::
// method), or -1.
KORVA_API int FindMethod(REFIID iid, const void* method);

namespace detail {
// One address per C++ method: the identity its declaration and its proxy's call share.
template <auto Method>
inline constexpr char kMethodTag = 0;
}  // namespace detail

// The proxy class of interface I: derive, and forward each method in one line:
//   HRESULT Skip(ULONG n) override { return Call<&IEnumString::Skip>(n); }
template <class I>
class InterfaceProxy : public I, public ProxyObject {
  public:
    explicit InterfaceProxy(ProxyChannel* channel) : channel_(channel) {}

    IUnknown* Interface() override { return static_cast<I*>(this); }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return channel_->QueryInterface(riid, object);
    }
    ULONG AddRef() override { return channel_->AddRef(); }
    ULONG Release() override { return channel_->Release(); }

  protected:
    // Calls the method of I's table declared for `Method` (with Declare<Method>).
    template <auto Method, class... A>
    HRESULT Call(A&... a) {
        static_assert(std::is_invocable_v<decltype(Method), I*, A&...>,
                      "the arguments are not the method's");
        return CallRemote<Method>(a...);
    }
    // The same for a method declared with DeclareRemote: the arguments are its wire form's.
    template <auto Method, class... A>
    HRESULT CallRemote(A&... a) {
        // Tables keep their methods' order when replaced: found once per method.
        static const int index = FindMethod(I::kIID, &detail::kMethodTag<Method>);
        if (index < 0)
            return E_NOTIMPL;
        void* args[] = {const_cast<void*>(static_cast<const void*>(&a))..., nullptr};
        return channel_->Invoke(I::kIID, static_cast<size_t>(index), args);
    }

  private:
    ProxyChannel* channel_;
};

// Makes a ProxyFactory of a proxy class.
template <class P>
ProxyObject* MakeProxy(ProxyChannel* channel) {
    return new P(channel);
}

namespace detail {
template <class M>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)> {
    using Class = C;
    template <size_t I>
    using Arg = std::tuple_element_t<I, std::tuple<A...>>;
    static constexpr size_t kCount = sizeof...(A);
};
}  // namespace detail

// The stub's call of `Method` with an argument address array.
template <auto Method>
HRESULT Invoke(void* itf, void* const* args) {
    using T = detail::MethodTraits<decltype(Method)>;
    auto* object = static_cast<typename T::Class*>(itf);
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return (object->*Method)(
            *static_cast<std::remove_reference_t<typename T::template Arg<I>>*>(args[I])...);
    }
    (std::make_index_sequence<T::kCount>{});
}

// ---- Typed declarations ---------------------------------------------------------------------
//
// Each method is declared once, from its C++ method, with parameters whose direction, kind and
// layout are part of their type, so that the compiler holds the declaration against the
// signature (as many parameters as arguments, each of a kind that fits its argument):
//   Declare<&IOPCItemMgt::RemoveItems>("RemoveItems", In<Kind::Int32>("dwCount"),
//                                      InArray<Kind::Int32>("phServer", 0),
//                                      OutArray<Kind::Int32>("ppErrors", 0))

template <Dir D, Kind K, Layout L>
struct Param {
    static constexpr Dir kDir = D;
    static constexpr Kind kKind = K;
    static constexpr Layout kLayout = L;
    ParamShape shape;
};

// Each parameter is named as the IDL names it, for printing decoded calls.

// [in] T; [in] REFIID; [in, string] LPCWSTR; [in] an interface pointer
template <Kind K>
constexpr Param<Dir::In, K, Layout::Value> In(const char* name) {
    return {{.dir = Dir::In, .kind = K, .name = name}};
}
// [out] T*
template <Kind K>
constexpr Param<Dir::Out, K, Layout::Value> Out(const char* name) {
    return {{.dir = Dir::Out, .kind = K, .name = name}};
}
// [in, unique] T*
template <Kind K>
constexpr Param<Dir::In, K, Layout::Unique> InUnique(const char* name) {
    return {{.dir = Dir::In, .kind = K, .layout = Layout::Unique, .name = name}};
}
// [in, size_is(count)] T*
template <Kind K>
constexpr Param<Dir::In, K, Layout::Array> InArray(const char* name, int count,
                                                   const ValueCodec* codec = nullptr) {
    return {{.dir = Dir::In,
             .kind = K,
             .layout = Layout::Array,
             .sizeParam = count,
             .codec = codec,
             .name = name}};
}
// [out, size_is(,count)] T**, allocated by the callee; count -1: one value
template <Kind K>
constexpr Param<Dir::Out, K, Layout::AllocArray> OutArray(const char* name, int count,
                                                          const ValueCodec* codec = nullptr) {
    return {{.dir = Dir::Out,
             .kind = K,
             .layout = Layout::AllocArray,
             .sizeParam = count,
             .codec = codec,
             .name = name}};
}
// [out, size_is(count), length_is(*fetched)] T*, allocated by the caller
template <Kind K>
constexpr Param<Dir::Out, K, Layout::Array> OutFetched(const char* name, int count, int fetched) {
    return {{.dir = Dir::Out,
             .kind = K,
             .layout = Layout::Array,
             .sizeParam = count,
             .lengthParam = fetched,
             .name = name}};
}
// [out, iid_is(riid)] an interface pointer, `riid` being parameter `iidParam`
inline Param<Dir::Out, Kind::Interface, Layout::Value> OutItf(const char* name, int iidParam) {
    return {{.dir = Dir::Out, .kind = Kind::Interface, .iidParam = iidParam, .name = name}};
}
// [out] an interface pointer of one IID
inline Param<Dir::Out, Kind::Interface, Layout::Value> OutItfOf(const char* name, REFIID iid) {
    return {{.dir = Dir::Out, .kind = Kind::Interface, .iid = iid, .name = name}};
}

namespace detail {
template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

// Whether a C++ value of type T is what kind K holds.
template <class T, Kind K>
constexpr bool ElementFits() {
    // An IDL enum travels in 16 bits (Enum16) unless declared otherwise: an enum argument
    // declared as a 32-bit integer would be sent wrong, so integers take no enums.
    constexpr bool number = std::is_integral_v<T>;
    if constexpr (K == Kind::Int8)
        return number && sizeof(T) == 1;
    else if constexpr (K == Kind::Int16)
        return number && sizeof(T) == 2;
    else if constexpr (K == Kind::Int32)
        return number && sizeof(T) == 4;
    else if constexpr (K == Kind::Enum16)
        return std::is_enum_v<T> && sizeof(T) == 4;
    else if constexpr (K == Kind::Int64)
        return number && sizeof(T) == 8;
    else if constexpr (K == Kind::Float32)
        return std::is_same_v<T, float>;
    else if constexpr (K == Kind::Float64)
        return std::is_same_v<T, double>;
    else if constexpr (K == Kind::Guid)
        return std::is_same_v<T, GUID>;
    else if constexpr (K == Kind::WString || K == Kind::Bstr)
        return std::is_same_v<std::remove_cv_t<T>, char16_t*> ||
               std::is_same_v<std::remove_cv_t<T>, const char16_t*>;
    else if constexpr (K == Kind::Variant)
        return std::is_same_v<T, VARIANT>;
    else if constexpr (K == Kind::Interface)
        return std::is_pointer_v<T> && (std::is_class_v<std::remove_pointer_t<T>> ||
                                        std::is_void_v<std::remove_pointer_t<T>>);
    else
        return std::is_class_v<T>;
}

// Whether argument type A takes a parameter of direction D, kind K and layout L.
template <class A, Dir D, Kind K, Layout L>
constexpr bool ArgFits() {
    using T = Bare<A>;
    if constexpr (L == Layout::Value && D == Dir::In && K == Kind::Guid)
        return std::is_same_v<T, GUID> || std::is_same_v<T, const GUID*>;
    else if constexpr (L == Layout::Value && D == Dir::In)
        return ElementFits<T, K>();
    else if constexpr (!std::is_pointer_v<T>)
        return false;
    else if constexpr (L == Layout::AllocArray)
        return std::is_pointer_v<std::remove_pointer_t<T>> &&
               ElementFits<std::remove_pointer_t<std::remove_pointer_t<T>>, K>();
    else
        return ElementFits<std::remove_cv_t<std::remove_pointer_t<T>>, K>();
}

template <class Traits, class... P, size_t... I>
constexpr bool ArgsFit(std::index_sequence<I...>) {
    if constexpr (sizeof...(P) != sizeof...(I))
        return false;
    else
        return (ArgFits<typename Traits::template Arg<I>, P::kDir, P::kKind, P::kLayout>() && ...);
}
}  // namespace detail

// The table entry of `Method`, called by the stub through Invoke<Method>.
template <auto Method, class... P>
MethodShape Declare(const char* name, P... params) {
    using Traits = detail::MethodTraits<decltype(Method)>;
    static_assert(sizeof...(P) == Traits::kCount, "declared with another number of parameters");
    static_assert(detail::ArgsFit<Traits, P...>(std::make_index_sequence<Traits::kCount>{}),
                  "a declared parameter does not fit the method's argument");
    return {name,
            {params.shape...},
            &Invoke<Method>,
            &detail::kMethodTag<Method>,
            static_cast<int>(Traits::kCount)};
}

// The same for a method whose wire form is not its C++ signature (a remote form, such as
// IClassFactory's RemoteCreateInstance): its stub call is `invoke`, and only the proxy's
// identity ties it to `Method`.
template <auto Method, class... P>
MethodShape DeclareRemote(const char* name, StubInvoke invoke, P... params) {
    return {name, {params.shape...}, invoke, &detail::kMethodTag<Method>, -1};
}

}  // namespace korva::dcom
