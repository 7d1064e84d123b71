// Opening the sealed calls of a watched NTLM logon: with the account's password from a users
// file, the session key is worked out from the logon's three messages as our server does, and
// each direction's signed fragments are checked (and unsealed) in the order they were sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/detail/ntlm_messages.h"
#include "platform/rpc/detail/ntlm_session.h"
#include "platform/rpc/detail/users_file.h"

namespace korva::dcomdump {

// The accounts of a users file, and its name for the notes.
struct UsersFile {
    std::string path;
    std::vector<rpc::detail::Account> accounts;
};

// One association's logon as far as the capture shows it.
class Unsealer {
  public:
    explicit Unsealer(const UsersFile& users) : users_(users) {}

    // The security token of a bind, bind_ack, alter_context, its response or an auth3:
    // `authType` 10 (NTLM) or 9 (SPNEGO around NTLM); others are left alone.
    void Token(bool fromClient, uint8_t authType, std::span<const uint8_t> token);

    enum class Result { NoKeys, Opened, BadSignature };
    // A request or response fragment signed with the logon's keys: its signature (the last 16
    // octets of `pdu`) checked against everything before it, `body` (within `pdu`) decrypted in
    // place first when `sealed`. NoKeys when the logon's keys are unknown (Why() says why).
    Result Open(bool fromClient, std::span<uint8_t> pdu, std::span<uint8_t> body, bool sealed);

    // Why there are no keys: "" once there are.
    const std::string& Why() const { return why_; }

  private:
    void Authenticate(std::span<const uint8_t> message);

    const UsersFile& users_;
    std::optional<rpc::detail::NtlmChallenge> challenge_;
    // The views of each side: the server's checks what the client sent, the client's what the
    // server sent.
    std::unique_ptr<rpc::detail::NtlmSession> server_, client_;
    std::vector<uint8_t> mechTypes_;    // SPNEGO's, which the mechListMICs sign
    bool micSeen_[2] = {false, false};  // by direction: client, server
    std::string why_ = "the logon is not in the capture";
};

}  // namespace korva::dcomdump
