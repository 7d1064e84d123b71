// Helpers the block library's tests share: files in memory, waiting on conditions, log files.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace virelon::test {

// A file in memory, for the record calls that take a file handle.
class MemoryFile {
  public:
    // memfd_create gives an anonymous file that lives only as long as its descriptor; if the call
    // fails, fd_ is -1, the destructor then closes nothing, and the first Write throws.
    MemoryFile() : fd_(::memfd_create("virelon-test", MFD_CLOEXEC)) {}
    explicit MemoryFile(const std::string& contents) : MemoryFile() {
        Write(contents);
        // Write leaves the file offset at the end, so the offset goes back to 0 here; a record
        // call reading through fd() then starts at the first byte.
        Rewind();
    }
    ~MemoryFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is refused because two copies would each close the same descriptor.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return fd_; }
    void Write(const std::string& text) {
        // A short write counts as a failure; nothing retries the rest.
        if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("memfd write failed");
    }
    void Rewind() { ::lseek(fd_, 0, SEEK_SET); }
    // The offset belongs to the descriptor, so this shows how far a call that used fd() has read
    // or written.
    off_t Position() const { return ::lseek(fd_, 0, SEEK_CUR); }
    std::string Contents() const {
        std::string text;
        char buffer[4096];
        ssize_t got;
        // pread reads at an explicit offset and leaves the file offset alone, so Contents does not
        // change Position. The loop ends at end of file (0) or on an error (-1), keeping whatever
        // it has read by then.
        for (off_t at = 0; (got = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += got)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }

  private:
    int fd_;
};

using korva::test::WaitUntil;

// A path that cannot be opened yields no characters, so the result is an empty string.
inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file names in `directory` that start with `prefix`.
inline std::vector<std::string> FilesStartingWith(const std::string& directory,
                                                  const std::string& prefix) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list rather than an error. Names come in
    // readdir's order, unsorted.
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // rfind from position 0 only matches at the very start, so this is a starts-with test;
            // an empty prefix matches every name, "." and ".." included.
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The lines of a run log (CR LF separated); false in `wellFormed` when a line ends otherwise.
inline std::vector<std::string> LogLines(const std::string& text, bool* wellFormed = nullptr) {
    std::vector<std::string> lines;
    size_t at = 0;
    bool ok = true;
    while (at < text.size()) {
        // Each line is cut at the next CR LF. "a\r\nb" gives "a" and "b" with ok false; "a\r\n"
        // gives just "a" with ok true; empty text gives no lines and ok true. A lone LF stays
        // inside its line.
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            ok = false;
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    if (wellFormed)
        *wellFormed = ok;
    return lines;
}

// Uses the same starts-with test as FilesStartingWith.
inline size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            ++count;
    return count;
}

}  // namespace virelon::test
