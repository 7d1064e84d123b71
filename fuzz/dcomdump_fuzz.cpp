// dcomdump's dissector on arbitrary octets taken as one DCE/RPC association: PDU framing,
// contexts, fragments, pairing and every stub decoder behind them.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "opc/opc_marshal.h"
#include "tools/dcomdump/dissector.h"
#include "tools/dcomdump/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (korva::opc::RegisterOpcMarshalling(), true);
    (void)registered;
    using namespace korva::dcomdump;
    Dissector dissector([](const PduRecord& r) {
        std::ostringstream out;
        WriteText(out, r);
        WriteJson(out, r);
    });
    FeedHexStream({data, size}, dissector);
    return 0;
}
