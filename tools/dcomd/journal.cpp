/*
 * Builds native journal entries and sends each as one datagram on a Unix socket. JournalEntry
 * assembles PRIORITY, SYSLOG_IDENTIFIER and MESSAGE through AppendField. JournalWriter fixes the
 * socket address and descriptor once in its constructor, and Send reuses them for every entry.
 */
#include "tools/dcomd/journal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace korva::dcomd {
namespace {

void AppendField(std::string& entry, std::string_view name, std::string_view value) {
    entry += name;
    if (value.find('\n') == std::string_view::npos) {
        entry += '=';
        entry += value;
    } else {
        // A value that spans lines goes with its length instead of an '='.
        entry += '\n';
        // The length is written lowest octet first, so a 300-octet value gives 0x2C, 0x01 and six
        // zero octets.
        uint64_t length = value.size();
        for (int i = 0; i < 8; ++i)
            entry += static_cast<char>((length >> (8 * i)) & 0xFF);
        entry += value;
    }
    entry += '\n';
}

}  // namespace

std::string JournalEntry(std::string_view identifier, LogPriority priority,
                         std::string_view message) {
    std::string entry;
    AppendField(entry, "PRIORITY", std::to_string(static_cast<int>(priority)));
    AppendField(entry, "SYSLOG_IDENTIFIER", identifier);
    AppendField(entry, "MESSAGE", message);
    return entry;
}

JournalWriter::JournalWriter(std::string identifier, std::string socketPath)
    : identifier_(std::move(identifier)) {
    address_.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL, which the memcpy copies too. Otherwise
    // addressOk_ stays false and every Send returns false without sending.
    if (socketPath.size() < sizeof address_.sun_path) {
        std::memcpy(address_.sun_path, socketPath.c_str(), socketPath.size() + 1);
        addressOk_ = true;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

JournalWriter::~JournalWriter() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool JournalWriter::Send(LogPriority priority, std::string_view message) const {
    if (fd_ < 0 || !addressOk_)
        return false;
    const std::string entry = JournalEntry(identifier_, priority, message);
    const ssize_t sent = ::sendto(fd_, entry.data(), entry.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    // Anything but the whole entry, including -1 on error, is reported as false.
    return sent == static_cast<ssize_t>(entry.size());
}

}  // namespace korva::dcomd
