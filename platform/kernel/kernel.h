// Kernel and shell services of the platform: tick counter, sleep, temporary files, module and
// computer names, the 16-bit-compatible file calls, the file version, string-resource libraries
// and the shell's "open".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/api.h"
#include "platform/kernel/wintypes.h"

// ---- Time ---------------------------------------------------------------------------------
// Milliseconds of the monotonic clock, modulo 2^32.
KORVA_API DWORD GetTickCount();
// Milliseconds from `start` to `now`, correct across one wrap of the counter.
constexpr DWORD TickElapsed(DWORD start, DWORD now) {
    return now - start;
}
// Replaces the clock behind GetTickCount (tests); an empty function restores the real one.
KORVA_API void SetTickCountSource(std::function<DWORD()> source);
KORVA_API void Sleep(DWORD milliseconds);

// ---- Temporary files ----------------------------------------------------------------------
// The user's private temporary directory with a trailing "/": $XDG_RUNTIME_DIR/korva/, else
// /tmp/korva-<uid>/, created with mode 0700. A directory owned by another user, one with wider
// permissions, or a symlink in its place is refused: the answer is empty and `error` says why.
KORVA_API std::string GetTempPath(std::string* error = nullptr);
// dir + prefix + the unique number in hexadecimal + ".tmp"; creates nothing.
KORVA_API std::string GetTempFileName(std::string_view dir, std::string_view prefix,
                                      unsigned unique);

// ---- Modules and computer -----------------------------------------------------------------
// Full path of the running program.
KORVA_API std::string GetProgramFileName();
// Full path of the shared library (or program) that holds `address`, e.g. a function of the
// caller's own module; empty when unknown.
KORVA_API std::string GetModuleFileName(const void* address);
// The folder part of a path, with its trailing "/".
KORVA_API std::string ExtractFilePath(std::string_view path);
// This computer's name (the host name).
KORVA_API std::string GetComputerName();
// Whether `machine` names this computer. The one rule for every part of the system that takes a
// machine name (COM activation, the registry's connect, the OPC layer): the empty name,
// "localhost", the host name in any letter case (as the system gives it, its part before the
// first dot, or the fully qualified name the resolver gives for it, with or without the final
// dot), and the loopback addresses (127.0.0.0/8, ::1, also in brackets); each may stand behind
// the two backslashes of the platform's "\\machine" form. Names of other characters than
// ASCII never match.
KORVA_API bool IsThisComputer(std::string_view machine);
KORVA_API bool IsThisComputer(std::u16string_view machine);

// ---- 16-bit-compatible file calls ---------------------------------------------------------
// Handles are POSIX file descriptors; only the low 16 bits of a handle are used.
using HFILE = int32_t;
constexpr HFILE HFILE_ERROR = -1;
constexpr int OF_READ = 0;
constexpr int OF_WRITE = 1;
constexpr int OF_READWRITE = 2;
KORVA_API HFILE _lopen(const char* path, int mode);
KORVA_API HFILE _lcreat(const char* path, int attributes);
// Bytes read or written; HFILE_ERROR as UINT (0xFFFFFFFF) on failure.
KORVA_API UINT _lread(HFILE file, void* buffer, UINT count);
KORVA_API UINT _lwrite(HFILE file, const void* buffer, UINT count);
KORVA_API LONG _llseek(HFILE file, LONG offset, int origin);
KORVA_API HFILE _lclose(HFILE file);

// ---- Version ------------------------------------------------------------------------------
// The file version the build embeds ("8.0.1.265") and its record number with the full stops
// removed (801265).
KORVA_API const char* GetFileVersionString();
KORVA_API int32_t GetFileVersionNumber();

// ---- String-resource libraries ------------------------------------------------------------
// A string-resource library is a shared library exporting
//     extern "C" const char16_t* KorvaResourceString(unsigned id);
// which answers the NUL-terminated UTF-16 text of string `id`, or null when it has none.
using HMODULE = void*;
extern "C" {
using KorvaResourceStringFn = const char16_t* (*)(unsigned id);
}
// Loads a library by its bare Windows name ("QNSTRING7.DLL" -> libqnstring7.so) through the
// dynamic loader's search path; null when it is not found.
KORVA_API HMODULE LoadStringLibrary(std::string_view windowsName);
KORVA_API void FreeLibrary(HMODULE module);
// Copies string `id` into `buffer` of `size` units including the NUL (so at most size-1 units,
// longer texts cut); the empty text when missing. Answers the number of units copied.
KORVA_API int LoadStringW(HMODULE module, UINT id, char16_t* buffer, int size);
// As LoadStringW, in the system code page.
KORVA_API int LoadStringA(HMODULE module, UINT id, char* buffer, int size);

// ---- Shell --------------------------------------------------------------------------------
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
// Starts `file` with `parameters` (split as a shell would, honouring double quotes) for the verb
// "open". More than 32 on success, 32 or less on failure (2: file not found, 31: no such verb).
KORVA_API intptr_t ShellExecute(void* ownerWindow, const char* verb, const char* file,
                                const char* parameters, const char* directory, int showCommand);
