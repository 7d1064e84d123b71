// The PDU reader and the reassembly of fragments on any bytes, as a server reads a connection:
// fragments one after another by their frag_length, request and response stubs put together
// within a bound, the verification trailer looked for in each complete stub. It must never
// crash, read out of bounds, or hold more than the bound; whatever decodes must decode the same
// way again, and a stub must lie inside its fragment.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/rpc/detail/fragments.h"
#include "platform/rpc/detail/pdu.h"
#include "platform/rpc/detail/verification.h"

using namespace korva::rpc;
using namespace korva::rpc::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kBound = 64 * 1024;
    std::span<const uint8_t> input(data, size);
    Reassembler reassembler(kBound);
    while (input.size() >= kHeaderSize) {
        Pdu header;
        if (FAILED(DecodeHeader(input, &header)))
            break;
        const size_t length = std::min<size_t>(header.fragLength, input.size());
        const auto fragment = input.first(length);
        input = input.subspan(length);
        Pdu pdu;
        if (FAILED(DecodePdu(fragment, &pdu)))
            continue;
        Pdu again;
        if (FAILED(DecodePdu(fragment, &again)) || again.type != pdu.type ||
            again.contexts.size() != pdu.contexts.size() ||
            again.results.size() != pdu.results.size())
            std::abort();
        if (pdu.type != kRequest && pdu.type != kResponse)
            continue;
        const auto stub = StubOf(pdu, fragment);
        if (!stub.empty() && (stub.data() < fragment.data() ||
                              stub.data() + stub.size() > fragment.data() + fragment.size()))
            std::abort();
        const HRESULT added = reassembler.Add(pdu, stub);
        if (added == S_OK) {
            VerificationExpect expect;
            expect.callId = reassembler.First().callId;
            const auto whole = reassembler.Take();
            if (whole.size() > kBound)
                std::abort();
            size_t at = whole.size();
            if (CheckVerificationTrailer(whole, expect, &at) == Verification::Valid &&
                at > whole.size())
                std::abort();
        }
    }
    return 0;
}
