// Reading files that hold secrets (client credentials, a service's accounts): only a regular
// file of the current user that no one else may read or write is read at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"

namespace korva::rpc::detail {

// Reads the whole of `path` (at most 1 MiB) into *content. SEC_E_NO_CREDENTIALS when it does not
// exist or cannot be read; E_ACCESSDENIED when it is not a regular file, belongs to another user
// or grants any permission to group or others (the check is made on the opened file, so a swap
// between check and read cannot slip another file in). *reason says which, for the log.
HRESULT ReadPrivateFile(const std::string& path, std::string* content, std::string* reason);

// The lines of a secrets file that carry entries: without line ends (LF or CR LF), skipping
// blank lines and lines starting with '#'.
std::vector<std::string_view> EntryLines(std::string_view content);

// Splits `line` at its first `count` colons into count + 1 fields (the last one keeps any
// further colons); false when there are fewer colons.
bool SplitFields(std::string_view line, size_t count, std::vector<std::string_view>* fields);

}  // namespace korva::rpc::detail
