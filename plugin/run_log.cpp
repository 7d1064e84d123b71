/*
 * Writes a block's run log through a raw file descriptor and works out where that file goes.
 * TRunLog opens the file, appends CR LF lines and closes it. RunLogFileName builds the file name
 * from the block name and a broken-down time. RunLogDirectory supplies the folder:
 * SetRunLogDirectory's override when one is set, otherwise the folder of the loaded library. The
 * override is the only state shared between calls, and directoryMutex guards it.
 */
#include "plugin/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/text/text.h"

namespace virelon {
namespace {

// Guards directoryOverride, which SetRunLogDirectory writes and RunLogDirectory reads, possibly
// from different threads.
std::mutex directoryMutex;
std::string directoryOverride;

}  // namespace

bool TRunLog::Open(const std::string& path) {
    // Closing first means a second Open on the same log does not leak the previous descriptor.
    Close();
    // O_CLOEXEC keeps the descriptor out of any program the process later starts with exec; 0644
    // is further narrowed by the process umask.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd_ >= 0;
}

void TRunLog::WriteLine(std::string_view line) {
    if (fd_ < 0)
        return;
    std::string whole;
    whole.reserve(line.size() + 2);
    whole.append(line).append("\r\n");
    const char* p = whole.data();
    size_t left = whole.size();
    // A short write goes on from where it stopped, an interrupted one is retried, and any other
    // failure or a zero-byte write drops the rest of the line.
    while (left > 0) {
        const ssize_t written = ::write(fd_, p, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        p += written;
        left -= static_cast<size_t>(written);
    }
}

void TRunLog::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Reset even when already closed, so IsOpen answers false and a repeated Close does nothing.
    fd_ = -1;
}

std::string LogTimestamp() {
    return Utf8ToAnsi(LocaleTimestampNow());
}

std::string RunLogFileName(std::string_view blockName, const std::tm& when) {
    std::string name;
    // Drops every '>', so "A>B" becomes "AB".
    for (char c : blockName)
        if (c != '>')
            name += c;
    name = AnsiToUtf8(name);
    // Inside "Virin_..._<name>.log" even "." and ".." are plain file names; only a separator
    // (or a NUL, which would cut the path short) could lead out of the folder.
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return {};
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the 15 characters plus NUL
    // fit the 32-byte buffer for four-digit years.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return "Virin_" + std::string(stamp) + "_" + name + ".log";
}

std::string RunLogDirectory() {
    {
        std::lock_guard<std::mutex> lock(directoryMutex);
        if (!directoryOverride.empty())
            return directoryOverride;
    }
    // The address of this very function identifies the loaded module, so the answer is the folder
    // of the library that holds this code.
    return ExtractFilePath(GetModuleFileName(reinterpret_cast<const void*>(&RunLogDirectory)));
}

void SetRunLogDirectory(std::string directory) {
    // The trailing '/' lets OpenRunLog join the folder and file name by plain concatenation; an
    // empty string stays empty and so restores the library's folder.
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    std::lock_guard<std::mutex> lock(directoryMutex);
    directoryOverride = std::move(directory);
}

}  // namespace virelon
