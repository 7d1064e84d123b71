// A stand-in for the surrogate program that speaks its protocol with the service, on the
// channel the service gives it (--channel FD), and nothing else: it answers each activation
// with an OBJREF whose IPID carries its own process id (so a test can tell a new surrogate from
// the old one) and public references as many as the activating account's name has characters,
// and it crashes when asked for kCrashIid.
// "--fail-start" makes it refuse to start; "--silent" makes it never answer; "--bad-fail"
// answers every activation with a failure whose code is not hexadecimal; "--chatty" prints to
// its standard output and error, as a hosted module may, before each of its lines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/dcom/activation.h"

namespace {

constexpr GUID kCrashIid = MakeGuid("DEADDEAD-0000-0000-0000-000000000000");

}  // namespace

int main(int argc, char** argv) {
    using namespace korva;
    using namespace korva::dcom;
    bool failStart = false, silent = false, badFail = false, chatty = false;
    int channel = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        failStart |= arg == "--fail-start";
        silent |= arg == "--silent";
        badFail |= arg == "--bad-fail";
        chatty |= arg == "--chatty";
        if (arg == "--channel" && i + 1 < argc)
            channel = std::atoi(argv[i + 1]);
    }
    if (channel < 0)
        return 2;
    FILE* in = fdopen(dup(channel), "r");
    FILE* out = fdopen(channel, "w");
    if (!in || !out)
        return 2;
    const auto say = [&](const std::string& line) {
        if (chatty) {
            std::printf("a module's words on standard output\n");
            std::fflush(stdout);
            std::fprintf(stderr, "fake_surrogate: a module's complaint\n");
        }
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };
    if (failStart) {
        say("fail 80004005");
        return 1;
    }
    say("ready");
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = getline(&buffer, &capacity, in)) > 0) {
        std::istringstream in(std::string(buffer, static_cast<size_t>(length)));
        std::string verb, factory, user, text;
        in >> verb >> factory >> user;
        if (silent)
            continue;
        if (badFail) {
            say("fail 8000ZZZZ");
            continue;
        }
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
            say("fail 80070057");
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : properties) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        say("ok " + hex);
    }
    free(buffer);
    return 0;
}
