// The activation service's checks at the start.
#include "tools/dcomd/startup.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rpc/security.h"

namespace korva::dcomd {

namespace {

// Returns the effective user's account name, or its number when there is no passwd entry; the
// messages use it in ownership and chown hints.
std::string ServiceUser() {
    const passwd* user = getpwuid(geteuid());
    return user ? user->pw_name : std::to_string(geteuid());
}

// Names where a fix belongs: the given configuration file, or a hint to pass one.
std::string Where(const std::string& configFile) {
    return configFile.empty() ? "the configuration (--config FILE)" : configFile;
}

// Returns empty when the file is usable. Otherwise it returns the first reason found, checked in
// this order: stat, directory, then the file itself through CheckUsersFile. A file with no account
// yet is only a warning, because the service can still start.
std::string UsersFileProblem(const std::string& path, std::vector<std::string>* warnings) {
    const std::string owner = ServiceUser();
    const std::string format = "one account a line, domain:user:password, owned by " + owner +
                               " and readable by no one else (chmod 600)";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Only a missing file gets the hint to create it; any other stat error is reported by its
        // system text.
        if (errno == ENOENT)
            return "the users file " + path + " does not exist: create it, " + format;
        return "the users file " + path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode))
        return "the users file " + path + " is a directory: users names a file, " + format;
    size_t accounts = 0;
    std::string reason;
    if (FAILED(rpc::CheckUsersFile(path, &accounts, &reason))) {
        // When the service's user does not own the file, a chown hint is appended to the reason.
        if (st.st_uid != geteuid())
            reason += " (chown " + owner + " " + path + ")";
        return "the users file cannot be used, every logon would be refused: " + reason;
    }
    if (accounts == 0)
        warnings->push_back("the users file " + path +
                            " names no account yet: every logon is refused until one is added");
    return {};
}

bool IsLoopbackName(const std::string& address) {
    return address == "localhost" || address == "localhost." || address == "ip6-localhost" ||
           address == "::1" || address.starts_with("127.");
}

// The numeric form of a loopback name, so that object references never carry "localhost".
std::string Numeric(const std::string& address) {
    if (address == "localhost" || address == "localhost.")
        return "127.0.0.1";
    if (address == "ip6-localhost")
        return "::1";
    return address;
}

// An empty address counts as a wildcard too.
bool IsWildcard(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address == "::";
}

}  // namespace

// Collects every problem instead of stopping at the first, so one run names all the fixes.
// Warnings go to the caller's list and do not block the start.
std::vector<std::string> SetUpProblems(const Config& config, const std::string& configFile,
                                       const std::string& registry,
                                       std::vector<std::string>* warnings) {
    std::vector<std::string> problems;
    if (config.usersFile.empty()) {
        problems.push_back(Where(configFile) +
                           " names no users file, so every logon would be refused: add "
                           "\"users = /etc/korva/users\" and write that file, one account a "
                           "line (domain:user:password), owned by " +
                           ServiceUser() + ", chmod 600");
    } else if (std::string problem = UsersFileProblem(config.usersFile, warnings);
               !problem.empty()) {
        problems.push_back(std::move(problem));
    }
    struct stat st {};
    if (registry.empty()) {
        problems.push_back(
            "no registry directory is known (no home directory): name one with "
            "\"registry = DIR\" in " +
            Where(configFile));
    } else if (stat(registry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problems.push_back("the registry directory " + registry +
                           " does not exist, so no class is registered for the service: register "
                           "them as " +
                           ServiceUser() + " (KORVA_REGISTRY=" + registry +
                           " regsvr --remote MODULE), or name the directory with \"registry = "
                           "DIR\" in " +
                           Where(configFile));
    }
    // access leaves errno set on failure, and the message reads it at once.
    if (!config.surrogate.empty() && access(config.surrogate.c_str(), X_OK) != 0)
        problems.push_back("the surrogate program " + config.surrogate + " cannot be run (" +
                           std::strerror(errno) + "): fix \"surrogate =\" in " + Where(configFile));
    return problems;
}

std::string WhyCannotListen(const Endpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_PASSIVE, an empty address (passed as null) resolves to the wildcard addresses.
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(endpoint.port);
    if (const int rc = getaddrinfo(endpoint.address.empty() ? nullptr : endpoint.address.c_str(),
                                   service.c_str(), &hints, &list);
        rc != 0 || !list)
        return std::string("the address is not known (") + gai_strerror(rc) + ")";
    // The same steps as the listener's, to learn the system's reason.
    int error = 0;
    // Tries each resolved address in turn. The loop ends as soon as one binds and listens;
    // otherwise error keeps the last failure's errno.
    for (addrinfo* a = list; a && error != -1; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int one = 1;
        // SO_REUSEADDR stops a recently closed socket on the port from counting as a failure.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0)
            error = errno;
        else
            error = -1;  // it works now: whatever stopped it has gone
        close(fd);
    }
    freeaddrinfo(list);
    // A value of -1 means the probe succeeded, so whatever made the listener fail has passed.
    if (error == -1)
        return "it failed, but works now: try again";
    std::string why = std::strerror(error);
    // Adds a hint about the capability only for privileged ports, e.g. 135.
    if ((error == EACCES || error == EPERM) && endpoint.port < 1024)
        why +=
            "; a port below 1024 needs the capability CAP_NET_BIND_SERVICE "
            "(AmbientCapabilities=CAP_NET_BIND_SERVICE in the systemd unit, or "
            "setcap cap_net_bind_service=+ep on dcomd)";
    else if (error == EADDRINUSE)
        why += "; another program listens there (ss -ltnp shows which)";
    return why;
}

std::string SurrogateListenAddress(const std::vector<Endpoint>& endpoints) {
    std::vector<std::string> loopback, other;
    for (const Endpoint& e : endpoints) {
        auto& list = IsLoopbackName(e.address) ? loopback : other;
        const std::string address = Numeric(e.address);
        if (std::find(list.begin(), list.end(), address) == list.end())
            list.push_back(address);
    }
    // With only loopback endpoints, the first one is used; with none at all, 0.0.0.0.
    if (other.empty())
        return loopback.empty() ? "0.0.0.0" : loopback.front();
    for (const std::string& address : other)
        if (IsWildcard(address))
            return address.empty() ? "0.0.0.0" : address;
    return other.size() == 1 ? other.front() : "0.0.0.0";
}

}  // namespace korva::dcomd
