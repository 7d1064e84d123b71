// dcomd-surrogate: hosts one class's in-process module for the activation service, which
// starts it (see local_server_host.h for its arguments). The module's objects are reached
// through this process's object exporter, so a module that crashes ends only this process.
#include "tools/dcomd/local_server_host.h"

int main(int argc, char** argv) {
    return korva::dcomd::ServeClassForService(
        argc, argv, [](const CLSID& clsid, IUnknown** classObject) {
            return CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(classObject));
        });
}
