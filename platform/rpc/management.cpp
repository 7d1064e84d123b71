#include <algorithm>

#include "platform/rpc/detail/management.h"
#include "platform/rpc/ndr.h"

namespace korva::rpc::detail {

namespace {

enum Operation : uint16_t {
    kInqIfIds = 0,
    kInqStats = 1,
    kIsServerListening = 2,
    kStopServerListening = 3,
    kInqPrincName = 4,
};

// The bounds the interface declares for what a caller asks (range attributes).
constexpr uint32_t kMaxStatistics = 50;
constexpr uint32_t kMaxPrincipalName = 4096;
// The four counters, in the order the interface defines: calls in, calls out, packets in,
// packets out.
constexpr uint32_t kStatistics = 4;
// Authentication services a principal name is asked for: SPNEGO and NTLM, the ones we speak.
constexpr uint32_t kAuthnSpnego = 9;
constexpr uint32_t kAuthnWinNt = 10;

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusAccessDenied = 5;            // ERROR_ACCESS_DENIED
constexpr uint32_t kStatusInsufficientBuffer = 122;    // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kStatusUnknownAuthnService = 1747;  // RPC_S_UNKNOWN_AUTHN_SERVICE

void IfIds(NdrWriter& w, const std::vector<SyntaxId>& ids) {
    w.Construct([&](NdrWriter& w) {
        w.TopLevelUnique(true, [&](NdrWriter& w) {
            const auto count = static_cast<uint32_t>(ids.size());
            w.Conformance(count);
            w.U32(count);
            for (const SyntaxId& id : ids)
                w.UniquePointer(true, [id](NdrWriter& w) {
                    w.Guid(id.uuid);
                    w.U16(id.major);
                    w.U16(id.minor);
                });
        });
    });
    w.U32(kStatusOk);
}

uint32_t Stats(NdrReader& r, NdrWriter& w, const ServerCounters& counters) {
    const uint32_t asked = r.U32();
    if (!r.Ok() || asked > kMaxStatistics)
        return kFaultBadStubData;
    const uint32_t values[kStatistics] = {counters.callsIn.load(), 0, counters.packetsIn.load(),
                                          counters.packetsOut.load()};
    const uint32_t count = std::min(asked, kStatistics);
    w.U32(count);
    w.Conformance(count);
    for (uint32_t i = 0; i < count; ++i)
        w.U32(values[i]);
    w.U32(kStatusOk);
    return 0;
}

uint32_t PrincipalName(NdrReader& r, NdrWriter& w, const std::string& principal) {
    const uint32_t service = r.U32();
    const uint32_t size = r.U32();
    if (!r.Ok() || size > kMaxPrincipalName)
        return kFaultBadStubData;
    uint32_t status = kStatusOk;
    std::string name;
    if (service != kAuthnWinNt && service != kAuthnSpnego)
        status = kStatusUnknownAuthnService;
    else if (principal.size() + 1 > size)
        status = kStatusInsufficientBuffer;
    else
        name = principal;
    // A [string] array of `size` octets: the name and its NUL, or nothing at all when not even
    // the NUL fits.
    const uint32_t actual = size == 0 ? 0 : static_cast<uint32_t>(name.size() + 1);
    w.Conformance(size);
    w.Variance(0, actual);
    w.Bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    if (actual)
        w.U8(0);
    w.Align(4);
    w.U32(status);
    return 0;
}

}  // namespace

Handler MakeManagementHandler(std::function<std::vector<SyntaxId>()> interfaces,
                              const ServerCounters* counters, std::string principal) {
    return [interfaces = std::move(interfaces), counters, principal = std::move(principal)](
               const CallContext& call, std::span<const uint8_t> in, std::vector<uint8_t>* out) {
        NdrReader r(in, call.littleEndian);
        NdrWriter w;
        uint32_t fault = 0;
        switch (call.opnum) {
            case kInqIfIds:
                IfIds(w, interfaces());
                break;
            case kInqStats:
                fault = Stats(r, w, *counters);
                break;
            case kIsServerListening:
                w.U32(kStatusOk);
                w.U32(1);  // listening: it answered
                break;
            case kStopServerListening:
                w.U32(kStatusAccessDenied);  // a service is stopped by its administrator only
                break;
            case kInqPrincName:
                fault = PrincipalName(r, w, principal);
                break;
            default:
                return kFaultOpRangeError;
        }
        if (fault == 0)
            *out = w.Take();
        return fault;
    };
}

}  // namespace korva::rpc::detail
