// The hash and cipher primitives NTLM session security is built from. MD5 and HMAC-MD5 come from
// OpenSSL's default provider; MD4, RC4 and DES only exist in its legacy provider, which is loaded
// into a library context of our own so that the rest of the process keeps OpenSSL's defaults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace korva::rpc::detail {

using Digest = std::array<uint8_t, 16>;

// False when a primitive is unavailable (the legacy provider could not be loaded); every function
// below then fails. Thread-safe; loads the providers on first use.
bool CryptoAvailable();

bool Md4(std::span<const uint8_t> data, Digest* out);
bool Md5(std::span<const uint8_t> first, std::span<const uint8_t> second, Digest* out);
bool HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> first,
             std::span<const uint8_t> second, Digest* out);
// The NT hash of a password: MD4 of its UTF-16LE form. `password` is UTF-8; false for text that
// is not UTF-8.
bool NtHash(std::string_view password, Digest* out);

// DESL, the answer of an NTLMv1 client: `data` enciphered with DES under three keys cut from
// `key` (7 + 7 + 2 bytes, the last padded with zeros), the three blocks side by side.
bool Desl(std::span<const uint8_t, 16> key, std::span<const uint8_t, 8> data,
          std::array<uint8_t, 24>* out);

// An RC4 key stream whose state runs on from one call to the next, as NTLM's sealing handle does
// for the whole life of a connection.
class Rc4 {
  public:
    explicit Rc4(std::span<const uint8_t> key);
    ~Rc4();
    Rc4(const Rc4&) = delete;
    Rc4& operator=(const Rc4&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    // XORs `data` in place with the next bytes of the key stream.
    bool Apply(std::span<uint8_t> data);

  private:
    evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace korva::rpc::detail
