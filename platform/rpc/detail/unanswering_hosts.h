// Machines that stopped answering.
//
// A machine whose link is cut answers nothing: each call to it waits its whole deadline. Once
// one call or connection to a machine went unanswered, further calls to it fail at once
// instead, until a new connection to it is answered again. That connection is tried in the
// background of a failing call, one at a time and at most every kRecheckInterval, so a program
// that calls the machine again and again (a window's reads) waits for the network once, and
// goes on by itself within seconds of the link's return.
//
// This computer's own names are never marked: there is no link to cut on loopback, and a call
// that timed out there is one busy process, not the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korva::rpc::detail {

constexpr auto kRecheckInterval = std::chrono::seconds(3);

// `host` did not answer `what` ("a call within 10.0 s", ...) on `port`: from now on calls to
// that port fail at once, or to every port of the host when `wholeMachine` (a connection went
// unanswered: the machine is away, where a call unanswered on a connection that was up may be
// one stuck process of it).
void NoteUnanswered(const std::string& host, uint16_t port, bool wholeMachine,
                    const std::string& what);
// A call to `host` and `port` was answered: the machine and that port answer again.
void NoteAnswered(const std::string& host, uint16_t port);

struct UnansweredState {
    bool unanswered = false;  // calls to the port fail at once
    std::string why;          // for the failure note
    bool recheckNow = false;  // the caller starts the background connection (one at a time)
    uint16_t recheckPort = 0;
    std::string recheckMark;  // for RecheckEnded
};
// Whether calls to `host` and `port` fail at once. When a background connection is due, it is
// counted as started (recheckNow), made to the port called now, and the caller must report its
// end with RecheckEnded: a connection answered (accepted and bound, or refused) lifts the mark;
// where the machine was marked through another port, that port alone stays marked.
UnansweredState CheckUnanswered(const std::string& host, uint16_t port);
void RecheckEnded(const std::string& mark, uint16_t port, bool answered);

// Forgets every mark (tests that need a clean state).
void ForgetUnansweredHosts();

}  // namespace korva::rpc::detail
