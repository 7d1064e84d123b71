// The NDR reader on any stub, driven by a small program taken from the input's first octets:
// each program octet reads one construct (primitives, arrays, strings, the three pointer kinds
// with nested pointees, GUIDs) so that every path of the reader meets hostile data. It must never
// crash or read out of bounds, never allocate beyond what the stub holds, and once failed it
// must stay failed and read nothing more.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>

#include "platform/rpc/ndr.h"

using korva::rpc::NdrReader;

namespace {

void Run(NdrReader& r, std::span<const uint8_t> program, size_t& pc, int depth) {
    while (pc < program.size() && r.Ok()) {
        const uint8_t op = program[pc++];
        switch (op % 16) {
            case 0:
                r.U8();
                break;
            case 1:
                r.U16();
                break;
            case 2:
                r.U32();
                break;
            case 3:
                r.U64();
                break;
            case 4:
                r.F64();
                break;
            case 5:
                r.Guid();
                break;
            case 6: {
                std::u16string text;
                r.WideString(&text);
                if (r.Ok() && text.size() * 2 > r.Position())
                    std::abort();
                break;
            }
            case 7: {
                std::string text;
                r.NarrowString(&text);
                break;
            }
            case 8: {  // a conformant array of u32
                const uint32_t n = r.Conformance(4);
                if (r.Ok() && size_t(n) * 4 > r.Remaining())
                    std::abort();
                for (uint32_t i = 0; i < n && r.Ok(); ++i)
                    r.U32();
                break;
            }
            case 9: {  // a conformant varying array of u16
                const uint32_t max = r.Conformance(0);
                uint32_t offset = 0, actual = 0;
                if (r.Variance(max, 2, &offset, &actual))
                    for (uint32_t i = 0; i < actual && r.Ok(); ++i)
                        r.U16();
                break;
            }
            case 10:
            case 11:
            case 12:
            case 13: {  // pointers whose pointees run the rest of the program
                if (depth > 200)
                    break;
                // Pointees run after this call has returned (deferred): the program is
                // captured by value; pc is the top-level counter, which outlives them.
                auto pointee = [program, &pc, depth](NdrReader& inner) {
                    Run(inner, program, pc, depth + 1);
                };
                if (op % 16 == 10)
                    r.UniquePointer(pointee);
                else if (op % 16 == 11)
                    r.RefPointer(pointee);
                else if (op % 16 == 12)
                    r.FullPointer(pointee);
                else
                    r.TopLevelUnique(pointee);
                break;
            }
            case 14:
                if (depth <= 200)
                    r.Construct([program, &pc, depth](NdrReader& inner) {
                        Run(inner, program, pc, depth + 1);
                    });
                break;
            case 15:
                return;  // end of this construct
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t programLength = std::min<size_t>(data[0], size - 1);
    std::span<const uint8_t> program(data + 1, programLength);
    std::span<const uint8_t> stub(data + 1 + programLength, size - 1 - programLength);
    for (bool little : {true, false}) {
        NdrReader r(stub, little);
        size_t pc = 0;
        r.Construct([&](NdrReader& inner) { Run(inner, program, pc, 0); });
        if (!r.Ok()) {
            const size_t at = r.Position();
            if (r.U32() != 0 || r.Position() != at || r.Remaining() != 0 || r.Bytes(1).size())
                std::abort();
        }
        if (r.Position() > stub.size())
            std::abort();
    }
    return 0;
}
