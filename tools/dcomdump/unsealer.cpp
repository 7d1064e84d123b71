/*
 * Follows one association's NTLM logon in order to open its signed and sealed fragments. Token
 * takes each security token in capture order and unwraps SPNEGO when present. A NEGOTIATE starts
 * over, the server's CHALLENGE is kept, and the client's AUTHENTICATE goes to Authenticate, which
 * checks it against the account's NT hash and builds a session for each side. Open picks the
 * session of the sending side and verifies, and when sealed decrypts, each fragment in the order
 * it was sent. While there are no keys, why_ holds the reason for the caller.
 */
#include "tools/dcomdump/unsealer.h"

#include "platform/rpc/detail/ntlm_v1.h"
#include "platform/rpc/detail/ntlm_v2.h"
#include "platform/rpc/detail/spnego.h"

namespace korva::dcomdump {

using namespace rpc::detail;

void Unsealer::Token(bool fromClient, uint8_t authType, std::span<const uint8_t> token) {
    std::optional<std::span<const uint8_t>> mic;
    // SPNEGO: the DER mechTypes of the init token are kept for the mechListMIC, and the NTLM
    // message inside, if any, replaces token. A token that does not parse is ignored.
    if (authType == 9) {
        const auto spnego = ParseSpnego(token);
        if (!spnego)
            return;
        if (spnego->init)
            mechTypes_.assign(spnego->mechTypesDer.begin(), spnego->mechTypesDer.end());
        mic = spnego->mechListMic;
        token = spnego->token ? *spnego->token : std::span<const uint8_t>{};
    } else if (authType != 10) {
        return;
    }
    // Once the logon is through, the server takes further tokens without change (an old
    // client's empty AUTHENTICATE in an alter_context): so do we.
    const bool established = server_ != nullptr;
    // Case 0 passes over the switch; it is taken for an empty token and for any token once keys
    // exist. The other cases are the NTLM message types.
    switch (token.empty() || established ? 0 : NtlmMessageType(token)) {
        case 1:  // a new logon on this association
            challenge_.reset();
            micSeen_[0] = micSeen_[1] = false;
            server_.reset();
            client_.reset();
            why_ = "the logon is not in the capture";
            break;
        case 2:
            // Only the server's CHALLENGE and only the client's AUTHENTICATE count; those sent the
            // other way are passed over.
            if (!fromClient)
                challenge_ = ParseNtlmChallenge(token);
            break;
        case 3:
            if (fromClient)
                Authenticate(token);
            break;
        default:
            break;
    }
    // SPNEGO's mechListMICs take the first sequence number of each direction; the sealing
    // streams start afresh after them, on both sides.
    if (mic && mic->size() == kNtlmSignatureSize && !micSeen_[fromClient ? 0 : 1]) {
        // Index 0 is the client's MIC, checked by the server's view, and index 1 the server's,
        // checked by the client's. The switch runs first, so a MIC in the same token as the
        // AUTHENTICATE is checked with the keys that message has just produced. With no keys yet,
        // the MIC is not marked as seen.
        NtlmSession* view = fromClient ? server_.get() : client_.get();
        if (view) {
            micSeen_[fromClient ? 0 : 1] = true;
            const std::span<const uint8_t, kNtlmSignatureSize> signature(mic->data(),
                                                                         kNtlmSignatureSize);
            // The MIC signs the mechTypes and has nothing to decrypt. A MIC that fails drops both
            // sides' keys.
            if (!view->Verify(mechTypes_, {}, signature) || !view->RestartSealing()) {
                server_.reset();
                client_.reset();
                why_ = "the SPNEGO mechListMIC does not verify with the logon's keys";
            }
        }
    }
}

void Unsealer::Authenticate(std::span<const uint8_t> message) {
    // Both sessions are dropped first, so every early return leaves Open answering NoKeys, with
    // why_ naming the cause.
    server_.reset();
    client_.reset();
    const auto auth = ParseNtlmAuthenticate(message);
    if (!auth) {
        why_ = "the NTLM AUTHENTICATE message is malformed";
        return;
    }
    if (!challenge_) {
        why_ = "the NTLM CHALLENGE of the logon is not in the capture";
        return;
    }
    const std::string who = auth->domain + "\\" + auth->user;
    if (auth->IsAnonymous()) {
        why_ = "an anonymous logon";
        return;
    }
    const Account* account = FindAccount(users_.accounts, auth->domain, auth->user);
    if (!account) {
        why_ = "no password for " + who + " in " + users_.path;
        return;
    }
    // The flags both sides agreed on, as the server takes them.
    const uint32_t flags = auth->flags & challenge_->flags;
    if (auth->IsNtlmV1() && !(auth->flags & kNtlmNegotiateExtendedSessionSecurity)) {
        why_ = who + " logged on with NTLMv1 without extended session security";
        return;
    }
    // The key is worked out from the users file's NT hash, the server challenge and the agreed
    // flags. An empty result means the password does not match the logon.
    const auto key = auth->IsNtlmV1()
                         ? CheckNtlmV1(*auth, challenge_->serverChallenge, account->ntHash, flags)
                         : CheckNtlmV2(*auth, challenge_->serverChallenge, account->ntHash, flags);
    if (!key) {
        why_ = "the password in " + users_.path + " does not match the logon of " + who;
        return;
    }
    // These are two views of one key: the server's checks what the client sent, the client's what
    // the server sent. Make gives nothing without extended session security, and then both are
    // dropped.
    server_ = NtlmSession::Make(flags, *key, /*client=*/false);
    client_ = NtlmSession::Make(flags, *key, /*client=*/true);
    if (!server_ || !client_) {
        server_.reset();
        client_.reset();
        why_ = "the logon negotiated no extended session security: no signing keys";
        return;
    }
    why_.clear();
}

Unsealer::Result Unsealer::Open(bool fromClient, std::span<uint8_t> pdu, std::span<uint8_t> body,
                                bool sealed) {
    NtlmSession* view = fromClient ? server_.get() : client_.get();
    if (!view)
        return Result::NoKeys;
    if (pdu.size() < kNtlmSignatureSize)
        return Result::BadSignature;
    // Example: in a 120-octet fragment the first 104 octets are covered and the last 16 are the
    // signature. A fragment shorter than 16 octets cannot hold a signature.
    const auto covered = pdu.first(pdu.size() - kNtlmSignatureSize);
    const std::span<const uint8_t, kNtlmSignatureSize> signature = pdu.last<kNtlmSignatureSize>();
    return view->Verify(covered, sealed ? body : std::span<uint8_t>{}, signature)
               ? Result::Opened
               : Result::BadSignature;
}

}  // namespace korva::dcomdump
