// Where the client's credentials file is (its format: security.h, LookupCredentials), for
// messages that tell the user which file to change.
#pragma once

#include <string>

#include "platform/api.h"

namespace korva::rpc {

// $KORVA_CREDENTIALS, else $XDG_CONFIG_HOME/korva/credentials, else ~/.config/korva/credentials.
KORVA_API std::string CredentialsFilePath();

}  // namespace korva::rpc
