// The runtime's own interfaces decoded for printing: the object exporter, IRemUnknown(2) and
// activation, each through the readers its server and client use.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/dcom/activation.h"
#include "platform/dcom/detail/remote_calls.h"
#include "platform/dcom/detail/stub_decode_runtime.h"
#include "platform/dcom/exporter.h"

namespace korva::dcom {
namespace detail {

using rpc::NdrReader;

namespace {

// The UUID of kIRemoteSCMActivator, under the name ISystemActivator that the table prints.
constexpr IID kISystemActivator = kIRemoteSCMActivator.uuid;

// One row of the name table: the interface, its printed name and its method names indexed by
// opnum; an empty string marks the ISystemActivator opnums 0 to 2, which get no name.
struct Names {
    const IID* iid;
    const char* name;
    std::vector<const char*> methods;  // from opnum 0; "" for none
};

// Searched in order by Find. IRemUnknown and IRemUnknown2 share opnums 0 to 5, so opnum 6
// (RemQueryInterface2) is named only in the latter's row.
const Names kRuntime[] = {
    {&IID_IObjectExporter,
     "IObjectExporter",
     {"ResolveOxid", "SimplePing", "ComplexPing", "ServerAlive", "ResolveOxid2", "ServerAlive2"}},
    {&IID_IRemUnknown,
     "IRemUnknown",
     {"QueryInterface", "AddRef", "Release", "RemQueryInterface", "RemAddRef", "RemRelease"}},
    {&IID_IRemUnknown2,
     "IRemUnknown2",
     {"QueryInterface", "AddRef", "Release", "RemQueryInterface", "RemAddRef", "RemRelease",
      "RemQueryInterface2"}},
    {&kISystemActivator,
     "ISystemActivator",
     {"", "", "", "RemoteGetClassObject", "RemoteCreateInstance"}},
    {&kIActivation.uuid, "IActivation", {"RemoteActivation"}},
};

// Linear search by IID; nullptr when the IID is not one of the table's five interfaces.
const Names* Find(REFIID iid) {
    for (const Names& n : kRuntime) {
        if (*n.iid == iid)
            return &n;
    }
    return nullptr;
}

// Reading with the name of the field being read, for the error.
struct Fields {
    NdrReader& r;
    std::string* error;
    // Keeps only the first failing field: once `error` is set, later failures leave it alone, so
    // the error names where decoding first broke. It returns the reader's state, so a decoder can
    // end with `return f.Check(...)`.
    bool Check(const char* field) {
        if (r.Ok())
            return true;
        if (error->empty())
            *error = field;
        return false;
    }
};

// Prints a decoded activation request as one record named activation; protseqs print as 4-digit
// hex, and objectName only when the request has one.
void PrintRequest(FieldPrinter& out, const ActivationRequest& request) {
    FieldPrinter record = out.Record("activation");
    record.Guid("clsid", request.clsid);
    FieldPrinter iids = record.List("iids");
    for (const IID& iid : request.iids)
        iids.Guid(nullptr, iid);
    char version[16];
    std::snprintf(version, sizeof version, "%u.%u", request.clientVersion.major,
                  request.clientVersion.minor);
    record.Symbol("clientVersion", version);
    record.Hex("classContext", request.classContext);
    record.Hex("activationFlags", request.activationFlags);
    record.Unsigned("clientImpLevel", request.clientImpLevel);
    FieldPrinter protseqs = record.List("protseqs");
    for (uint16_t p : request.protseqs)
        protseqs.Hex(nullptr, p, 4);
    record.Unsigned("authnLevel", request.defaultAuthnLevel);
    if (request.objectName)
        record.Text("objectName", *request.objectName);
}

// Prints a decoded activation reply; an interface whose OBJREF is empty prints its objref as null
// instead of being decoded.
void PrintReply(FieldPrinter& out, const ActivationReply& reply) {
    FieldPrinter record = out.Record("activation");
    record.Hex("oxid", reply.oxid, 16);
    PrintBindings(record, "oxidBindings", reply.oxidBindings);
    record.Guid("remUnknown", reply.remUnknown);
    record.Unsigned("authnHint", reply.authnHint);
    char version[16];
    std::snprintf(version, sizeof version, "%u.%u", reply.serverVersion.major,
                  reply.serverVersion.minor);
    record.Symbol("serverVersion", version);
    FieldPrinter list = record.List("interfaces");
    for (const InterfaceResult& i : reply.interfaces) {
        FieldPrinter r = list.Record(nullptr);
        r.Guid("iid", i.iid);
        r.Result("result", i.result);
        if (i.objref.empty())
            r.Null("objref");
        else
            r.ObjRef("objref", i.objref);
    }
}

// Decodes ISystemActivator calls in two stages: the stub yields the ORPC header and the
// activation-properties blob, then that blob is decoded as a request or a reply. When the blob
// does not decode, its raw octets are printed through ObjRef before returning false, so the output
// still shows them, and `error` names the parameter.
bool ScmActivator(uint16_t opnum, bool reply, std::span<const uint8_t> stub, bool little,
                  FieldPrinter& out, std::string* error) {
    if (!reply) {
        OrpcThis orpc;
        std::vector<uint8_t> properties;
        if (!DecodeScmActivatorRequest(opnum, stub, little, &orpc, &properties)) {
            *error = "pActProperties";
            return false;
        }
        PrintOrpcThis(out, orpc);
        ActivationRequest request;
        if (FAILED(DecodeActivationPropertiesIn(properties, &request))) {
            out.ObjRef("pActProperties", properties);
            *error = "pActProperties";
            return false;
        }
        PrintRequest(out, request);
        return true;
    }
    OrpcThat orpc;
    std::vector<uint8_t> properties;
    HRESULT result = S_OK;
    if (!DecodeScmActivatorResponse(stub, little, &orpc, &properties, &result)) {
        *error = "ppActProperties";
        return false;
    }
    PrintOrpcThat(out, orpc);
    // An empty properties blob prints no activation record; only the return code follows.
    if (!properties.empty()) {
        ActivationReply answer;
        if (FAILED(DecodeActivationPropertiesOut(properties, &answer))) {
            out.ObjRef("ppActProperties", properties);
            *error = "ppActProperties";
            return false;
        }
        PrintReply(out, answer);
    }
    out.Result("return", result);
    return true;
}

// IActivation has a single method, so no opnum is taken. The request is decoded in both
// directions; for a reply it comes from requestStub.
bool RemoteActivation(bool reply, std::span<const uint8_t> stub, bool little,
                      std::span<const uint8_t> requestStub, FieldPrinter& out, std::string* error) {
    OrpcThis orpcThis;
    ActivationRequest request;
    uint32_t mode = 0;
    const bool haveRequest = DecodeRemoteActivationRequest(reply ? requestStub : stub, little,
                                                           &orpcThis, &request, &mode);
    if (!reply) {
        if (!haveRequest) {
            *error = "request";
            return false;
        }
        PrintOrpcThis(out, orpcThis);
        out.Hex("Mode", mode);
        PrintRequest(out, request);
        return true;
    }
    // The answer's arrays are as long as the request's: without it they cannot be read.
    if (!haveRequest) {
        *error = "request";
        return false;
    }
    OrpcThat orpc;
    ActivationReply answer;
    HRESULT result = S_OK;
    uint32_t status = 0;
    if (!DecodeRemoteActivationResponse(stub, little, request.iids.size(), &orpc, &answer, &result,
                                        &status)) {
        *error = "reply";
        return false;
    }
    // The reply carries no IIDs, so each InterfaceResult takes the IID asked at the same index;
    // the response decoder was sized with request.iids.size(), so the two lists pair up index by
    // index.
    for (size_t i = 0; i < answer.interfaces.size(); ++i)
        answer.interfaces[i].iid = request.iids[i];
    PrintOrpcThat(out, orpc);
    out.Result("phr", result);
    PrintReply(out, answer);
    out.Result("return", static_cast<HRESULT>(status));
    return true;
}

// Decodes IObjectExporter stubs directly with the NDR reader. Values are printed as they are read,
// and the reader's state is checked once after each group, so a failure anywhere in a group is
// reported under that group's last field name.
bool ObjectExporter(uint16_t opnum, bool reply, std::span<const uint8_t> stub, bool little,
                    FieldPrinter& out, std::string* error) {
    NdrReader r(stub, little);
    Fields f{r, error};
    if (!reply) {
        switch (opnum) {
            case kOpResolveOxid:
            case kOpResolveOxid2: {
                out.Hex("pOxid", r.U64(), 16);
                const uint16_t count = r.U16();
                out.Unsigned("cRequestedProtseqs", count);
                FieldPrinter list = out.List("arRequestedProtseqs");
                // The array's conformance must equal cRequestedProtseqs, which was sent before it;
                // a mismatch fails the reader, so the loop prints nothing more.
                const uint32_t max = r.Conformance(2);
                if (r.Ok() && max != count)
                    r.Fail();
                for (uint32_t i = 0; i < max && r.Ok(); ++i)
                    list.Hex(nullptr, r.U16(), 4);
                return f.Check("arRequestedProtseqs");
            }
            case kOpSimplePing:
                out.Hex("pSetId", r.U64(), 16);
                return f.Check("pSetId");
            case kOpComplexPing: {
                out.Hex("pSetId", r.U64(), 16);
                out.Unsigned("SequenceNum", r.U16());
                const uint16_t add = r.U16();
                const uint16_t del = r.U16();
                out.Unsigned("cAddToSet", add);
                out.Unsigned("cDelFromSet", del);
                // Checked before the OID sets, so a short stub stops here instead of going on to
                // the pointers.
                if (!f.Check("cDelFromSet"))
                    return false;
                // Each OID set is a top-level unique pointer to a conformant U64 array whose size
                // must match its count. TopLevelUnique's result is not looked at, so a null
                // pointer leaves an empty list.
                auto oids = [&](const char* name, uint16_t count) {
                    FieldPrinter list = out.List(name);
                    r.TopLevelUnique([&](NdrReader& p) {
                        const uint32_t max = p.Conformance(8);
                        if (p.Ok() && max != count)
                            p.Fail();
                        for (uint32_t i = 0; i < max && p.Ok(); ++i)
                            list.Hex(nullptr, p.U64(), 16);
                    });
                    return f.Check(name);
                };
                // && stops at the first failed set, so DelFromSet is not read once AddToSet has
                // failed.
                return oids("AddToSet", add) && oids("DelFromSet", del);
            }
            default:
                return true;  // ServerAlive, ServerAlive2: no parameters
        }
    }
    // A DualStringArray behind a top-level unique pointer: if present it prints the bindings; a
    // null pointer with a sound reader prints null; a read failure leaves the name to Check.
    auto bindings = [&](const char* name) {
        DualStringArray value;
        if (r.TopLevelUnique([&](NdrReader& p) { ReadDualStringArray(p, &value); }))
            PrintBindings(out, name, value);
        else if (r.Ok())
            out.Null(name);
        return f.Check(name);
    };
    switch (opnum) {
        case kOpResolveOxid:
        case kOpResolveOxid2:
            if (!bindings("ppdsaOxidBindings"))
                return false;
            out.Guid("pipidRemUnknown", r.Guid());
            out.Unsigned("pAuthnHint", r.U32());
            // Only ResolveOxid2's reply carries a COM version, placed between the authentication
            // hint and the return code.
            if (opnum == kOpResolveOxid2) {
                const uint16_t major = r.U16();
                const uint16_t minor = r.U16();
                out.Symbol("pComVersion", std::to_string(major) + "." + std::to_string(minor));
            }
            if (!f.Check("pAuthnHint"))
                return false;
            break;
        case kOpComplexPing:
            out.Hex("pSetId", r.U64(), 16);
            out.Unsigned("pPingBackoffFactor", r.U16());
            if (!f.Check("pPingBackoffFactor"))
                return false;
            break;
        // The version comes before the bindings here, the reverse of ResolveOxid2's order, and a
        // reserved U32 follows the bindings.
        case kOpServerAlive2: {
            const uint16_t major = r.U16();
            const uint16_t minor = r.U16();
            out.Symbol("pComVersion", std::to_string(major) + "." + std::to_string(minor));
            if (!bindings("ppdsaOrBindings"))
                return false;
            out.Unsigned("pReserved", r.U32());
            break;
        }
        // Other opnums, SimplePing and ServerAlive among them, print only the return code.
        default:
            break;
    }
    out.Result("return", static_cast<HRESULT>(r.U32()));
    return f.Check("return");
}

// Decodes IRemUnknown and IRemUnknown2 calls from opnum 3 up. A request is read and printed by
// readRequest. A reply first reruns readRequest on requestStub into a printer that discards its
// output, only to learn the count asked; it then reads ORPCTHAT and the reply's arrays.
bool RemUnknown(uint16_t opnum, bool reply, std::span<const uint8_t> stub, bool little,
                std::span<const uint8_t> requestStub, FieldPrinter& out, std::string* error) {
    // The request's counts size the reply's arrays; read it first when there is one.
    uint16_t requested = 0;
    // Set only when the whole request read cleanly; only then must each reply array's conformance
    // equal `requested`, otherwise the reply's own conformance is taken as it stands.
    bool haveCount = false;
    auto readRequest = [&](NdrReader& r, FieldPrinter& print, std::string* err) {
        Fields f{r, err};
        OrpcThis orpc;
        if (!ReadOrpcThis(r, &orpc))
            return f.Check("ORPCTHIS");
        PrintOrpcThis(print, orpc);
        switch (opnum) {
            case kOpRemQueryInterface:
            case kOpRemQueryInterface2: {
                print.Guid("ripid", r.Guid());
                // Only RemQueryInterface has cRefs; RemQueryInterface2 goes from the IPID straight
                // to the IID count.
                if (opnum == kOpRemQueryInterface)
                    print.Unsigned("cRefs", r.U32());
                requested = r.U16();
                print.Unsigned("cIids", requested);
                if (!f.Check("cIids"))
                    return false;
                std::vector<IID> iids;
                ReadGuidArray(r, requested, &iids);
                FieldPrinter list = print.List("iids");
                for (const IID& iid : iids)
                    list.Guid(nullptr, iid);
                break;
            }
            case kOpRemAddRef:
            case kOpRemRelease: {
                requested = r.U16();
                print.Unsigned("cInterfaceRefs", requested);
                if (!f.Check("cInterfaceRefs"))
                    return false;
                std::vector<RemInterfaceRef> refs;
                ReadInterfaceRefs(r, requested, &refs);
                FieldPrinter list = print.List("InterfaceRefs");
                for (const RemInterfaceRef& ref : refs) {
                    FieldPrinter item = list.Record(nullptr);
                    item.Guid("ipid", ref.ipid);
                    item.Unsigned("cPublicRefs", ref.publicRefs);
                    item.Unsigned("cPrivateRefs", ref.privateRefs);
                }
                break;
            }
            default:
                break;
        }
        haveCount = r.Ok();
        // Both arms end with an array, so the final check is named after it.
        return f.Check(opnum == kOpRemAddRef || opnum == kOpRemRelease ? "InterfaceRefs" : "iids");
    };
    if (!reply) {
        NdrReader r(stub, little);
        return readRequest(r, out, error);
    }
    if (!requestStub.empty()) {
        NdrReader r(requestStub, little);
        DecodedValue ignored;
        // A FieldPrinter over a throwaway DecodedValue, so the request is parsed but not printed.
        // Its error is dropped too; a failed request only leaves haveCount false.
        FieldPrinter discard(&ignored);
        std::string requestError;
        readRequest(r, discard, &requestError);
    }
    NdrReader r(stub, little);
    Fields f{r, error};
    OrpcThat orpc;
    if (!ReadOrpcThat(r, &orpc))
        return f.Check("ORPCTHAT");
    PrintOrpcThat(out, orpc);
    // A reply's count must be what was asked; without the request, what it says.
    auto count = [&](NdrReader& p, size_t minimum) {
        // `minimum` is each element's least wire size: 4 for an HRESULT, and 4 + 40 for a
        // REMQIRESULT (an HRESULT plus a STDOBJREF of two U32s, two U64s and a 16-octet IPID).
        const uint32_t max = p.Conformance(minimum);
        if (p.Ok() && haveCount && max != requested)
            p.Fail();
        return max;
    };
    switch (opnum) {
        case kOpRemQueryInterface: {
            FieldPrinter list = out.List("ppQIResults");
            const bool present = r.TopLevelUnique([&](NdrReader& p) {
                const uint32_t max = count(p, 4 + 40);
                for (uint32_t i = 0; i < max && p.Ok(); ++i) {
                    // Each REMQIRESULT is aligned to 8 because its STDOBJREF holds the 64-bit OXID
                    // and OID.
                    p.Align(8);
                    FieldPrinter item = list.Record(nullptr);
                    item.Result("hResult", static_cast<HRESULT>(p.U32()));
                    StdObjRef std;
                    // A STDOBJREF that does not read ends the list; that item's hResult has
                    // already been printed.
                    if (!ReadStdObjRef(p, &std))
                        break;
                    FieldPrinter s = item.Record("std");
                    s.Hex("flags", std.flags);
                    s.Unsigned("cPublicRefs", std.publicRefs);
                    s.Hex("oxid", std.oxid, 16);
                    s.Hex("oid", std.oid, 16);
                    s.Guid("ipid", std.ipid);
                }
            });
            if (!f.Check("ppQIResults"))
                return false;
            // A null ppQIResults pointer, with the reader still sound, prints null for the field.
            if (!present)
                out.Null("ppQIResults");
            break;
        }
        case kOpRemAddRef: {
            FieldPrinter list = out.List("pResults");
            const uint32_t max = count(r, 4);
            for (uint32_t i = 0; i < max && r.Ok(); ++i)
                list.Result(nullptr, static_cast<HRESULT>(r.U32()));
            if (!f.Check("pResults"))
                return false;
            break;
        }
        // phr and ppMIF are two separate conformant arrays, each read through r.Construct, and
        // each is checked against the requested count when there is one.
        case kOpRemQueryInterface2: {
            FieldPrinter results = out.List("phr");
            r.Construct([&](NdrReader& c) {
                const uint32_t max = count(c, 4);
                for (uint32_t i = 0; i < max && c.Ok(); ++i)
                    results.Result(nullptr, static_cast<HRESULT>(c.U32()));
            });
            if (!f.Check("phr"))
                return false;
            FieldPrinter pointers = out.List("ppMIF");
            std::vector<std::vector<uint8_t>> objrefs;
            std::vector<bool> present;
            r.Construct([&](NdrReader& c) {
                const uint32_t max = count(c, 4);
                // objrefs is sized first so that each pointee lambda can write its own slot.
                // `present` grows by one per element read, and the loop below runs only after the
                // check has passed, when it has one entry per slot.
                objrefs.resize(c.Ok() ? max : 0);
                for (uint32_t i = 0; i < max && c.Ok(); ++i) {
                    // `i` is captured by value, so the lambda writes the slot it was made for
                    // whenever UniquePointer calls it.
                    present.push_back(c.UniquePointer(
                        [&, i](NdrReader& p) { ReadInterfacePointer(p, &objrefs[i]); }));
                }
            });
            if (!f.Check("ppMIF"))
                return false;
            for (size_t i = 0; i < objrefs.size(); ++i) {
                if (present[i])
                    pointers.ObjRef(nullptr, objrefs[i]);
                else
                    pointers.Null(nullptr);
            }
            break;
        }
        default:
            break;
    }
    out.Result("return", static_cast<HRESULT>(r.U32()));
    return f.Check("return");
}

}  // namespace

// nullptr for an IID outside the table.
const char* RuntimeInterfaceName(REFIID iid) {
    const Names* n = Find(iid);
    return n ? n->name : nullptr;
}

// Empty for an IID outside the table, for an opnum past its list, and for ISystemActivator's
// unnamed opnums 0 to 2. Example: opnum 6 gives "" for IRemUnknown and "RemQueryInterface2" for
// IRemUnknown2.
std::string RuntimeMethodName(REFIID iid, uint16_t opnum) {
    const Names* n = Find(iid);
    if (!n || opnum >= n->methods.size())
        return "";
    return n->methods[opnum];
}

// Routes by IID: the object exporter, ISystemActivator and IActivation have their own decoders,
// and any other IID is decoded as IRemUnknown(2). `request` is the matching request stub, used
// only by the IActivation and IRemUnknown decoders.
bool DecodeRuntimeStub(REFIID iid, uint16_t opnum, bool reply, std::span<const uint8_t> stub,
                       bool littleEndian, std::span<const uint8_t> request, FieldPrinter& out,
                       std::string* error) {
    if (iid == IID_IObjectExporter)
        return ObjectExporter(opnum, reply, stub, littleEndian, out, error);
    if (iid == kISystemActivator)
        return ScmActivator(opnum, reply, stub, littleEndian, out, error);
    if (iid == kIActivation.uuid)
        return RemoteActivation(reply, stub, littleEndian, request, out, error);
    // Opnums 0 to 2 are the IUnknown methods, which have no stub format here, so they fail with
    // error "operation".
    if (opnum < 3) {
        *error = "operation";
        return false;
    }
    return RemUnknown(opnum, reply, stub, littleEndian, request, out, error);
}

}  // namespace detail
}  // namespace korva::dcom
