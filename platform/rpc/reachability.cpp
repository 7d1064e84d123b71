// Single steps of reaching a machine, for tools that check a connection one step at a time.
#include <netdb.h>
#include <sys/socket.h>

#include <set>

#include "platform/com/remote_results.h"
#include "platform/rpc/client.h"
#include "platform/rpc/detail/management.h"
#include "platform/rpc/detail/socket.h"

namespace korva::rpc {

// Fills *addresses with the numeric form of each address, each only once and in resolver order; an
// address getnameinfo cannot format is skipped, so S_OK may come with an empty list.
HRESULT ResolveHost(const std::string& host, std::vector<std::string>* addresses) {
    addresses->clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (resolved != 0 || !list) {
        // Lookup failures that mean the name has no address map to host-not-found; any other
        // resolver error maps to server-unavailable.
        const bool unknown = resolved == EAI_NONAME || resolved == EAI_FAIL ||
                             resolved == EAI_NODATA || resolved == EAI_AGAIN;
        const HRESULT hr = unknown ? WSAHOST_NOT_FOUND_HR : RPC_S_SERVER_UNAVAILABLE_HR;
        NoteFailure(hr, "the name " + host + " does not resolve to an address (" +
                            gai_strerror(resolved) + ")");
        return hr;
    }
    // The same address can appear more than once in the list, so the set drops the repeats.
    std::set<std::string> seen;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
                0 &&
            seen.insert(text).second)
            addresses->push_back(text);
    }
    freeaddrinfo(list);
    return S_OK;
}

HRESULT ProbeTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    detail::Socket socket;
    // Only the result of connecting counts; the socket closes when it goes out of scope.
    return detail::Socket::Connect(host, port, detail::Clock::now() + timeout, &socket);
}

HRESULT ServerListening(Client& client) {
    // rpc_mgmt_is_server_listening: no parameters, and every endpoint answers it.
    constexpr uint16_t kIsServerListening = 2;
    CallReply reply;
    const HRESULT hr = client.Call({detail::kManagementInterface, kIsServerListening}, &reply);
    // A fault reply still makes Call succeed, so its status is turned into the HRESULT returned.
    if (SUCCEEDED(hr) && reply.fault)
        return FaultToHResult(reply.fault);
    return hr;
}

}  // namespace korva::rpc
