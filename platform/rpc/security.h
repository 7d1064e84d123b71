// Security of a DCE/RPC association: the authentication token exchange at bind time and the
// protection (signing, sealing, sequence numbers) of each request and response fragment.
//
// One SecurityContext belongs to one association (connection) and is made by the transport:
// MakeClientSecurity on the client, MakeServerSecurity on the server when a bind arrives.
// Providers: None (no sec_trailer at all) and NTLM (auth type 10); a server also accepts SPNEGO
// (auth type 9) carrying NTLM. NTLM always runs with extended session security, 128-bit keys and
// key exchange; NTLMv2 unless a server's configuration allows NTLMv1 with extended session
// security for old clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"
#include "platform/com/hresult.h"

namespace korva::rpc {

// The sec_trailer's auth_level. Call is treated as Packet, and Packet as Integrity (a
// connection-oriented association signs every fragment from Packet on).
enum class AuthLevel : uint8_t {
    None = 1,
    Connect = 2,
    Call = 3,
    Packet = 4,
    Integrity = 5,
    Privacy = 6
};
// The sec_trailer's auth_type.
enum class AuthType : uint8_t { None = 0, Spnego = 9, Ntlm = 10 };

// Result codes of the security layer besides E_ACCESSDENIED (refused credentials, a level below
// the server's minimum, a bad signature, a replayed or reordered fragment).
constexpr HRESULT SEC_E_INTERNAL_ERROR = MakeHResult(0x80090304);    // GSSAPI or crypto failed
constexpr HRESULT SEC_E_SECPKG_NOT_FOUND = MakeHResult(0x80090305);  // auth type not supported
constexpr HRESULT SEC_E_INVALID_TOKEN = MakeHResult(0x80090308);     // malformed token
constexpr HRESULT SEC_E_OUT_OF_SEQUENCE = MakeHResult(0x80090310);   // Step or Protect too early
// The credentials file is missing, unreadable, readable by others or has no entry.
constexpr HRESULT SEC_E_NO_CREDENTIALS = MakeHResult(0x8009030E);

struct Identity {
    std::string domain;
    std::string user;
    std::string password;
};

// Not thread-safe: the transport serialises every call on one context. Protect must be called in
// the order the fragments go on the wire and Unprotect in the order they arrive, because each
// direction carries its own sequence number (one per fragment, from 0) and its own sealing state.
class KORVA_API SecurityContext {
  public:
    virtual ~SecurityContext() = default;

    virtual AuthType Type() const = 0;
    // The level this context protects at (Call already raised to Packet).
    virtual AuthLevel Level() const = 0;

    // One leg of the token exchange; `*out` is replaced (cleared when there is nothing to send).
    // Client (NTLM): empty `in` -> NEGOTIATE (sent in the bind); CHALLENGE from the bind_ack ->
    //   AUTHENTICATE (sent in an auth3), and the context is established.
    // Server (NTLM): NEGOTIATE -> CHALLENGE (bind_ack); AUTHENTICATE (auth3) -> no token,
    //   established. A NEGOTIATE without the optional version field is accepted.
    // Server (SPNEGO): NegTokenInit -> NegTokenResp with the CHALLENGE (bind_ack); NegTokenResp
    //   with the AUTHENTICATE -> established, and `*out` holds the final NegTokenResp (with the
    //   mechListMIC when the client sent one) for the alter_context_resp (a peer that sent the
    //   leg in an auth3 gets no answer: drop it). A client whose first choice is another
    //   mechanism gets NTLM chosen without a token first, which adds one leg.
    // The client names the server "host@targetHost"; a server that names itself otherwise in
    // its CHALLENGE (gss-ntlmssp does) is followed, since NTLM does not authenticate the server.
    // Once established, a further token (some clients repeat one, even an all-zero AUTHENTICATE,
    // in a later alter_context) changes nothing: S_OK, empty `*out`.
    // Errors: E_ACCESSDENIED for refused credentials (wrong password, unknown user, NTLMv1 where
    // not allowed); SEC_E_INVALID_TOKEN for a malformed token; SEC_E_INTERNAL_ERROR when GSSAPI
    // fails otherwise. After an error the context stays unusable.
    virtual HRESULT Step(std::span<const uint8_t> in, std::vector<uint8_t>* out) = 0;
    virtual bool Established() const = 0;

    // Length of the auth_value of a protected fragment (16 for NTLM; 0 below Packet level, where
    // request and response fragments carry no sec_trailer from this context).
    virtual size_t SignatureSize() const = 0;
    // Protects one outgoing request or response fragment in place. `pdu` is the whole fragment:
    // common header (frag_length and auth_length already final), body, auth pad, sec_trailer,
    // then SignatureSize() bytes that this call fills. `body` (inside `pdu`) is the part sealed at
    // Privacy: stub plus auth pad. `headerSigning` is whether PFC_SUPPORT_HEADER_SIGN was agreed.
    // NTLM with extended session security signs every byte before the auth_value either way
    // (header, body, sec_trailer), so the flag changes nothing for it; it is passed because
    // it decides the signed bytes for providers without that rule.
    // Does nothing below Packet level. E_INVALIDARG when `body`/`pdu` do not fit.
    virtual HRESULT Protect(std::span<uint8_t> pdu, std::span<uint8_t> body,
                            bool headerSigning) = 0;
    // Verifies (and at Privacy unseals, in place) one incoming fragment laid out as for Protect.
    // E_ACCESSDENIED on a bad signature or an unexpected sequence number (replayed, reordered or
    // dropped fragment); the context is then unusable (the caller closes the association).
    virtual HRESULT Unprotect(std::span<uint8_t> pdu, std::span<uint8_t> body,
                              bool headerSigning) = 0;

    // Server side, once established: the authenticated client as "DOMAIN\user" ("" for None).
    virtual std::string PeerName() const = 0;
    // Why the last call failed, for the transport's log ("" after success).
    virtual std::string FailureReason() const = 0;
};

// Client side. Unsupported type (the client speaks None and NTLM) -> nullptr. Level None or
// Connect with type None gives a context that is established at once and protects nothing.
// `targetHost` names the machine in the exchange (informational for NTLM).
KORVA_API std::unique_ptr<SecurityContext> MakeClientSecurity(AuthType type, AuthLevel level,
                                                              const Identity& identity,
                                                              std::string_view targetHost);

// A server's security settings, shared by every association of that server.
struct ServerSecurityConfig {
    // The accounts file: one account a line, `domain:user:password` (the password is the rest of
    // the line), or `domain:user:$NT$` followed by the 32 hexadecimal digits of the NT hash;
    // domain `*` matches any domain the client names; names compare without case; blank lines
    // and lines starting with '#' are skipped. Like the credentials file it must belong to the
    // service's user and be readable by no one else, or no account is loaded. Read at each bind,
    // so an edit takes effect without a restart. Empty: no account, every NTLM bind is refused.
    std::string usersFile;
    // Binds below this level (a bind without authentication counts as None) are refused.
    AuthLevel minimumLevel = AuthLevel::Connect;
    // Accept NTLMv1 with extended session security (never plain NTLMv1, never LM).
    bool allowNtlmV1 = false;
    // Where refusals are logged, one line each naming the peer; stderr when empty.
    std::function<void(std::string_view line)> log;
};

// Whether a users file can be used as ServerSecurityConfig::usersFile: S_OK with the number of
// accounts it holds, or the error a logon would meet (SEC_E_NO_CREDENTIALS: missing or
// unreadable; E_ACCESSDENIED: not a regular file, another owner, readable by others) with
// *reason naming the file and, for a wrong mode, the fix. A service checks it when it starts.
KORVA_API HRESULT CheckUsersFile(const std::string& path, size_t* accounts, std::string* reason);

// Server side: decides whether a bind from `peerAddress` asking for `type` at `level` may go on
// and makes its context. S_OK and *out set; E_ACCESSDENIED (logged) when the level is below the
// minimum; SEC_E_SECPKG_NOT_FOUND for an auth type the server does not speak. The context keeps
// `peerAddress` and logs its own refusals (wrong password, unknown user, bad signature) with it.
KORVA_API HRESULT MakeServerSecurity(AuthType type, AuthLevel level,
                                     const ServerSecurityConfig& config,
                                     std::string_view peerAddress,
                                     std::unique_ptr<SecurityContext>* out);

// The client's identity for `machine` from the credentials file: $KORVA_CREDENTIALS names it
// (tests), else $XDG_CONFIG_HOME/korva/credentials, else ~/.config/korva/credentials.
// One entry a line, `machine:domain:user:password` (the password is the rest of the line and
// may hold colons); the machine is compared without case, `*` matches any machine, the first
// matching line wins; blank lines and lines starting with '#' are skipped.
// The file must be a regular file of the current user that no one else may read or write
// (mode 0600 or stricter); otherwise nothing is read. nullopt with *why (may be null) set to
// SEC_E_NO_CREDENTIALS when there is no file or no entry, E_ACCESSDENIED when the file's owner
// or mode is wrong.
KORVA_API std::optional<Identity> LookupCredentials(std::string_view machine, HRESULT* why);

}  // namespace korva::rpc
