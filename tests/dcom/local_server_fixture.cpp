// A program registered with LocalServer32 for the activation service's tests: it serves the
// simulation server's class from its own process, through its own object exporter, as a local
// server program does (started by dcomd with -Embedding).
#include "tests/dcom/simulation_server_factory.h"
#include "tools/dcomd/local_server_host.h"

int main(int argc, char** argv) {
    return korva::dcomd::ServeClassForService(argc, argv, [](const CLSID&, IUnknown** classObject) {
        return korva::test::MakeSimulationServerFactory(classObject);
    });
}
