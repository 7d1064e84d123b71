/*
 * Converts between registry root key names and handles: full names and short aliases parse
 * case-insensitively to a handle, and unknown names give nullopt.
 */
#include "platform/registry/registry.h"
#include "platform/text/text.h"

std::optional<HKEY> ParseRootKeyName(std::string_view name) {
    struct Alias {
        const char* name;
        HKEY key;
    };
    static constexpr Alias kAliases[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKCR", HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCU", HKEY_CURRENT_USER},
    };
    for (const Alias& alias : kAliases) {
        if (EqualsIgnoringAsciiCase(alias.name, name))
            return alias.key;
    }
    return std::nullopt;
}

const char* RootKeyName(HKEY root) {
    // Any handle other than HKEY_CLASSES_ROOT, even an unrelated one, is named HKEY_CURRENT_USER.
    return root == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT" : "HKEY_CURRENT_USER";
}
