// The crypto pieces of NTLM session security against the published validation values (the
// NTLM v1 with client challenge and the NTLMv2 examples: User "User", domain "Domain", password
// "Password", random session key 0x55 * 16, server challenge 0123456789abcdef).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/rpc/detail/ntlm_crypto.h"
#include "platform/rpc/detail/ntlm_messages.h"
#include "platform/rpc/detail/ntlm_session.h"
#include "platform/rpc/detail/ntlm_v2.h"

namespace korva::rpc::detail {
namespace {

std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
        i += 2;
    }
    return bytes;
}

std::vector<uint8_t> Bytes(const Digest& d) {
    return {d.begin(), d.end()};
}

std::vector<uint8_t> Utf16(std::string_view ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

const std::array<uint8_t, 16> kRandomSessionKey = [] {
    std::array<uint8_t, 16> k;
    k.fill(0x55);
    return k;
}();

TEST(NtlmCrypto, OneWayFunctionsAndSessionBaseKeys) {
    ASSERT_TRUE(CryptoAvailable());
    Digest ntowf1;
    ASSERT_TRUE(NtHash("Password", &ntowf1));
    EXPECT_EQ(Bytes(ntowf1), Hex("a4 f4 9c 40 65 10 bd ca b6 82 4e e7 c3 0f d8 52"));

    Digest sessionBaseKeyV1;
    ASSERT_TRUE(Md4(ntowf1, &sessionBaseKeyV1));
    EXPECT_EQ(Bytes(sessionBaseKeyV1), Hex("d8 72 62 b0 cd e4 b1 cb 74 99 be cc cd f1 07 84"));

    // NTOWFv2: HMAC-MD5 keyed with the NT hash over UNICODE(UpperCase(User) + Domain).
    Digest ntowf2;
    ASSERT_TRUE(HmacMd5(ntowf1, Utf16("USER"), Utf16("Domain"), &ntowf2));
    EXPECT_EQ(Bytes(ntowf2), Hex("0c 86 8a 40 3b fd 7a 93 a3 00 1e f2 2e f0 2e 3f"));

    // NTLMv1 with extended session security: KXKEY = HMAC_MD5(SessionBaseKey, ServerChallenge +
    // LmChallengeResponse[0..7]), the client challenge standing in the LM response.
    Digest kxkey;
    ASSERT_TRUE(HmacMd5(sessionBaseKeyV1, Hex("01 23 45 67 89 ab cd ef"),
                        Hex("aa aa aa aa aa aa aa aa"), &kxkey));
    EXPECT_EQ(Bytes(kxkey), Hex("eb 93 42 9a 8b d9 52 f8 b8 9c 55 b8 7f 47 5e dc"));
}

// The published NTLMv2 AUTHENTICATE message: its answer checks against the password's NT hash
// and yields the random session key it carries; a wrong password or challenge yields nothing.
TEST(NtlmCrypto, NtlmV2AnswerYieldsTheExportedSessionKey) {
    const auto message =
        Hex("4e 54 4c 4d 53 53 50 00 03 00 00 00 18 00 18 00 6c 00 00 00 54 00 54 00 84 00 00 00 "
            "0c 00 0c 00 48 00 00 00 08 00 08 00 54 00 00 00 10 00 10 00 5c 00 00 00 10 00 10 00 "
            "d8 00 00 00 35 82 88 e2 05 01 28 0a 00 00 00 0f 44 00 6f 00 6d 00 61 00 69 00 6e 00 "
            "55 00 73 00 65 00 72 00 43 00 4f 00 4d 00 50 00 55 00 54 00 45 00 52 00 86 c3 50 97 "
            "ac 9c ec 10 25 54 76 4a 57 cc cc 19 aa aa aa aa aa aa aa aa 68 cd 0a b8 51 e5 1c 96 "
            "aa bc 92 7b eb ef 6a 1c 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 aa aa aa aa "
            "aa aa aa aa 00 00 00 00 02 00 0c 00 44 00 6f 00 6d 00 61 00 69 00 6e 00 01 00 0c 00 "
            "53 00 65 00 72 00 76 00 65 00 72 00 00 00 00 00 00 00 00 00 c5 da d2 54 4f c9 79 90 "
            "94 ce 1c e9 0b c9 d0 3e");
    const auto auth = ParseNtlmAuthenticate(message);
    ASSERT_TRUE(auth);
    const auto challenge = Hex("01 23 45 67 89 ab cd ef");
    const std::span<const uint8_t, 8> serverChallenge(challenge.data(), 8);
    Digest ntHash, wrongHash;
    ASSERT_TRUE(NtHash("Password", &ntHash));
    ASSERT_TRUE(NtHash("password", &wrongHash));

    const auto key = CheckNtlmV2(*auth, serverChallenge, ntHash, 0xe28a8233);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<uint8_t>(key->begin(), key->end()),
              std::vector<uint8_t>(kRandomSessionKey.begin(), kRandomSessionKey.end()));
    // Without key exchange the session base key is the session key.
    const auto base = CheckNtlmV2(*auth, serverChallenge, ntHash, 0xa28a8233);
    ASSERT_TRUE(base);
    EXPECT_EQ(std::vector<uint8_t>(base->begin(), base->end()),
              Hex("8d e4 0c ca db c1 4a 82 f1 5c b0 ad 0d e9 5c a3"));

    EXPECT_FALSE(CheckNtlmV2(*auth, serverChallenge, wrongHash, 0xe28a8233));
    auto otherChallenge = challenge;
    otherChallenge[7] ^= 1;
    EXPECT_FALSE(CheckNtlmV2(*auth, std::span<const uint8_t, 8>(otherChallenge.data(), 8), ntHash,
                             0xe28a8233));
    auto truncated = *auth;
    truncated.ntResponse.resize(30);
    EXPECT_FALSE(CheckNtlmV2(truncated, serverChallenge, ntHash, 0xe28a8233));
}

TEST(NtlmCrypto, NtHashTakesUtf8AndRefusesBrokenText) {
    Digest a, b;
    ASSERT_TRUE(NtHash("p\xC3\xA4ss\xF0\x9F\x94\x91", &a));  // "päss" and a key emoji
    ASSERT_TRUE(
        Md4(std::vector<uint8_t>{'p', 0, 0xE4, 0, 's', 0, 's', 0, 0x3D, 0xD8, 0x11, 0xDD}, &b));
    EXPECT_EQ(a, b);
    for (std::string_view bad : {"\xC3", "ab\xE4\x80", "\xFF", "\xED\xA0\x80"})
        EXPECT_FALSE(NtHash(bad, &a)) << bad.size();
}

TEST(NtlmCrypto, Rc4EncryptsTheSessionKeyAndRunsOnAcrossCalls) {
    // NTLMv2 encrypted session key: RC4K(KeyExchangeKey = SessionBaseKey, RandomSessionKey).
    const auto sessionBaseKeyV2 = Hex("8d e4 0c ca db c1 4a 82 f1 5c b0 ad 0d e9 5c a3");
    std::array<uint8_t, 16> data = kRandomSessionKey;
    Rc4 whole(sessionBaseKeyV2);
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(whole.Apply(data));
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()),
              Hex("c5 da d2 54 4f c9 79 90 94 ce 1c e9 0b c9 d0 3e"));
    // The stream continues where the last call stopped.
    std::array<uint8_t, 16> pieces = kRandomSessionKey;
    Rc4 split(sessionBaseKeyV2);
    ASSERT_TRUE(split.Apply(std::span(pieces).first(5)));
    ASSERT_TRUE(split.Apply(std::span(pieces).subspan(5)));
    EXPECT_EQ(pieces, data);
}

struct SealCase {
    const char* name;
    uint32_t flags;
    std::vector<uint8_t> exportedSessionKey;
    std::vector<uint8_t> sealKey, signKey, sealedData, signature;
};

class NtlmSeal : public ::testing::TestWithParam<SealCase> {};

TEST_P(NtlmSeal, MatchesThePublishedValuesAndRoundTrips) {
    const SealCase& c = GetParam();
    auto key = std::span<const uint8_t, 16>(c.exportedSessionKey.data(), 16);
    auto client = NtlmSession::Make(c.flags, key, /*client=*/true);
    ASSERT_TRUE(client);
    EXPECT_EQ(Bytes(client->OutgoingSealingKey()), c.sealKey);
    EXPECT_EQ(Bytes(client->OutgoingSigningKey()), c.signKey);

    const std::vector<uint8_t> plaintext = Utf16("Plaintext");
    std::vector<uint8_t> message = plaintext;
    std::array<uint8_t, kNtlmSignatureSize> signature{};
    ASSERT_TRUE(client->Sign(plaintext, message, signature));
    EXPECT_EQ(message, c.sealedData);
    EXPECT_EQ(std::vector<uint8_t>(signature.begin(), signature.end()), c.signature);

    auto server = NtlmSession::Make(c.flags, key, /*client=*/false);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->Verify(message, message, signature));
    EXPECT_EQ(message, plaintext);
}

INSTANTIATE_TEST_SUITE_P(
    PublishedValues, NtlmSeal,
    ::testing::Values(
        // NTLMv2: 128-bit keys, key exchange (the checksum is sealed too).
        SealCase{"NtlmV2", 0xe28a8233,
                 std::vector<uint8_t>(kRandomSessionKey.begin(), kRandomSessionKey.end()),
                 Hex("59 f6 00 97 3c c4 96 0a 25 48 0a 7c 19 6e 4c 58"),
                 Hex("47 88 dc 86 1b 47 82 f3 5d 43 fd 98 fe 1a 2d 39"),
                 Hex("54 e5 01 65 bf 19 36 dc 99 60 20 c1 81 1b 0f 06 fb 5f"),
                 Hex("01 00 00 00 7f b3 8e c5 c5 5d 49 76 00 00 00 00")},
        // NTLMv1 with client challenge: 56-bit sealing key, no key exchange, so the exported
        // session key is the key exchange key and the checksum goes out in the clear.
        SealCase{"NtlmV1ClientChallenge56", 0x820a8233,
                 Hex("eb 93 42 9a 8b d9 52 f8 b8 9c 55 b8 7f 47 5e dc"),
                 Hex("04 dd 7f 01 4d 85 04 d2 65 a2 5c c8 6a 3a 7c 06"),
                 Hex("60 e7 99 be 5c 72 fc 92 92 2a e8 eb e9 61 fb 8d"),
                 Hex("a0 23 72 f6 53 02 73 f3 aa 1e b9 01 90 ce 52 00 c9 9d"),
                 Hex("01 00 00 00 ff 2a eb 52 f6 81 79 3a 00 00 00 00")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NtlmSession, RefusesFlippedReplayedAndReorderedMessages) {
    auto key = std::span<const uint8_t, 16>(kRandomSessionKey);
    const uint32_t flags = 0xe28a8233;
    // Each case damages what the server receives in its own way; the first good message must
    // pass before it so that every case starts from a stream in step.
    enum class Fault { None, FlipData, FlipSignature, Replay, Reorder };
    for (Fault fault :
         {Fault::None, Fault::FlipData, Fault::FlipSignature, Fault::Replay, Fault::Reorder}) {
        auto client = NtlmSession::Make(flags, key, true);
        auto server = NtlmSession::Make(flags, key, false);
        ASSERT_TRUE(client && server);
        std::vector<std::vector<uint8_t>> wire;
        std::vector<std::array<uint8_t, 16>> sigs;
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> m = Utf16("message " + std::to_string(i));
            std::array<uint8_t, 16> s{};
            ASSERT_TRUE(client->Sign(m, {}, s));  // integrity only: nothing sealed
            wire.push_back(m);
            sigs.push_back(s);
        }
        ASSERT_TRUE(server->Verify(wire[0], {}, sigs[0]));
        size_t next = 1;
        switch (fault) {
            case Fault::None:
                break;
            case Fault::FlipData:
                wire[1][3] ^= 0x01;
                break;
            case Fault::FlipSignature:
                sigs[1][6] ^= 0x80;
                break;
            case Fault::Replay:
                next = 0;
                break;
            case Fault::Reorder:
                next = 2;
                break;
        }
        EXPECT_EQ(server->Verify(wire[next], {}, sigs[next]), fault == Fault::None)
            << static_cast<int>(fault);
    }
}

}  // namespace
}  // namespace korva::rpc::detail
