/*
 * Opens the help document that sits beside a module, using the PDF reader registered for ".pdf"
 * files. The reader's command line comes from the class registry: the ".pdf" key's default value
 * names a file type, and the walk then opens the keys shell, open and command and reads that key's
 * default value. The command line is cut down to the program path and handed, with the quoted
 * document path, to ShellExecute or to an injected opener. When nothing starts, RunHelpDocument
 * reports kPdfReaderNotFound through the hook held in a function-local static, or to stderr when
 * no hook is set.
 */
#include "components/help_launcher.h"

#include <cstdio>
#include <utility>

#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

HelpMessageHook& MessageHook() {
    static HelpMessageHook hook;
    return hook;
}

// Answers the offset of the first ".exe" in any letter case, so "C:\App\R.EXE /s" gives the index
// of ".EXE"; npos when there is none.
size_t FindExeIgnoringCase(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (StartsWithIgnoringAsciiCase(text.substr(i), ".exe"))
            return i;
    return std::string_view::npos;
}

}  // namespace

std::string HelpModulePath(const void* Module) {
    // A null Module stands for the running program itself.
    return Module ? GetModuleFileName(Module) : GetProgramFileName();
}

std::string HelpDocumentParameter(std::string_view modulePath) {
    // The quotes keep a folder with blanks together as one parameter.
    return "\"" + ExtractFilePath(modulePath) + kHelpDocumentName + "\"";
}

std::string ReduceReaderCommandLine(std::string_view commandLine) {
    std::string_view program = commandLine;
    // Text up to ".exe" plus its 4 characters wins: "\"C:\Program Files\R\r.exe\" /s \"%1\"" keeps
    // "\"C:\Program Files\R\r.exe", which becomes "C:\Program Files\R\r.exe" once the quotes are
    // removed.
    const size_t exe = FindExeIgnoringCase(commandLine);
    if (exe != std::string_view::npos) {
        program = commandLine.substr(0, exe + 4);
    } else {
        const size_t start = commandLine.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            program = {};
        } else if (commandLine[start] == '"') {
            const size_t close = commandLine.find('"', start + 1);
            program = commandLine.substr(
                start, close == std::string_view::npos ? close : close - start + 1);
        } else {
            const size_t blank = commandLine.find(' ', start);
            program =
                commandLine.substr(start, blank == std::string_view::npos ? blank : blank - start);
        }
    }
    std::string path;
    // Every quote is dropped, wherever it stands.
    for (char c : program)
        if (c != '"')
            path += c;
    return path;
}

std::optional<std::string> RegisteredReaderCommandLine() {
    // Reading is all the walk does, so reading rights suffice; asking for full access would
    // report "no reader" wherever the association may be read but not changed.
    TRegistry registry(KEY_READ);
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    if (!registry.OpenKeyReadOnly(".pdf"))
        return std::nullopt;
    // A missing default value reads as the empty text rather than ending the walk.
    const std::string typeName = registry.ReadString("").value_or(std::string());
    registry.CloseKey();
    // An empty type name skips opening a type key.
    if (!typeName.empty() && !registry.OpenKeyReadOnly(typeName))
        return std::nullopt;
    for (const char* key : {"shell", "open", "command"})
        if (!registry.OpenKeyReadOnly(key))
            return std::nullopt;
    std::string commandLine = registry.ReadString("").value_or(std::string());
    registry.CloseKey();
    return commandLine;
}

HelpLaunch LaunchHelpDocument(void* ownerWindow, std::string_view modulePath,
                              const ShellOpenFunction& shellOpen) {
    HelpLaunch launch;
    launch.parameters = HelpDocumentParameter(modulePath);
    const std::optional<std::string> commandLine = RegisteredReaderCommandLine();
    if (!commandLine)
        return launch;
    launch.readerRegistered = true;
    launch.program = ReduceReaderCommandLine(*commandLine);
    // An empty shellOpen falls back to the real ShellExecute.
    launch.shellAnswer = shellOpen ? shellOpen(ownerWindow, "open", launch.program.c_str(),
                                               launch.parameters.c_str(), nullptr, SW_SHOW)
                                   : ShellExecute(ownerWindow, "open", launch.program.c_str(),
                                                  launch.parameters.c_str(), nullptr, SW_SHOW);
    // Values of 32 or below are ShellExecute's error codes.
    launch.started = launch.shellAnswer > 32;
    return launch;
}

HelpMessageHook SetHelpMessageHook(HelpMessageHook hook) {
    // Answers the previous hook, so a caller can put it back.
    return std::exchange(MessageHook(), std::move(hook));
}

bool RunHelpDocument(void* OwnerWindow, const void* Module) {
    if (LaunchHelpDocument(OwnerWindow, HelpModulePath(Module)).started)
        return true;
    const HelpMessageHook hook = MessageHook();
    if (hook)
        hook(OwnerWindow, kPdfReaderNotFound);
    else
        std::fprintf(stderr, "%s\n", kPdfReaderNotFound);
    return false;
}
