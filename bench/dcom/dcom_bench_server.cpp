// The simulation server in a process of its own for the DCOM benchmarks: creates OPCSim.Server
// (registered in the registry that KORVA_REGISTRY names), exports its IOPCServer on loopback
// with NTLM from the users file given, prints "objref <hex>" for each of two server objects
// (one per authentication level benchmarked: a process has one proxy per object), and serves
// until it is killed.
//   dcom_bench_server USERS_FILE
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "opc/opc_da.h"
#include "opc/opc_marshal.h"
#include "platform/com/com.h"
#include "platform/dcom/exporter.h"

using namespace korva;

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    // Goes with the benchmark that started it, however that one ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ComInit com(COINIT_MULTITHREADED);
    opc::RegisterOpcMarshalling();
    dcom::ExporterOptions options;
    options.security.usersFile = argv[1];
    options.security.minimumLevel = rpc::AuthLevel::Integrity;
    options.security.log = [](std::string_view) {};
    if (FAILED(dcom::Exporter::Start(options)))
        return 1;
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(u"OPCSim.Server", &clsid)))
        return 1;
    std::vector<ComPtr<IOPCServer>> servers(2);
    for (ComPtr<IOPCServer>& server : servers) {
        std::vector<uint8_t> objref;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                                    server.AsOut())) ||
            FAILED(dcom::Exporter::Get().MarshalInterface(server.Get(), IID_IOPCServer, &objref)))
            return 1;
        std::printf("objref ");
        for (uint8_t b : objref)
            std::printf("%02x", b);
        std::printf("\n");
    }
    std::fflush(stdout);
    for (;;)
        pause();
}
