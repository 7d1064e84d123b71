// BSTR as a FLAGGED_WORD_BLOB.
#include "platform/dcom/oaut.h"

namespace korva::dcom {

using rpc::NdrReader;
using rpc::NdrWriter;

namespace {
constexpr uint32_t kNullBstr = 0xFFFFFFFF;
}  // namespace

// Writes conformance, byte count, unit count, then the units; "ab" gives 2, 4, 2, 'a', 'b'. A null
// text gives conformance 0, the kNullBstr flag as byte count, unit count 0, and no units.
void WriteBstrBody(NdrWriter& w, const char16_t* text) {
    if (!text) {
        w.Conformance(0);
        w.U32(kNullBstr);
        w.U32(0);
        return;
    }
    // SysStringLen reads the length the BSTR carries, so `text` must be a real BSTR. Any NUL units
    // inside it are written like any other unit.
    const uint32_t units = SysStringLen(const_cast<BSTR>(text));
    w.Conformance(units);
    w.U32(units * 2);
    w.U32(units);
    for (uint32_t i = 0; i < units; ++i)
        w.U16(text[i]);
}

void WriteBstr(NdrWriter& w, const char16_t* text) {
    // The pointer is always written as present: a null text travels as the flagged body, never as
    // a null pointer.
    w.UniquePointer(true, [text](NdrWriter& w) { WriteBstrBody(w, text); });
}

bool ReadBstrBody(NdrReader& r, BSTR* text) {
    *text = nullptr;
    const uint32_t conformance = r.Conformance(2);
    const uint32_t bytes = r.U32();
    const uint32_t units = r.U32();
    if (!r.Ok())
        return false;
    const bool null = bytes == kNullBstr;
    // The unit count must match the byte count rounded up (5 bytes give 3, 4 give 2), and the
    // conformance must match the unit count. When the null flag is set, both counts must be 0.
    const uint64_t expected = null ? 0 : (uint64_t{bytes} + 1) / 2;
    if (units != expected || conformance != units) {
        r.Fail();
        return false;
    }
    std::u16string data(units, u'\0');
    for (uint32_t i = 0; i < units; ++i)
        data[i] = static_cast<char16_t>(r.U16());
    if (!r.Ok())
        return false;
    if (null)
        return true;
    // SysAllocStringLen(nullptr, 0) would be the null BSTR: the empty text needs a buffer.
    *text = SysAllocStringLen(data.c_str(), units);
    if (!*text) {
        r.Fail();
        return false;
    }
    return true;
}

// ReadBstrBody's result can be dropped because each of its failures leaves the reader failed, so
// r.Ok() reports them. An absent pointer leaves `*text` null.
bool ReadBstr(NdrReader& r, BSTR* text) {
    *text = nullptr;
    r.UniquePointer([text](NdrReader& r) { ReadBstrBody(r, text); });
    return r.Ok();
}

}  // namespace korva::dcom
