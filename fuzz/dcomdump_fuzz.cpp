// dcomdump's dissector on arbitrary octets taken as one DCE/RPC association: PDU framing,
// contexts, fragments, pairing and every stub decoder behind them, with a users file so that
// logons are followed and signed calls checked.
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
    static const UsersFile users = [] {
        UsersFile file{"users", {{"*", "engineer", {}}}};
        korva::rpc::detail::NtHash("a long passphrase", &file.accounts[0].ntHash);
        return file;
    }();
    Dissector dissector([](const PduRecord& r) {
        std::ostringstream out;
        WriteText(out, r);
        WriteJson(out, r);
    });
    dissector.UseUsers(&users);
    FeedHexStream({data, size}, dissector);
    return 0;
}
