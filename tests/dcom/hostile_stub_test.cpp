// Stubs whose counts lie, through the real engine in both directions, for every declared method
// that carries an array: a request whose size_is count differs from what its arrays hold, and a
// reply whose arrays hold fewer (or more) elements than the caller asked for. The engine must
// refuse each with bad stub data before the object (or the caller) sees any of it.
//
// The hostile octets are written by the engine itself from a copy of the method's table whose
// arrays take their sizes from a count that is not on the wire (an extra [out] parameter the
// request writer skips), so that the count sent and the elements sent disagree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "opc/opc_common.h"
#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/interface_marshal.h"
#include "platform/rpc/rpc_types.h"

namespace korva::dcom::test {
namespace {

// No interface pointer ever travels in these calls' arrays; one that does is a test fault.
class NoInterfaces final : public InterfaceMarshaller {
  public:
    HRESULT Marshal(IUnknown*, REFIID, std::vector<uint8_t>*) override { return E_UNEXPECTED; }
    HRESULT Unmarshal(std::span<const uint8_t>, REFIID, void**) override { return E_UNEXPECTED; }
};

int calls = 0;
// The object's method as the stub would call it: counts the call and touches nothing.
HRESULT Record(void*, void* const*) {
    ++calls;
    return S_OK;
}

bool IsArray(const ParamShape& p) {
    return p.layout == Layout::Array || p.layout == Layout::AllocArray;
}

// One call's arguments in the caller's form, over zeroed storage: every count parameter holds
// `count`, every array `elements` zeroed elements, and the extra argument after the method's
// own (index n) holds `elements` too.
struct Frame {
    Frame(const MethodShape& m, uint32_t count, uint32_t elements) {
        const size_t n = m.params.size();
        values.resize(n + 1);
        pointers.resize(n + 1, nullptr);
        arrays.resize(n + 1);
        args.resize(n + 2, nullptr);
        for (size_t i = 0; i < n; ++i) {
            const ParamShape& p = m.params[i];
            void* value = values[i].data();
            if (p.layout == Layout::Array) {
                const size_t each = p.kind == Kind::Custom ? p.codec->size : sizeof(VARIANT);
                arrays[i].assign(each * (elements ? elements : 1), 0);
                pointers[i] = arrays[i].data();
                args[i] = &pointers[i];
            } else if (p.layout == Layout::AllocArray) {
                const size_t each = p.kind == Kind::Custom ? p.codec->size : sizeof(VARIANT);
                arrays[i].assign(each * (elements ? elements : 1), 0);
                *reinterpret_cast<void**>(value) = arrays[i].data();
                pointers[i] = value;
                args[i] = &pointers[i];
            } else if (p.dir == Dir::In && p.layout == Layout::Value && p.kind != Kind::Custom) {
                args[i] = value;
            } else {
                pointers[i] = p.layout == Layout::Unique && p.dir == Dir::In ? nullptr : value;
                args[i] = &pointers[i];
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const ParamShape& p = m.params[i];
            if (p.sizeParam >= 0)
                std::memcpy(values[static_cast<size_t>(p.sizeParam)].data(), &count, 4);
            if (p.lengthParam >= 0)
                std::memcpy(values[static_cast<size_t>(p.lengthParam)].data(), &count, 4);
        }
        std::memcpy(values[n].data(), &elements, 4);
        pointers[n] = values[n].data();
        args[n] = &pointers[n];
    }
    std::vector<std::array<unsigned char, 64>> values;
    std::vector<void*> pointers;
    std::vector<std::vector<unsigned char>> arrays;
    std::vector<void*> args;
};

// `m` with its arrays sized by the extra argument (index n) instead of their count, so that the
// writer sends `elements` of them under the count the call names.
MethodShape SizedByExtra(const MethodShape& m, bool lengthOnly = false) {
    MethodShape lying = m;
    for (ParamShape& p : lying.params) {
        if (!IsArray(p))
            continue;
        if (lengthOnly) {
            if (p.lengthParam >= 0)
                p.lengthParam = static_cast<int>(m.params.size());
        } else if (p.sizeParam >= 0) {
            p.sizeParam = static_cast<int>(m.params.size());
        }
    }
    lying.params.push_back({.dir = Dir::Out, .kind = Kind::Int32});
    return lying;
}

// The reply of `m` written as a request of its mirror: [in] parameters become ones the writer
// skips, [out] ones ones it writes.
MethodShape Mirror(const MethodShape& m) {
    MethodShape mirror = m;
    for (ParamShape& p : mirror.params) {
        if (p.dir == Dir::In)
            p.dir = Dir::Out;
        else if (p.dir == Dir::Out)
            p.dir = Dir::InOut;
    }
    return mirror;
}

struct Declared {
    const InterfaceShape* itf;
    const MethodShape* method;
    std::string Name() const { return std::string(itf->name) + "::" + method->name; }
};

std::vector<Declared> MethodsWith(bool (*wanted)(const ParamShape&)) {
    opc::RegisterOpcMarshalling();
    const IID iids[] = {
        IID_IOPCServer,        IID_IOPCCommon,       IID_IOPCItemMgt,
        IID_IOPCGroupStateMgt, IID_IOPCSyncIO,       IID_IOPCBrowseServerAddressSpace,
        IID_IOPCShutdown,      IID_IOPCDataCallback, IID_IOPCServerList,
        IID_IOPCServerList2,   IID_IEnumString,      IID_IEnumGUID,
        IID_IClassFactory,     IID_IConnectionPoint, IID_IConnectionPointContainer};
    std::vector<Declared> found;
    for (const IID& iid : iids) {
        const InterfaceShape* itf = FindInterface(iid);
        EXPECT_NE(itf, nullptr);
        if (!itf)
            continue;
        for (const MethodShape& m : itf->methods) {
            for (const ParamShape& p : m.params) {
                if (wanted(p)) {
                    found.push_back({itf, &m});
                    break;
                }
            }
        }
    }
    return found;
}

bool SizedInArray(const ParamShape& p) {
    return p.dir == Dir::In && p.layout == Layout::Array;
}
bool SizedOutArray(const ParamShape& p) {
    return p.dir != Dir::In && IsArray(p) && p.sizeParam >= 0;
}

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// ---- Requests --------------------------------------------------------------------------------

// What the stub answers for a request naming `count` elements and carrying `elements`.
HRESULT Serve(const MethodShape& m, uint32_t count, uint32_t elements, size_t cut = 0) {
    Frame frame(m, count, elements);
    NoInterfaces none;
    rpc::NdrWriter request;
    EXPECT_EQ(WriteRequest(SizedByExtra(m), frame.args.data(), none, request), S_OK);
    std::vector<uint8_t> octets = request.Data();
    octets.resize(octets.size() - std::min(cut, octets.size()));
    MethodShape probe = m;
    probe.invoke = &Record;
    rpc::NdrReader in(octets);
    rpc::NdrWriter reply;
    return ServeCall(probe, nullptr, none, in, reply);
}

TEST(HostileStub, RequestCountsThatDifferFromTheArraysAreRefusedBeforeTheObjectIsCalled) {
    const auto methods = MethodsWith(&SizedInArray);
    ASSERT_GE(methods.size(), 9u);  // the item, I/O and server list calls
    struct Case {
        uint32_t count, elements;
    } const cases[] = {{200000, 1}, {0x80000000u, 1}, {0x40000000u, 1}, {kMax, 1},
                       {0, 1},      {1, 0},           {2, 3},           {3, 2}};
    for (const Declared& d : methods) {
        SCOPED_TRACE(d.Name());
        // The same octets with an honest count reach the object: the lie is all that differs.
        calls = 0;
        EXPECT_EQ(Serve(*d.method, 2, 2), S_OK);
        EXPECT_EQ(calls, 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.count) + " named, " + std::to_string(c.elements) +
                         " sent");
            calls = 0;
            EXPECT_EQ(Serve(*d.method, c.count, c.elements), RPC_X_BAD_STUB_DATA_HR);
            EXPECT_EQ(calls, 0);
        }
    }
}

TEST(HostileStub, EveryTruncatedRequestIsRefusedBeforeTheObjectIsCalled) {
    for (const Declared& d : MethodsWith(&SizedInArray)) {
        SCOPED_TRACE(d.Name());
        Frame frame(*d.method, 3, 3);
        NoInterfaces none;
        rpc::NdrWriter request;
        ASSERT_EQ(WriteRequest(*d.method, frame.args.data(), none, request), S_OK);
        for (size_t cut = 1; cut <= request.Data().size(); ++cut) {
            calls = 0;
            EXPECT_EQ(Serve(*d.method, 3, 3, cut), RPC_X_BAD_STUB_DATA_HR) << cut;
            EXPECT_EQ(calls, 0) << cut;
        }
    }
}

// An item definition whose blob size differs from the blob sent.
TEST(HostileStub, ItemDefinitionBlobSizeThatDiffersFromTheBlobIsRefused) {
    opc::RegisterOpcMarshalling();
    const MethodShape& add = FindInterface(IID_IOPCItemMgt)->methods.at(0);
    BYTE blob[1] = {7};
    OPCITEMDEF def{};
    def.hClient = 0xC0FFEE01;
    def.dwBlobSize = 1;
    def.pBlob = blob;
    DWORD count = 1;
    OPCITEMDEF* defs = &def;
    void* args[] = {&count, &defs, nullptr, nullptr, nullptr};
    NoInterfaces none;
    rpc::NdrWriter request;
    ASSERT_EQ(WriteRequest(add, args, none, request), S_OK);
    std::vector<uint8_t> octets = request.Data();
    const uint8_t marker[] = {0x01, 0xEE, 0xFF, 0xC0};
    const auto at = std::search(octets.begin(), octets.end(), marker, marker + 4);
    ASSERT_NE(at, octets.end());
    for (const uint32_t lie : {0u, 2u, 200000u, kMax}) {
        std::memcpy(&*(at + 4), &lie, 4);  // dwBlobSize follows hClient
        MethodShape probe = add;
        probe.invoke = &Record;
        calls = 0;
        rpc::NdrReader in(octets);
        rpc::NdrWriter reply;
        EXPECT_EQ(ServeCall(probe, nullptr, none, in, reply), RPC_X_BAD_STUB_DATA_HR) << lie;
        EXPECT_EQ(calls, 0) << lie;
    }
}

// An enumerator asked for more elements than any reply could carry: the stub's own [out]
// array is bounded, whatever the count.
TEST(HostileStub, OutArrayOfAnAbsurdCountIsRefusedWithoutAllocatingIt) {
    const MethodShape& next = FindInterface(IID_IEnumString)->methods.at(0);
    ULONG count = 0x40000000u;
    void* args[] = {&count};
    NoInterfaces none;
    rpc::NdrWriter request;
    ASSERT_EQ(WriteRequest(next, args, none, request), S_OK);
    MethodShape probe = next;
    probe.invoke = &Record;
    calls = 0;
    rpc::NdrReader in(request.Data());
    rpc::NdrWriter reply;
    EXPECT_EQ(ServeCall(probe, nullptr, none, in, reply), RPC_X_BAD_STUB_DATA_HR);
    EXPECT_EQ(calls, 0);
}

// ---- Replies ---------------------------------------------------------------------------------

// The caller's view of a reply that sends `elements` where it asked for `count`; `lengthOnly`
// sends the right array sizes but a filled count that differs from the elements sent.
HRESULT Answer(const MethodShape& m, uint32_t count, uint32_t elements, HRESULT returned,
               bool lengthOnly, Frame* caller) {
    Frame server(Mirror(m), count, elements);
    NoInterfaces none;
    rpc::NdrWriter reply;
    EXPECT_EQ(WriteRequest(SizedByExtra(Mirror(m), lengthOnly), server.args.data(), none, reply),
              S_OK);
    reply.Align(4);
    reply.U32(static_cast<uint32_t>(returned));
    rpc::NdrReader in(reply.Data());
    HRESULT result = E_UNEXPECTED;
    return ReadReply(m, caller->args.data(), none, in, &result);
}

void ExpectNothingHandedOver(const MethodShape& m, const Frame& caller) {
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i].layout == Layout::AllocArray) {
            EXPECT_EQ(*static_cast<void* const*>(caller.pointers[i]), nullptr) << i;
        }
    }
}

void FreeHandedOver(const MethodShape& m, Frame& caller) {
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i].layout == Layout::AllocArray) {
            CoTaskMemFree(*static_cast<void**>(caller.pointers[i]));
            *static_cast<void**>(caller.pointers[i]) = nullptr;
        }
    }
}

TEST(HostileStub, ReplyArraysOfAnotherCountThanTheCallerAskedForFailTheCall) {
    const auto methods = MethodsWith(&SizedOutArray);
    ASSERT_GE(methods.size(), 10u);
    for (const Declared& d : methods) {
        SCOPED_TRACE(d.Name());
        {
            Frame caller(*d.method, 3, 3);
            EXPECT_EQ(Answer(*d.method, 3, 3, S_OK, false, &caller), S_OK);
            FreeHandedOver(*d.method, caller);
        }
        for (const uint32_t elements : {0u, 1u, 2u, 4u}) {
            SCOPED_TRACE(std::to_string(elements) + " sent of 3");
            Frame caller(*d.method, 3, 3);
            EXPECT_EQ(Answer(*d.method, 3, elements, S_OK, false, &caller), RPC_X_BAD_STUB_DATA_HR);
            ExpectNothingHandedOver(*d.method, caller);
        }
    }
}

TEST(HostileStub, ReplyFilledCountThatDiffersFromTheElementsSentFailsTheCall) {
    const auto methods = MethodsWith(
        [](const ParamShape& p) { return p.layout == Layout::Array && p.lengthParam >= 0; });
    ASSERT_GE(methods.size(), 2u);  // the enumerators' Next
    for (const Declared& d : methods) {
        SCOPED_TRACE(d.Name());
        for (const uint32_t sent : {0u, 1u, 2u}) {
            Frame caller(*d.method, 3, 3);
            // The server sends `sent` elements of 3 and says it filled 3.
            EXPECT_EQ(Answer(*d.method, 3, sent, S_OK, true, &caller), RPC_X_BAD_STUB_DATA_HR)
                << sent;
        }
    }
}

TEST(HostileStub, SuccessfulReplyWithoutTheArraysItPromisedFailsTheCall) {
    for (const Declared& d :
         MethodsWith([](const ParamShape& p) { return p.layout == Layout::AllocArray; })) {
        SCOPED_TRACE(d.Name());
        Frame caller(*d.method, 2, 2);
        // Null arrays: a failed call may send them, a successful one may not.
        Frame server(Mirror(*d.method), 2, 2);
        for (size_t i = 0; i < d.method->params.size(); ++i) {
            if (d.method->params[i].layout == Layout::AllocArray)
                *static_cast<void**>(server.pointers[i]) = nullptr;
        }
        for (const HRESULT returned : {S_OK, E_FAIL}) {
            NoInterfaces none;
            rpc::NdrWriter reply;
            ASSERT_EQ(WriteRequest(Mirror(*d.method), server.args.data(), none, reply), S_OK);
            reply.Align(4);
            reply.U32(static_cast<uint32_t>(returned));
            rpc::NdrReader in(reply.Data());
            HRESULT result = S_OK;
            EXPECT_EQ(ReadReply(*d.method, caller.args.data(), none, in, &result),
                      returned == S_OK ? RPC_X_BAD_STUB_DATA_HR : S_OK);
            if (returned != S_OK) {
                EXPECT_EQ(result, returned);
            }
            ExpectNothingHandedOver(*d.method, caller);
        }
    }
}

// ---- Tables ---------------------------------------------------------------------------------

TEST(InterfaceTables, TablesTheEngineCannotRunAreRefusedAtRegistration) {
    const auto count = ParamShape{.dir = Dir::In, .kind = Kind::Int32};
    const auto text = ParamShape{.dir = Dir::In, .kind = Kind::WString};
    const auto guid = ParamShape{.dir = Dir::In, .kind = Kind::Guid};
    const auto outCount = ParamShape{.dir = Dir::Out, .kind = Kind::Int32};
    const auto array = [](Dir dir, Layout layout, int size, int length = -1) {
        return ParamShape{.dir = dir,
                          .kind = Kind::Int32,
                          .layout = layout,
                          .sizeParam = size,
                          .lengthParam = length};
    };
    const auto itf = [](int iidParam) {
        return ParamShape{.dir = Dir::Out, .kind = Kind::Interface, .iidParam = iidParam};
    };
    struct Case {
        const char* what;
        std::vector<ParamShape> params;
        bool runs;
    } const cases[] = {
        {"a count before its array", {count, array(Dir::In, Layout::Array, 0)}, true},
        {"size_is past the method", {count, array(Dir::In, Layout::Array, 2)}, false},
        {"size_is before the method", {count, array(Dir::In, Layout::Array, -2)}, false},
        {"an array without size_is", {count, array(Dir::In, Layout::Array, -1)}, false},
        {"size_is naming itself", {count, array(Dir::In, Layout::Array, 1)}, false},
        {"size_is naming a text", {text, array(Dir::In, Layout::Array, 0)}, false},
        {"size_is naming a count read after the array",
         {array(Dir::In, Layout::Array, 1), count},
         false},
        {"an [in] array sized by an [out] count",
         {outCount, array(Dir::In, Layout::Array, 0)},
         false},
        {"a callee's array sized by an [out] count before it",
         {outCount, array(Dir::Out, Layout::AllocArray, 0)},
         true},
        {"a callee's array sized by an [out] count after it",
         {array(Dir::Out, Layout::AllocArray, 1), outCount},
         false},
        {"a caller's array sized by an [out] count",
         {outCount, array(Dir::Out, Layout::Array, 0)},
         false},
        {"length_is naming an [in] count", {count, array(Dir::Out, Layout::Array, 0, 0)}, false},
        {"length_is past the method", {count, array(Dir::Out, Layout::Array, 0, 5)}, false},
        {"length_is on an [in] array",
         {count, array(Dir::In, Layout::Array, 0, 2), outCount},
         false},
        {"size_is on a value",
         {count, {.dir = Dir::In, .kind = Kind::Int32, .sizeParam = 0}},
         false},
        {"iid_is naming an IID", {guid, itf(0)}, true},
        {"iid_is naming a count", {count, itf(0)}, false},
        {"iid_is past the method", {guid, itf(3)}, false},
        {"a structure without its codec",
         {count, {.dir = Dir::In, .kind = Kind::Custom, .layout = Layout::Array, .sizeParam = 0}},
         false},
    };
    for (const Case& c : cases) {
        const InterfaceShape shape{MakeGuid("5e1f0201-0000-0000-0000-000000000001"),
                                   "ITest",
                                   {{"Method", c.params, &Record}},
                                   nullptr};
        std::string why;
        EXPECT_EQ(CheckInterfaceShape(shape, &why), c.runs ? S_OK : E_INVALIDARG)
            << c.what << ": " << why;
        EXPECT_EQ(RegisterInterface(shape), c.runs ? S_OK : E_INVALIDARG) << c.what;
    }
    // A declared method with fewer parameters than its arguments would read past the stub's
    // argument array.
    MethodShape shortOne{"Method", {count}, &Record, nullptr, 2};
    EXPECT_EQ(CheckInterfaceShape({{}, "ITest", {shortOne}, nullptr}), E_INVALIDARG);
}

TEST(InterfaceTables, EveryDeclaredTableRunsAndItsProxiesFindTheirMethods) {
    const auto declared = MethodsWith([](const ParamShape&) { return true; });
    ASSERT_FALSE(declared.empty());
    for (const Declared& d : declared) {
        SCOPED_TRACE(d.Name());
        EXPECT_EQ(CheckInterfaceShape(*d.itf), S_OK);
        EXPECT_NE(d.method->method, nullptr) << "declared from its C++ method";
    }
    EXPECT_EQ(FindMethod(IID_IOPCItemMgt, &detail::kMethodTag<&IOPCItemMgt::RemoveItems>), 2);
    EXPECT_EQ(FindMethod(IID_IOPCSyncIO, &detail::kMethodTag<&IOPCSyncIO::Write>), 1);
    EXPECT_EQ(FindMethod(IID_IEnumString, &detail::kMethodTag<&IEnumString::Clone>), 3);
    EXPECT_EQ(FindMethod(IID_IOPCSyncIO, &detail::kMethodTag<&IOPCItemMgt::RemoveItems>), -1);
}

}  // namespace
}  // namespace korva::dcom::test
