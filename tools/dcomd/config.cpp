// The configuration file of the activation service.
#include "tools/dcomd/config.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace korva::dcomd {

namespace {

// Carriage returns are stripped too, so files with CRLF line endings read the same.
std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The whole text must be digits with no sign or blanks, and max is inclusive. For example, "65535"
// with max 65535 passes, while "65536", "" and " 5" fail.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > max)
        return false;
    *value = v;
    return true;
}

// Only these lowercase spellings are accepted; "Yes" is refused.
bool ParseBool(const std::string& text, bool* value) {
    if (text == "yes" || text == "true" || text == "1") {
        *value = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "0") {
        *value = false;
        return true;
    }
    return false;
}

}  // namespace

// The split is at the last colon, so colons inside a bracketed IPv6 address stay in it. For
// example, "[::1]:135" has its colon at 5, giving the address "::1" and port 135. ":135" (empty
// address) and "[]:1" are refused, and port 0 is accepted.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string address = text.substr(0, colon);
    if (address.front() == '[') {
        if (address.back() != ']' || address.size() < 3)
            return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    uint64_t port = 0;
    if (!ParseNumber(text.substr(colon + 1), 65535, &port))
        return false;
    *endpoint = {address, static_cast<uint16_t>(port)};
    return true;
}

// Fields the text does not name keep their values in *config, and a repeated key overrides the
// earlier one, except listen and per-class linger, which accumulate. Line numbers count every
// line, comments and blank lines included.
bool ReadConfigText(const std::string& text, Config* config, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool listenSeen = false;
    while (std::getline(in, line)) {
        ++number;
        // '#' anywhere ends the line, so no value can contain '#'.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        // Split at the first '=', so a value may itself contain '='.
        const size_t equals = line.find('=');
        const auto bad = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (equals == std::string::npos)
            return bad("expected key = value");
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        uint64_t n = 0;
        if (key == "listen") {
            Endpoint e;
            if (!ParseEndpoint(value, &e))
                return bad("listen needs ADDRESS:PORT");
            // The file's endpoints replace the default, not add to it.
            if (!listenSeen)
                config->listen.clear();
            listenSeen = true;
            config->listen.push_back(e);
        } else if (key == "users") {
            config->usersFile = value;
        } else if (key == "surrogate") {
            config->surrogate = value;
        } else if (key == "registry") {
            config->registry = value;
        } else if (key == "minimum_level") {
            if (value == "none")
                config->minimumLevel = rpc::AuthLevel::None;
            else if (value == "connect")
                config->minimumLevel = rpc::AuthLevel::Connect;
            else if (value == "integrity")
                config->minimumLevel = rpc::AuthLevel::Integrity;
            else if (value == "privacy")
                config->minimumLevel = rpc::AuthLevel::Privacy;
            else
                return bad("minimum_level is none, connect, integrity or privacy");
        } else if (key == "allow_ntlmv1") {
            if (!ParseBool(value, &config->allowNtlmV1))
                return bad("allow_ntlmv1 is yes or no");
        } else if (key == "activation_timeout") {
            // Zero is refused here and for the other counts below, so each range starts at 1.
            if (!ParseNumber(value, 3600, &n) || n == 0)
                return bad("activation_timeout is 1 to 3600 seconds");
            config->activationTimeout = std::chrono::seconds(n);
        } else if (key == "ping_period") {
            if (!ParseNumber(value, 3600, &n) || n == 0)
                return bad("ping_period is 1 to 3600 seconds");
            config->pingPeriod = std::chrono::seconds(n);
        } else if (key == "linger") {
            // "SECONDS" for every class, or "CLASS SECONDS" for one.
            const size_t space = value.find_last_of(" \t");
            const std::string seconds =
                space == std::string::npos ? value : value.substr(space + 1);
            const std::string cls = space == std::string::npos ? "" : Trim(value.substr(0, space));
            if (!ParseNumber(seconds, 86400, &n) ||
                (space != std::string::npos && cls.find_first_of(" \t") != std::string::npos))
                return bad(
                    "linger is 0 to 86400 seconds, for every class or after a {CLSID} or "
                    "ProgID");
            if (cls.empty())
                config->linger = std::chrono::seconds(n);
            else
                config->classLinger.emplace_back(cls, std::chrono::seconds(n));
        } else if (key == "max_connections") {
            if (!ParseNumber(value, 65536, &n) || n == 0)
                return bad("max_connections is 1 to 65536");
            config->connections.maxConnections = n;
        } else if (key == "max_pending_connections") {
            if (!ParseNumber(value, 65536, &n) || n == 0)
                return bad("max_pending_connections is 1 to 65536");
            config->connections.maxPendingConnections = n;
        } else if (key == "max_pending_per_address") {
            if (!ParseNumber(value, 65536, &n) || n == 0)
                return bad("max_pending_per_address is 1 to 65536");
            config->connections.maxPendingPerHost = n;
        } else if (key == "logon_timeout") {
            if (!ParseNumber(value, 600, &n) || n == 0)
                return bad("logon_timeout is 1 to 600 seconds");
            config->connections.logonTimeout = std::chrono::seconds(n);
        } else if (key == "request_memory") {
            if (!ParseNumber(value, 65536, &n) || n < 4)
                return bad("request_memory is 4 to 65536 MiB");
            // MiB to bytes, so 4 gives 4 << 20 = 4194304.
            config->connections.requestMemory = size_t(n) << 20;
        } else if (key == "max_interfaces_per_client") {
            if (!ParseNumber(value, 1000000, &n) || n == 0)
                return bad("max_interfaces_per_client is 1 to 1000000");
            config->maxInterfacesPerClient = n;
        } else if (key == "max_ping_sets_per_client") {
            if (!ParseNumber(value, 1000000, &n) || n == 0)
                return bad("max_ping_sets_per_client is 1 to 1000000");
            config->maxPingSetsPerClient = n;
        } else if (key == "log") {
            if (value != "info" && value != "debug")
                return bad("log is info or debug");
            // "info" clears debug, so a later log line can switch a debug setting off again.
            config->debug = value == "debug";
        } else if (key == "log_target") {
            if (value == "stderr")
                config->logTarget = Config::LogTarget::Stderr;
            else if (value == "journal")
                config->logTarget = Config::LogTarget::Journal;
            else
                return bad("log_target is stderr or journal");
        } else {
            // Unknown keys stop the read rather than being skipped. Settings from earlier lines
            // have already been applied to *config.
            return bad("unknown key \"" + key + "\"");
        }
    }
    return true;
}

bool ReadConfigFile(const std::string& path, Config* config, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!ReadConfigText(text.str(), config, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace korva::dcomd
