// A stand-in for the surrogate program that speaks its protocol with the service and nothing
// else: it answers each activation with an OBJREF whose IPID carries its own process id (so a
// test can tell a new surrogate from the old one) and public references as many as the
// activating account's name has characters, and it crashes when asked for kCrashIid.
// "--fail-start" makes it refuse to start; "--silent" makes it never answer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/dcom/activation.h"

namespace {

constexpr GUID kCrashIid = MakeGuid("DEADDEAD-0000-0000-0000-000000000000");

}  // namespace

int main(int argc, char** argv) {
    using namespace korva;
    using namespace korva::dcom;
    bool failStart = false;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        failStart |= arg == "--fail-start";
        silent |= arg == "--silent";
    }
    if (failStart) {
        std::cout << "fail 80004005" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, factory, user, text;
        in >> verb >> factory >> user;
        if (silent)
            continue;
        ActivationReply reply;
        reply.oxid = 0x0102030405060708;
        reply.oxidBindings.strings = {{kTowerTcp, u"127.0.0.1[40123]"}};
        reply.remUnknown = MakeGuid("0000A001-1111-2222-3333-444455556666");
        while (in >> text) {
            std::u16string wide(text.begin(), text.end());
            IID iid{};
            CLSIDFromString(wide.c_str(), &iid);
            if (iid == kCrashIid)
                std::abort();
            ObjRef ref;
            ref.iid = iid;
            ref.std.oxid = reply.oxid;
            ref.std.oid = factory == "1" ? 1 : 2;
            // The length of the activating account's name, so a test can see it arrived.
            ref.std.publicRefs = user == "-" ? 0 : static_cast<uint32_t>(user.size() / 2);
            ref.std.ipid.Data1 = static_cast<uint32_t>(getpid());
            ref.resolverAddress = reply.oxidBindings;
            InterfaceResult r{iid, S_OK, {}};
            EncodeObjRef(ref, &r.objref);
            reply.interfaces.push_back(r);
        }
        std::vector<uint8_t> properties;
        if (FAILED(EncodeActivationPropertiesOut(reply, &properties))) {
            std::cout << "fail 80070057" << std::endl;
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : properties) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        std::cout << "ok " << hex << std::endl;
    }
    return 0;
}
