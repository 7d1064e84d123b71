// Which classes the activation service hosts, and for whom, as this machine's registry says.
//
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\LocalServer32    a program that serves the class itself:
//                                                     started and supervised by the service
//                                                     (see local_server_host.h); preferred
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32   the module (as for in-process use)
//   HKEY_CLASSES_ROOT\CLSID\{clsid}  AppID            the class's application, "{appid}"
//   HKEY_CLASSES_ROOT\AppID\{appid}  DllSurrogate     present: the module is hosted in a
//                                                     surrogate process for other processes
//                                                     (not needed for a LocalServer32 program)
//                                    RemoteActivation REG_DWORD 1: also for other machines
//                                    ActivateUsers    REG_MULTI_SZ (or REG_SZ, ';'-separated):
//                                                     who may activate ("DOMAIN\user", "user"
//                                                     of any domain, "*"); absent: every user
//                                                     of the service's users file
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace korva::dcomd {

struct ClassPolicy {
    std::string module;   // InprocServer32, hosted in a surrogate
    std::string program;  // LocalServer32, started itself (then no module)
    bool remote = false;
    std::optional<std::vector<std::string>> users;
};

// S_OK with *policy; REGDB_E_CLASSNOTREG for a class without a module or program, or not registered
// for hosting; REGDB_E_READREGDB when the registry cannot be read.
HRESULT LookUpClass(const CLSID& clsid, ClassPolicy* policy);

// Why LookUpClass found no class to host, with what to do about it, for the log.
std::string WhyNotHosted(const CLSID& clsid);

// Whether `user` ("DOMAIN\user") may activate the class: S_OK; RPC_E_REMOTE_DISABLED for a
// caller from another machine when the class is for this machine's use only (`regsvr --local`);
// E_ACCESSDENIED for a user the class's list does not name.
HRESULT MayActivate(const ClassPolicy& policy, const std::string& user, bool fromThisComputer);

// Whether a peer address ("127.0.0.1:40312", "[::1]:5000") is this computer's loopback.
bool IsLoopbackPeer(const std::string& peerAddress);

}  // namespace korva::dcomd
