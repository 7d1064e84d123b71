/*
 * Supplies the NTLM code with its primitives: MD4, MD5, HMAC-MD5, DESL, the NT password hash and
 * an RC4 stream. They run over a private OpenSSL library context with the default and legacy
 * providers loaded. Crypto() builds that context on first use and keeps it for the life of the
 * process. Each primitive uses the algorithm fetched there and answers false when that fetch
 * failed, and CryptoAvailable reports up front whether all four algorithms are present. Digests go
 * through Digest2, which hashes two spans in one pass so callers need not join them.
 */
#include "platform/rpc/detail/ntlm_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <string>

namespace korva::rpc::detail {

namespace {

struct Library {
    OSSL_LIB_CTX* context = nullptr;
    EVP_MD* md4 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_CIPHER* des = nullptr;
};

// OpenSSL frees its own locks at exit, while connection threads of a process that simply returns
// from main may still be signing: keep them. Runs when the library is loaded, before any other
// user of OpenSSL in the process (GSSAPI's mechanisms are loaded later) could start it.
__attribute__((constructor)) void KeepOpenSslPastExit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Loaded once and kept for the life of the process: providers cannot be unloaded while another
// thread may still be hashing.
const Library& Crypto() {
    // A function-local static, so the setup runs once even when several threads call first. On any
    // failure the partly filled Library is kept, and its null members make the primitives answer
    // false.
    static const Library library = [] {
        Library l;
        l.context = OSSL_LIB_CTX_new();
        if (!l.context)
            return l;
        // In OpenSSL 3, MD4, RC4 and DES come from the legacy provider, so both providers are
        // loaded.
        if (!OSSL_PROVIDER_load(l.context, "default") || !OSSL_PROVIDER_load(l.context, "legacy"))
            return l;
        l.md4 = EVP_MD_fetch(l.context, "MD4", nullptr);
        l.md5 = EVP_MD_fetch(l.context, "MD5", nullptr);
        l.rc4 = EVP_CIPHER_fetch(l.context, "RC4", nullptr);
        l.des = EVP_CIPHER_fetch(l.context, "DES-ECB", nullptr);
        return l;
    }();
    return library;
}

bool Digest2(const EVP_MD* md, std::span<const uint8_t> first, std::span<const uint8_t> second,
             Digest* out) {
    if (!md)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int length = 0;
    // The && chain stops at the first failing step. The final length must equal the Digest size,
    // so a digest of any other length is refused. EVP_MD_CTX_free accepts null, so the free below
    // runs whether or not a context was made.
    const bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
                    EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out->data(), &length) == 1 && length == out->size();
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

bool CryptoAvailable() {
    const Library& l = Crypto();
    return l.md4 && l.md5 && l.rc4 && l.des;
}

bool Md4(std::span<const uint8_t> data, Digest* out) {
    return Digest2(Crypto().md4, data, {}, out);
}

bool Md5(std::span<const uint8_t> first, std::span<const uint8_t> second, Digest* out) {
    return Digest2(Crypto().md5, first, second, out);
}

bool HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> first,
             std::span<const uint8_t> second, Digest* out) {
    const Library& l = Crypto();
    if (!l.md5)
        return false;
    // HMAC by hand over the fetched MD5: the MAC API would need a parameter dance per call, and
    // the construction is three lines.
    std::array<uint8_t, 64> block{};
    // Keys longer than the 64-octet MD5 block are hashed first. Shorter keys are zero-padded,
    // because block starts zeroed.
    if (key.size() > block.size()) {
        Digest hashed;
        if (!Md5(key, {}, &hashed))
            return false;
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<uint8_t, 64> inner, outer;
    // The inner pad XORs each key octet with 0x36 and the outer pad with 0x5c. The result is
    // MD5(outer || MD5(inner || first || second)).
    for (size_t i = 0; i < block.size(); ++i) {
        inner[i] = block[i] ^ 0x36;
        outer[i] = block[i] ^ 0x5c;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest innerDigest;
    unsigned int length = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, l.md5, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
              EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
              EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, innerDigest.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok && Md5(outer, innerDigest, out);
}

bool Desl(std::span<const uint8_t, 16> key, std::span<const uint8_t, 8> data,
          std::array<uint8_t, 24>* out) {
    const Library& l = Crypto();
    if (!l.des)
        return false;
    // The 16-octet key is zero-padded to 21 octets, which make three DES keys of seven octets
    // each.
    std::array<uint8_t, 21> material{};
    std::copy(key.begin(), key.end(), material.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr;
    for (size_t part = 0; ok && part < 3; ++part) {
        // Seven key bytes spread over eight, the low bit of each left for parity (DES ignores it).
        const uint8_t* k = material.data() + 7 * part;
        // Each seven-octet piece is spread seven bits per octet. With k[0] = 0xFF and k[1] = 0x00,
        // the second octet is (0xFF << 7 | 0) truncated to 0x80.
        const std::array<uint8_t, 8> desKey = {
            k[0],
            static_cast<uint8_t>((k[0] << 7) | (k[1] >> 1)),
            static_cast<uint8_t>((k[1] << 6) | (k[2] >> 2)),
            static_cast<uint8_t>((k[2] << 5) | (k[3] >> 3)),
            static_cast<uint8_t>((k[3] << 4) | (k[4] >> 4)),
            static_cast<uint8_t>((k[4] << 3) | (k[5] >> 5)),
            static_cast<uint8_t>((k[5] << 2) | (k[6] >> 6)),
            static_cast<uint8_t>(k[6] << 1),
        };
        int written = 0;
        // Padding is off because exactly one 8-octet block is encrypted. The same data block under
        // the three keys fills out[0..8), out[8..16) and out[16..24).
        ok = EVP_EncryptInit_ex(ctx, l.des, nullptr, desKey.data(), nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
             EVP_EncryptUpdate(ctx, out->data() + 8 * part, &written, data.data(), 8) == 1 &&
             written == 8;
    }
    EVP_CIPHER_CTX_free(ctx);
    // The key material is wiped before returning, whatever the outcome.
    std::fill(material.begin(), material.end(), 0);
    return ok;
}

bool NtHash(std::string_view password, Digest* out) {
    std::basic_string<uint8_t> utf16;
    for (size_t i = 0; i < password.size();) {
        const auto byte = static_cast<uint8_t>(password[i]);
        uint32_t code = 0;
        size_t extra = 0;
        // UTF-8 is decoded by hand: the lead octet sets the sequence length (1 to 4) and its
        // payload bits, and any other lead octet refuses the password.
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // Every continuation octet must be present, so i + extra must still be a valid index.
        if (i + extra >= password.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(password[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        i += extra + 1;
        // Code points beyond U+10FFFF and surrogate code points have no UTF-16 form and are
        // refused.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        auto put = [&](uint32_t unit) {
            utf16.push_back(static_cast<uint8_t>(unit & 0xFF));
            utf16.push_back(static_cast<uint8_t>(unit >> 8));
        };
        // Code points above the BMP become a surrogate pair. U+1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and then 0xDE00, each written low octet first.
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xD800 | (code >> 10));
            put(0xDC00 | (code & 0x3FF));
        } else {
            put(code);
        }
    }
    // The NT hash is MD4 over the UTF-16LE text; an empty password hashes zero octets.
    return Md4(utf16, out);
}

Rc4::Rc4(std::span<const uint8_t> key) {
    const Library& l = Crypto();
    if (!l.rc4)
        return;
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    if (!cipher)
        return;
    const int keyLength = static_cast<int>(key.size());
    // RC4 keys vary in length, so the cipher is first set up without a key, then given its key
    // length, and only then keyed. On any failure the context is freed and not stored, so the
    // object holds no cipher.
    if (EVP_EncryptInit_ex(cipher, l.rc4, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(cipher, keyLength) != 1 ||
        EVP_EncryptInit_ex(cipher, nullptr, nullptr, key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(cipher);
        return;
    }
    ctx_ = cipher;
}

Rc4::~Rc4() {
    EVP_CIPHER_CTX_free(ctx_);
}

bool Rc4::Apply(std::span<uint8_t> data) {
    if (!ctx_)
        return false;
    // EVP lengths are int: walk large buffers in pieces.
    while (!data.empty()) {
        // Encryption happens in place, in pieces of at most 2^30 octets so each length fits an
        // int. The EVP context carries the RC4 state across pieces and across calls, so successive
        // calls continue one keystream.
        const size_t piece = std::min<size_t>(data.size(), 1 << 30);
        int written = 0;
        if (EVP_EncryptUpdate(ctx_, data.data(), &written, data.data(), static_cast<int>(piece)) !=
                1 ||
            written != static_cast<int>(piece))
            return false;
        data = data.subspan(piece);
    }
    return true;
}

}  // namespace korva::rpc::detail
