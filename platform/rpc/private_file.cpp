/*
 * Reads a small file that must be private to the current user and cuts its text into entries.
 * ReadPrivateFile opens the path, checks the open descriptor with fstat (regular file, owned by
 * the effective user, no group or other permission bits, at most 1 MiB) and only then reads it.
 * EntryLines then keeps the lines that are neither blank nor comments, and SplitFields cuts one
 * such line at its first colons. The views both return point into the string ReadPrivateFile
 * filled, so that string must outlive them.
 */
#include "platform/rpc/detail/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rpc/security.h"

namespace korva::rpc::detail {

namespace {
constexpr size_t kMaxSize = 1 << 20;
}

HRESULT ReadPrivateFile(const std::string& path, std::string* content, std::string* reason) {
    content->clear();
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the S_ISREG
    // check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *reason = path + ": " + std::strerror(errno);
        return SEC_E_NO_CREDENTIALS;
    }
    struct stat st {};
    HRESULT hr = S_OK;
    // Each check runs on the descriptor that is read, so all of them apply to the same file.
    if (::fstat(fd, &st) != 0) {
        *reason = path + ": " + std::strerror(errno);
        hr = SEC_E_NO_CREDENTIALS;
    } else if (!S_ISREG(st.st_mode)) {
        *reason = path + " is not a regular file";
        hr = E_ACCESSDENIED;
    } else if (st.st_uid != ::geteuid()) {
        *reason = path + " belongs to another user";
        hr = E_ACCESSDENIED;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *reason = path + " may be read or written by others than its owner: chmod 600 " + path;
        hr = E_ACCESSDENIED;
    } else if (static_cast<size_t>(st.st_size) > kMaxSize) {
        *reason = path + " is too large";
        hr = E_ACCESSDENIED;
    }
    if (SUCCEEDED(hr)) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *reason = path + ": " + std::strerror(errno);
                hr = SEC_E_NO_CREDENTIALS;
                break;
            }
            if (n == 0)
                break;
            content->append(buffer, static_cast<size_t>(n));
            // The size is checked again while reading because the file may grow after fstat.
            if (content->size() > kMaxSize) {
                *reason = path + " is too large";
                hr = E_ACCESSDENIED;
                break;
            }
        }
    }
    ::close(fd);
    // On failure no partial content reaches the caller, only *reason.
    if (FAILED(hr))
        content->clear();
    return hr;
}

// Example: "a:b\r\n  # x\n\n c" gives "a:b" and " c"; a last line without a newline is kept, and
// leading blanks stay in the returned line.
std::vector<std::string_view> EntryLines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        lines.push_back(line);
    }
    return lines;
}

// Cuts `count` fields at the first `count` colons and adds the rest as one more field: "m:d:u:p:w"
// with count 3 gives "m", "d", "u", "p:w". Fewer colons than `count` gives false.
bool SplitFields(std::string_view line, size_t count, std::vector<std::string_view>* fields) {
    fields->clear();
    for (size_t i = 0; i < count; ++i) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        fields->push_back(line.substr(0, colon));
        line.remove_prefix(colon + 1);
    }
    fields->push_back(line);
    return true;
}

}  // namespace korva::rpc::detail
