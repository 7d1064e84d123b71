// What the platform libraries export: their public API. Each library is built with hidden
// visibility, like the modules, so a program or module can use only what a public header
// promises. Mark every public declaration with KORVA_API:
//   KORVA_API HRESULT CoInitializeEx(void* reserved, DWORD flags);   // a function
//   class KORVA_API TRegistry { ... };                               // a class: all its members
//   KORVA_API extern const GUID GUID_NULL;                           // a variable
// Inline functions, templates and constexpr values need no mark. Declarations in detail/
// headers and the .cpp files' own helpers carry none: they stay inside the library.
#pragma once

#define KORVA_API __attribute__((visibility("default")))
