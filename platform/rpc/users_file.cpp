/*
 * Turns a users file into accounts with NT hashes and finds one by domain and user. Each entry
 * line gives two names and a secret, which is either "$NT$" followed by a hex hash or a plain
 * secret that NtHash hashes.
 */
#include "platform/rpc/detail/users_file.h"

#include "platform/rpc/detail/private_file.h"
#include "platform/rpc/security.h"
#include "platform/text/text.h"

namespace korva::rpc::detail {

namespace {

constexpr std::string_view kHashPrefix = "$NT$";

// Needs exactly 32 hex digits of either case, read in pairs with the high nibble first: "0aFF…"
// starts with the bytes 0x0A, 0xFF.
bool ParseHash(std::string_view hex, Digest* out) {
    if (hex.size() != 32)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        // Setting bit 0x20 turns 'A'..'F' into 'a'..'f'; any other character lands outside that
        // range and gives -1.
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*out)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace

// The list is cleared first, so a read failure leaves it empty. Lines with an empty name or an
// unusable secret are skipped, and the answer is still S_OK.
HRESULT LoadUsersFile(const std::string& path, std::vector<Account>* accounts,
                      std::string* reason) {
    accounts->clear();
    std::string content;
    const HRESULT hr = ReadPrivateFile(path, &content, reason);
    if (FAILED(hr))
        return hr;
    std::vector<std::string_view> fields;
    for (std::string_view line : EntryLines(content)) {
        if (!SplitFields(line, 2, &fields) || fields[0].empty() || fields[1].empty())
            continue;
        Account account{std::string(fields[0]), std::string(fields[1])};
        const std::string_view secret = fields[2];
        const bool ok = secret.starts_with(kHashPrefix)
                            ? ParseHash(secret.substr(kHashPrefix.size()), &account.ntHash)
                            : NtHash(secret, &account.ntHash);
        if (ok)
            accounts->push_back(std::move(account));
    }
    return S_OK;
}

// The first match in file order wins, and a domain of "*" matches any domain.
const Account* FindAccount(const std::vector<Account>& accounts, std::string_view domain,
                           std::string_view user) {
    for (const Account& account : accounts) {
        if (EqualsIgnoringAsciiCase(account.user, user) &&
            (account.domain == "*" || EqualsIgnoringAsciiCase(account.domain, domain)))
            return &account;
    }
    return nullptr;
}

}  // namespace korva::rpc::detail

namespace korva::rpc {

// A failed load counts 0, because the list is cleared before the read.
HRESULT CheckUsersFile(const std::string& path, size_t* accounts, std::string* reason) {
    std::vector<detail::Account> loaded;
    const HRESULT hr = detail::LoadUsersFile(path, &loaded, reason);
    *accounts = loaded.size();
    return hr;
}

}  // namespace korva::rpc
