// Writing to the systemd journal in its native protocol: one datagram per entry on the journal's
// socket, fields as "NAME=value" lines, a value with a line feed in it as the name, a line feed,
// its length (64 bits, little-endian) and the value itself. No library is needed for that.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>

#include "tools/dcomd/log.h"

namespace korva::dcomd {

inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

class JournalWriter {
  public:
    // `identifier` becomes SYSLOG_IDENTIFIER. The socket is only opened here; a journal that is
    // not there shows in Send's answer.
    explicit JournalWriter(std::string identifier, std::string socketPath = kJournalSocket);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // One entry: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER. False when the journal did not take it.
    // Thread-safe: each entry is one datagram.
    bool Send(LogPriority priority, std::string_view message) const;

  private:
    std::string identifier_;
    sockaddr_un address_{};
    bool addressOk_ = false;
    int fd_ = -1;
};

// The entry's datagram, as Send writes it.
std::string JournalEntry(std::string_view identifier, LogPriority priority,
                         std::string_view message);

}  // namespace korva::dcomd
