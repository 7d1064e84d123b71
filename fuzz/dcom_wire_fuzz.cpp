// The DCOM data-type readers (platform/dcom) on what any peer may send. The first octet chooses
// the reader, the second the byte order; the rest is the stub. A reader must never crash, read
// out of bounds or leak, and must stay failed once failed. What a reader takes and the writer can
// send again must read back as the same value: the object exporter and the proxies pass these
// values on, so a value that changes on its way through would reach the next peer altered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/com/variant.h"
#include "platform/dcom/dcom_types.h"
#include "platform/dcom/detail/safearray_wire.h"
#include "platform/dcom/detail/type_serialization.h"
#include "platform/dcom/oaut.h"
#include "platform/rpc/ndr.h"

using namespace korva;
using namespace korva::dcom;
using rpc::NdrReader;
using rpc::NdrWriter;

namespace {

using Stub = std::span<const uint8_t>;

// A failed reader reads nothing more.
void CheckStaysFailed(NdrReader& r) {
    if (r.Ok())
        return;
    const size_t at = r.Position();
    if (r.U32() != 0 || r.Position() != at || r.Remaining() != 0)
        std::abort();
}

template <typename T, typename Read, typename Write>
void RoundTrip(Stub stub, bool little, Read read, Write write) {
    NdrReader r(stub, little);
    T value;
    const bool ok = read(r, &value);
    if (ok != r.Ok())
        std::abort();
    CheckStaysFailed(r);
    if (!ok)
        return;
    NdrWriter w;
    if (!write(w, value))
        return;
    NdrReader again(w.Data());
    T second;
    if (!read(again, &second) || !(second == value) || again.Remaining() != 0)
        std::abort();
}

// Two variants the same as far as the wire carries them.
bool SameVariant(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR:
            if ((a.bstrVal == nullptr) != (b.bstrVal == nullptr))
                return false;
            return !a.bstrVal || (SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
                                  std::memcmp(a.bstrVal, b.bstrVal,
                                              SysStringLen(a.bstrVal) * sizeof(char16_t)) == 0);
        case VT_I1:
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return a.uiVal == b.uiVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
        case VT_R4:
            return a.ulVal == b.ulVal;
        default:  // the 8-octet values, compared as bits so that NaNs compare
            return a.ullVal == b.ullVal;
    }
}

void VariantCase(Stub stub, bool little) {
    VARIANT value;
    VariantInit(&value);
    NdrReader r(stub, little);
    r.Construct([&value](NdrReader& r) { ReadVariant(r, &value); });
    CheckStaysFailed(r);
    if (r.Ok()) {
        NdrWriter w;
        HRESULT written = S_OK;
        w.Construct([&](NdrWriter& w) { written = WriteVariant(w, value); });
        if (FAILED(written))  // every variant the reader makes can be sent on
            std::abort();
        VARIANT second;
        VariantInit(&second);
        NdrReader again(w.Data());
        again.Construct([&second](NdrReader& r) { ReadVariant(r, &second); });
        if (!again.Ok() || again.Remaining() != 0 || !SameVariant(value, second))
            std::abort();
        VariantClear(&second);
    }
    VariantClear(&value);
}

void BstrCase(Stub stub, bool little) {
    BSTR text = nullptr;
    NdrReader r(stub, little);
    r.Construct([&text](NdrReader& r) { ReadBstr(r, &text); });
    CheckStaysFailed(r);
    if (r.Ok()) {
        NdrWriter w;
        w.Construct([&text](NdrWriter& w) { WriteBstr(w, text); });
        BSTR second = nullptr;
        NdrReader again(w.Data());
        again.Construct([&second](NdrReader& r) { ReadBstr(r, &second); });
        VARIANT a, b;
        VariantInit(&a);
        VariantInit(&b);
        a.vt = b.vt = VT_BSTR;
        a.bstrVal = text;
        b.bstrVal = second;
        if (!again.Ok() || again.Remaining() != 0 || !SameVariant(a, b))
            std::abort();
        SysFreeString(second);
    }
    SysFreeString(text);
}

void ObjRefOctets(Stub octets) {
    ObjRef value;
    const HRESULT hr = DecodeObjRef(octets, &value);
    if (hr != S_OK)
        return;
    std::vector<uint8_t> again;
    if (EncodeObjRef(value, &again) != S_OK)
        std::abort();  // what was taken can be handed on
    ObjRef second;
    if (DecodeObjRef(again, &second) != S_OK || !(second == value))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t which = data[0];
    const bool little = (data[1] & 1) == 0;
    const Stub stub(data + 2, size - 2);
    const size_t blocks = CoTaskMemLiveBlocks();
    switch (which % 12) {
        case 0:
            RoundTrip<OrpcThis>(stub, little, ReadOrpcThis, [](NdrWriter& w, const OrpcThis& v) {
                WriteOrpcThis(w, v);
                return true;
            });
            break;
        case 1:
            RoundTrip<OrpcThat>(stub, little, ReadOrpcThat, [](NdrWriter& w, const OrpcThat& v) {
                WriteOrpcThat(w, v);
                return true;
            });
            break;
        case 2:
            RoundTrip<StdObjRef>(stub, little, ReadStdObjRef, [](NdrWriter& w, const StdObjRef& v) {
                WriteStdObjRef(w, v);
                return true;
            });
            break;
        case 3:
            RoundTrip<DualStringArray>(stub, little, ReadDualStringArrayPacket,
                                       WriteDualStringArrayPacket);
            break;
        case 4:
            RoundTrip<DualStringArray>(stub, little, ReadDualStringArray, WriteDualStringArray);
            break;
        case 5: {  // the units as a resolver's answer holds them
            if (stub.size() < 2)
                break;
            const uint16_t offset = uint16_t(stub[0] | stub[1] << 8);
            std::vector<uint16_t> units((stub.size() - 2) / 2);
            std::memcpy(units.data(), stub.data() + 2, units.size() * 2);
            DualStringArray value;
            if (!ParseDualStringUnits(units, offset, &value))
                break;
            uint16_t offsetAgain = 0;
            const auto again = DualStringUnits(value, &offsetAgain);
            DualStringArray second;
            if (again &&
                (!ParseDualStringUnits(*again, offsetAgain, &second) || !(second == value)))
                std::abort();
            break;
        }
        case 6:
            ObjRefOctets(stub);
            break;
        case 7: {  // an OBJREF inside a call
            NdrReader r(stub, little);
            std::vector<uint8_t> objref;
            r.Construct([&objref](NdrReader& r) { ReadInterfacePointer(r, &objref); });
            CheckStaysFailed(r);
            if (r.Ok()) {
                if (objref.size() > stub.size())
                    std::abort();
                ObjRefOctets(objref);
            }
            break;
        }
        case 8:
            VariantCase(stub, little);
            break;
        case 9:
            BstrCase(stub, little);
            break;
        case 10: {
            Stub body;
            bool bodyLittle = true;
            if (dcom::detail::OpenSerialized(stub, &body, &bodyLittle) &&
                (body.data() < stub.data() ||
                 body.data() + body.size() > stub.data() + stub.size()))
                std::abort();
            break;
        }
        case 11: {  // an array a variant carries, of the element type the next octet names
            if (stub.empty())
                break;
            const VARTYPE element = stub[0] % 32;
            if (!dcom::detail::SafeArrayElementReadable(element))
                break;
            NdrReader r(stub.subspan(1), little);
            r.Construct([element](NdrReader& r) { dcom::detail::SkipSafeArray(r, element); });
            CheckStaysFailed(r);
            break;
        }
    }
    if (CoTaskMemLiveBlocks() != blocks)  // nothing taken from the task allocator is kept
        std::abort();
    return 0;
}
