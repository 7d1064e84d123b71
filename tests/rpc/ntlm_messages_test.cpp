// The readers of NTLM messages and SPNEGO tokens: the published example messages, the padding
// of a NEGOTIATE without its version, and malformed input of every length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rpc/detail/ntlm_messages.h"
#include "platform/rpc/detail/ntlm_session.h"
#include "platform/rpc/detail/spnego.h"

namespace korva::rpc::detail {
namespace {

// Reads the text as back-to-back pairs of hex digits, with no separators and no check on the
// characters; a trailing odd digit is dropped because the loop needs i + 1 < size, so "0a1" gives
// {0x0a}.
std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return bytes;
}

// The NTLMv1-with-client-challenge and NTLMv2 example messages.
const std::vector<uint8_t> kChallengeV2 =
    Hex("4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef00000000000000002400240044"
        "000000"
        "060070170000000f53006500720076006500720002000c0044006f006d00610069006e0001000c005300650072"
        "007600"
        "6500720000000000");
// The message with a client challenge; the test below expects it to parse as NTLMv1 with extended
// session security.
const std::vector<uint8_t> kAuthenticateV1 =
    Hex("4e544c4d5353500003000000180018006c00000018001800840000000c000c0048000000080008005400000010"
        "001000"
        "5c000000000000009c000000358208820501280a0000000f44006f006d00610069006e00550073006500720043"
        "004f00"
        "4d0050005500540045005200aaaaaaaaaaaaaaaa000000000000000000000000000000007537f803ae367128ca"
        "458204"
        "bde7caf81e97ed2683267232");
// The NTLMv2 message serves both as parser input and as the token that the SPNEGO test wraps and
// reads back byte for byte.
const std::vector<uint8_t> kAuthenticateV2 =
    Hex("4e544c4d5353500003000000180018006c00000054005400840000000c000c0048000000080008005400000010"
        "001000"
        "5c00000010001000d8000000358288e20501280a0000000f44006f006d00610069006e00550073006500720043"
        "004f00"
        "4d005000550054004500520086c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa68cd0ab851e51c96aa"
        "bc927b"
        "ebef6a1c01010000000000000000000000000000aaaaaaaaaaaaaaaa0000000002000c0044006f006d00610069"
        "006e00"
        "01000c005300650072007600650072000000000000000000c5dad2544fc9799094ce1ce90bc9d03e");
// A NEGOTIATE with the version field, and the first 32 bytes of it as some clients send it.
const std::vector<uint8_t> kNegotiate40 =
    Hex("4e544c4d5353500001000000b78208e2000000000000000000000000000000000a0063450000000f");

// Each parser returns an empty optional on refusal, so ASSERT_TRUE guards every dereference that
// follows.
TEST(NtlmMessages, ReadsThePublishedMessages) {
    const auto challenge = ParseNtlmChallenge(kChallengeV2);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->flags, 0xe28a8233u);
    EXPECT_EQ(
        std::vector<uint8_t>(challenge->serverChallenge.begin(), challenge->serverChallenge.end()),
        Hex("0123456789abcdef"));

    const auto v2 = ParseNtlmAuthenticate(kAuthenticateV2);
    ASSERT_TRUE(v2);
    // The AUTHENTICATE carries its own flags, which the test expects to differ from the
    // CHALLENGE's flags above.
    EXPECT_EQ(v2->flags, 0xe2888235u);
    EXPECT_EQ(v2->domain, "Domain");
    EXPECT_EQ(v2->user, "User");
    EXPECT_EQ(v2->workstation, "COMPUTER");
    EXPECT_EQ(v2->ntResponse.size(), 0x54u);
    EXPECT_FALSE(v2->IsNtlmV1());
    EXPECT_FALSE(v2->IsAnonymous());

    const auto v1 = ParseNtlmAuthenticate(kAuthenticateV1);
    ASSERT_TRUE(v1);
    EXPECT_TRUE(v1->IsNtlmV1());
    EXPECT_TRUE(v1->flags & kNtlmNegotiateExtendedSessionSecurity);
    EXPECT_EQ(v1->user, "User");

    // Each reader takes only its own type.
    EXPECT_FALSE(ParseNtlmAuthenticate(kChallengeV2));
    EXPECT_FALSE(ParseNtlmChallenge(kAuthenticateV2));
    EXPECT_FALSE(ParseNtlmNegotiate(kAuthenticateV2));
}

TEST(NtlmMessages, EveryTruncationOrFieldPastTheEndIsRefused) {
    // The length runs from 0 to size - 1, so every strict prefix, the empty one included, must be
    // refused.
    for (size_t length = 0; length < kAuthenticateV2.size(); ++length) {
        const std::span<const uint8_t> cut(kAuthenticateV2.data(), length);
        EXPECT_FALSE(ParseNtlmAuthenticate(cut)) << length;
    }
    for (size_t length = 0; length < kChallengeV2.size(); ++length)
        EXPECT_FALSE(ParseNtlmChallenge(std::span(kChallengeV2.data(), length))) << length;
    // The user name field (at 36) pointing one byte past the end; an offset near 2^32 that
    // would wrap around in a careless sum.
    for (uint32_t offset : {static_cast<uint32_t>(kAuthenticateV2.size() - 7), 0xfffffffcu}) {
        // Bytes 40..43 hold the user field's offset, written little-endian. The user name "User"
        // is 8 bytes of UTF-16, so an offset of size - 7 ends at size + 1. 0xfffffffc + 8 wraps to
        // 4 in 32-bit arithmetic, which would pass a bounds check done in 32 bits.
        std::vector<uint8_t> bad = kAuthenticateV2;
        for (int i = 0; i < 4; ++i)
            bad[40 + i] = static_cast<uint8_t>(offset >> (8 * i));
        EXPECT_FALSE(ParseNtlmAuthenticate(bad)) << offset;
    }
    // An odd-length UTF-16 name.
    std::vector<uint8_t> odd = kAuthenticateV2;
    // Byte 36 is the low byte of the user field's length; 7 bytes cannot hold whole UTF-16 units.
    odd[36] = 7;
    EXPECT_FALSE(ParseNtlmAuthenticate(odd));
}

TEST(NtlmMessages, PadsANegotiateWithoutItsVersion) {
    // A NEGOTIATE that is already 40 bytes comes back unchanged.
    EXPECT_EQ(PadNtlmNegotiate(kNegotiate40), kNegotiate40);
    // The first 32 bytes drop the version field, so the padded result must keep those bytes and
    // end in 8 zeros.
    const std::vector<uint8_t> short32(kNegotiate40.begin(), kNegotiate40.begin() + 32);
    const auto padded = PadNtlmNegotiate(short32);
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->size(), 40u);
    EXPECT_TRUE(std::equal(short32.begin(), short32.end(), padded->begin()));
    EXPECT_EQ(std::vector<uint8_t>(padded->begin() + 32, padded->end()),
              std::vector<uint8_t>(8, 0));

    // With a workstation name in the payload, its offset moves with it.
    std::vector<uint8_t> named = short32;
    named[24] = named[26] = 4;  // length, maximum length
    // The name starts right after the 32-byte header; padding inserts 8 bytes before it, so the
    // offset must become 40.
    named[28] = 32;             // offset
    named.insert(named.end(), {'H', 'O', 'S', 'T'});
    const auto moved = PadNtlmNegotiate(named);
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)[28], 40);
    EXPECT_EQ(std::string(moved->begin() + 40, moved->end()), "HOST");

    // Fewer than 32 bytes cannot be padded and are refused, as is a message of another type.
    EXPECT_FALSE(PadNtlmNegotiate(std::span(short32.data(), 31)));
    EXPECT_FALSE(PadNtlmNegotiate(kChallengeV2));
}

TEST(Spnego, ReadsWhatItWritesAndRefusesDamage) {
    // The init token must carry one mechanism, the NTLM OID, and the NEGOTIATE unchanged.
    const std::vector<uint8_t> init = EncodeSpnegoInit(kNegotiate40);
    const auto first = ParseSpnego(init);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->init);
    ASSERT_EQ(first->mechTypes.size(), 1u);
    EXPECT_TRUE(std::equal(first->mechTypes[0].begin(), first->mechTypes[0].end(),
                           NtlmMechOid().begin(), NtlmMechOid().end()));
    ASSERT_TRUE(first->token);
    EXPECT_TRUE(std::equal(first->token->begin(), first->token->end(), kNegotiate40.begin(),
                           kNegotiate40.end()));

    // A token longer than 255 bytes takes a two-byte length.
    const std::vector<uint8_t> mic(16, 0x42);
    const std::vector<uint8_t> resp =
        EncodeSpnegoResp(SpnegoState::AcceptIncomplete, NtlmMechOid(), kAuthenticateV2, mic);
    const auto answer = ParseSpnego(resp);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->init);
    EXPECT_EQ(answer->negState, SpnegoState::AcceptIncomplete);
    ASSERT_TRUE(answer->token && answer->mechListMic);
    EXPECT_EQ(std::vector<uint8_t>(answer->token->begin(), answer->token->end()), kAuthenticateV2);
    EXPECT_EQ(std::vector<uint8_t>(answer->mechListMic->begin(), answer->mechListMic->end()), mic);

    // Both tokens must fail on every strict prefix and on a single trailing byte, so the reader
    // has to consume exactly the whole buffer.
    for (const auto& token : {init, resp}) {
        for (size_t length = 0; length < token.size(); ++length)
            EXPECT_FALSE(ParseSpnego(std::span(token.data(), length))) << length;
        std::vector<uint8_t> longer = token;
        longer.push_back(0);
        EXPECT_FALSE(ParseSpnego(longer)) << "trailing bytes";
    }
    // A length that claims more than there is, in the long form.
    std::vector<uint8_t> huge = resp;
    // Byte 1 is the outer length byte; 0x84 is the long form 0x80 | 4, so the next four bytes are
    // read as the length.
    huge[1] = 0x84;
    EXPECT_FALSE(ParseSpnego(huge));
}

}  // namespace
}  // namespace korva::rpc::detail
