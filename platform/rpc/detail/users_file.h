// A server's accounts file (format in security.h, ServerSecurityConfig::usersFile).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/rpc/detail/ntlm_crypto.h"

namespace korva::rpc::detail {

struct Account {
    std::string domain;  // "*": any domain
    std::string user;
    Digest ntHash{};
};

// Reads the accounts; lines that are not an account (too few fields, a broken hash, a password
// that is not UTF-8) are skipped. Errors as ReadPrivateFile; *reason says why.
HRESULT LoadUsersFile(const std::string& path, std::vector<Account>* accounts, std::string* reason);

// The first account for `user` in `domain`, compared without case; nullptr when there is none.
const Account* FindAccount(const std::vector<Account>& accounts, std::string_view domain,
                           std::string_view user);

}  // namespace korva::rpc::detail
