#include "host/edit_module.h"

#include <dlfcn.h>

#include <memory>

#include "host/commands.h"
#include "host/program_files.h"

namespace korva {
namespace {

std::unique_ptr<HostWindow> CreateFromModule(const std::string& title, std::string& error) {
    // The module brings the windowing library, whose global state cannot be unmapped safely:
    // once loaded it stays for the rest of the process.
    static void* module = nullptr;
    if (!module) {
        module = dlopen(FindBesideProgram(kEditModuleName).c_str(),
                        RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!module) {
            const char* why = dlerror();
            error = std::string("the parameter dialog is not available: ") +
                    (why ? why : kEditModuleName);
            return nullptr;
        }
    }
    auto create = reinterpret_cast<CreateHostWindowFn>(dlsym(module, kCreateHostWindowExport));
    if (!create) {
        error = std::string("the parameter dialog is not available: ") + kEditModuleName +
                " lacks " + kCreateHostWindowExport;
        return nullptr;
    }
    return std::unique_ptr<HostWindow>(create(title, error));
}

}  // namespace

void InstallEditModule() {
    SetHostWindowFactory(CreateFromModule);
}

}  // namespace korva
