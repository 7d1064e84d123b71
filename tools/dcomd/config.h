// The activation service's settings: the command line over the configuration file over the
// defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/security.h"
#include "platform/rpc/server.h"

namespace korva::dcomd {

struct Endpoint {
    std::string address;
    uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Config {
    std::vector<Endpoint> listen;  // empty: 0.0.0.0:135
    std::string usersFile;         // accounts that may authenticate (owner-only file)
    std::string surrogate;         // the surrogate program; empty: dcomd-surrogate beside dcomd
    std::string registry;          // the registry directory; empty: the process's own
    rpc::AuthLevel minimumLevel = rpc::AuthLevel::Connect;
    bool allowNtlmV1 = false;
    // How long a surrogate may take to start or to answer one activation.
    std::chrono::milliseconds activationTimeout{30000};
    // The surrogates' exporters: the ping period clients are told to keep (reclaiming after
    // three missed periods).
    std::chrono::milliseconds pingPeriod{120000};
    // How long a class's surrogate stays after its last client's object went, keeping an object
    // of the class of its own so that what the class holds while it has objects (the simulated
    // plant's registers) is there for the next client; 0: it ends at once. `classLinger` overrides
    // it for a class named by its {CLSID} or ProgID.
    std::chrono::seconds linger{300};
    std::vector<std::pair<std::string, std::chrono::seconds>> classLinger;
    // What peers may hold, on the service's port and its surrogates' alike: connections, those
    // that have not logged on yet (in all, and from one address), how long a logon may take, the
    // memory of requests still arriving; and per client of a surrogate, interface pointers and
    // ping sets.
    rpc::ConnectionLimits connections;
    size_t maxInterfacesPerClient = 1024;
    size_t maxPingSetsPerClient = 64;
    bool debug = false;
    // Where the lines go: standard error, or the journal (falling back to standard error for a
    // line the journal does not take).
    enum class LogTarget { Stderr, Journal } logTarget = LogTarget::Stderr;
};

// Reads `key = value` lines ('#' starts a comment, blank lines are skipped) into *config.
// Keys: listen (ADDRESS:PORT, may repeat; "[::1]:135" for IPv6), users, surrogate, registry,
// minimum_level (none, connect, integrity, privacy), allow_ntlmv1 (yes/no), activation_timeout
// and ping_period (seconds), linger (seconds, or a class and seconds: "OPCSim.Server 600"),
// max_connections, max_pending_connections, max_pending_per_address, logon_timeout (seconds),
// request_memory (MiB), max_interfaces_per_client, max_ping_sets_per_client, log (info, debug),
// log_target (stderr, journal). False with *error naming the line otherwise.
bool ReadConfigText(const std::string& text, Config* config, std::string* error);
bool ReadConfigFile(const std::string& path, Config* config, std::string* error);
// "127.0.0.1:135", "[::1]:1350", "0.0.0.0:0".
bool ParseEndpoint(const std::string& text, Endpoint* endpoint);

}  // namespace korva::dcomd
