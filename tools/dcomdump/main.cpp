// dcomdump: DCOM calls in a packet capture, decoded by the same tables that serve and call them.
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "opc/opc_marshal.h"
#include "tools/dcomdump/capture.h"
#include "tools/dcomdump/dissector.h"
#include "tools/dcomdump/output.h"
#include "tools/dcomdump/unsealer.h"

namespace {

// Printed for --help or -h, which ends the run with status 0 as soon as it is reached. Arguments
// after it are not looked at, but a wrong argument before it has already ended the run with status
// 2.
constexpr const char* kHelp =
    R"(Usage: dcomdump [--json] [--hex] [--context ID=INTERFACE]... [--users USERS] FILE

Shows the DCOM calls in FILE: a pcap or pcapng capture (tcpdump, Wireshark, tshark), or a hex
dump of DCE/RPC octets. Each TCP stream is followed in sequence order, DCE/RPC fragments are
joined, binds and alter_contexts tell which interface each presentation context is, and every
request and response is decoded by the tables this system's own proxies and stubs use:
interface and method, each parameter by name and value, ORPCTHIS/ORPCTHAT, OBJREFs, activation
properties, VARIANTs and the OPC records. NTLM messages are summarised; sealed (packet
privacy) stubs are shown as sealed, unless --users gives the password of the account that
logged on.

Options:
  --json   one JSON object per PDU and line: frame, direction, type, interface, opnum,
           method, call id, decoded fields, and "decode_error" naming the field where a stub
           could not be decoded
  --context ID=INTERFACE
           a context bound before the capture began is INTERFACE (an IID or a name such
           as IRemUnknown or IOPCSyncIO); may be given more than once
  --users USERS
           opens sealed stubs as the server would. USERS is a users file of dcomd's form
           (DOMAIN:USER:PASSWORD, or DOMAIN:USER:$NT$ and the NT hash in hex, a line each;
           only its owner may read it). From each NTLM logon in FILE and the account's
           password the session keys are worked out; each signed request and response is
           checked and decrypted in the order it was sent, then decoded as usual and marked
           "unsealed". A stub stays sealed, with the reason, when USERS has no password for
           the account, the password does not match the logon, the logon is not in FILE, or
           the signature does not verify
  --hex    FILE is a hex dump (found out by itself when FILE is not a capture): digit pairs,
           offsets and ASCII columns ignored; its PDUs are one association, requests from
           the client
  --help   this text

Exit status: 0 when FILE was read, 1 when it (or USERS) could not be, 2 for a wrong command line.
)";

// Tells a capture from a hex dump by its first four octets. They are read as one big-endian number
// and compared with the values pcap and pcapng files begin with, in either byte order. A file that
// cannot be opened, or holds fewer than four octets, counts as no capture, so main hands it to the
// hex reader, whose error then reports it.
bool LooksLikeCapture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char magic[4] = {};
    if (!in.read(reinterpret_cast<char*>(magic), 4))
        return false;
    const uint32_t m =
        uint32_t{magic[0]} << 24 | uint32_t{magic[1]} << 16 | uint32_t{magic[2]} << 8 | magic[3];
    return m == 0xA1B2C3D4 || m == 0xD4C3B2A1 || m == 0xA1B23C4D || m == 0x4D3CB2A1 ||
           m == 0x0A0D0D0A;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korva::dcomdump;
    // Registered before any PDU is seen, so the dissector's tables decode the OPC records as well
    // as the DCOM ones.
    korva::opc::RegisterOpcMarshalling();
    bool json = false, hex = false;
    std::string path, usersPath;
    // Context ids from --context with their interfaces. They are kept until the dissector exists
    // and then handed to it in command-line order.
    std::vector<std::pair<uint16_t, GUID>> assumed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "--hex") {
            hex = true;
        } else if (arg == "--users" || arg.rfind("--users=", 0) == 0) {
            // Both "--users FILE" and "--users=FILE" work. "--users" is 7 characters, so it yields
            // an empty value and the next argument is taken; "--users=a.txt" gives "a.txt" from
            // offset 8.
            usersPath = arg.size() > 7 ? arg.substr(8) : "";
            if (usersPath.empty() && i + 1 < argc)
                usersPath = argv[++i];
            if (usersPath.empty()) {
                std::cerr << "dcomdump: --users wants a users file\n";
                return 2;
            }
        } else if (arg == "--context" || arg.rfind("--context=", 0) == 0) {
            // The same two forms as --users: "--context" is 9 characters, and "--context=" puts
            // the value at offset 10.
            std::string value = arg.size() > 9 ? arg.substr(10) : "";
            if (value.empty() && i + 1 < argc)
                value = argv[++i];
            const size_t equals = value.find('=');
            GUID iid{};
            unsigned long id = 0;
            char* end = nullptr;
            // strtoul must stop exactly at the '=', and the number must fit a 16-bit context id.
            // "0=IRemUnknown" gives 0. "x=IRemUnknown" (nothing parsed, so end stays at offset 0)
            // and "70000=IRemUnknown" are both refused with status 2.
            if (equals != std::string::npos)
                id = std::strtoul(value.c_str(), &end, 10);
            if (equals == std::string::npos || end != value.c_str() + equals || id > 0xFFFF ||
                !ParseInterface(value.substr(equals + 1), &iid)) {
                std::cerr << "dcomdump: --context wants ID=INTERFACE, such as 0=IRemUnknown\n";
                return 2;
            }
            assumed.emplace_back(static_cast<uint16_t>(id), iid);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::cerr << "dcomdump: unknown option " << arg << " (see dcomdump --help)\n";
            return 2;
        } else if (path.empty()) {
            path = arg;
        } else {
            std::cerr << "dcomdump: one file at a time (see dcomdump --help)\n";
            return 2;
        }
    }
    if (path.empty()) {
        std::cerr << "dcomdump: no file given (see dcomdump --help)\n";
        return 2;
    }
    // The passwords are secrets, so the users file is held to the rule the server keeps: a
    // copy others can read is refused rather than used (the reason names the fix).
    UsersFile users{usersPath, {}};
    if (!usersPath.empty()) {
        std::string why;
        if (FAILED(korva::rpc::detail::LoadUsersFile(usersPath, &users.accounts, &why))) {
            std::cerr << "dcomdump: " << why << "\n";
            return 1;
        }
    }
    // Each decoded PDU is written as soon as the dissector reports it, as one JSON line or as a
    // text block on standard output.
    Dissector dissector([json](const PduRecord& r) {
        if (json)
            WriteJson(std::cout, r);
        else
            WriteText(std::cout, r);
    });
    for (const auto& [id, iid] : assumed)
        dissector.AssumeContext(id, iid);
    if (!usersPath.empty())
        dissector.UseUsers(&users);
    std::string error;
    // --hex forces the hex reader; otherwise the file's first octets decide. A capture runs
    // through TCP reassembly, whose stream data goes on to the dissector. The run exits 0 once the
    // file is read, however many PDUs were decoded.
    if (!hex && LooksLikeCapture(path)) {
        TcpReassembler tcp([&](const StreamData& d) { dissector.Data(d); });
        if (!ReadCaptureFile(path, tcp, &error)) {
            std::cerr << "dcomdump: " << path << ": " << error << "\n";
            return 1;
        }
        return 0;
    }
    // Anything not taken as a capture is read as hex, including a file that could not be opened;
    // that error exits 1. The octets go to the dissector as one association, with requests from
    // the client, as --help states.
    std::vector<uint8_t> octets;
    if (!ReadHexDump(path, &octets, &error)) {
        std::cerr << "dcomdump: " << error << "\n";
        return 1;
    }
    FeedHexStream(octets, dissector);
    return 0;
}
