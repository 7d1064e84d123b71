/*
 * Checks whether a block's parameter record survived being read. WrittenRecord captures what
 * WriteToFile emits by reading back an anonymous memory file from its start. ReadBackIntact
 * compares that text with the bytes ReadFromFile consumed, and parses both with the parameter
 * record reader when they differ.
 */
#include "host/record_check.h"

#include <sys/mman.h>
#include <unistd.h>

namespace korva {

bool IsWholeRecord(const std::string& text, virelon::ParameterRecord& record) {
    size_t at = 0;
    const auto status = virelon::ReadParameterRecord(
        [&](char& byte) {
            if (at >= text.size())
                return false;
            byte = text[at++];
            return true;
        },
        record);
    // Both conditions count: a complete record with bytes after it, or text that runs out before
    // the record completes, is not whole.
    return status == virelon::RecordStatus::Complete && at == text.size();
}

std::string WrittenRecord(BlockLibrary& library, abi::THostBlock* block) {
    const int fd = ::memfd_create("korva-record", MFD_CLOEXEC);
    if (fd < 0)
        return {};
    library.WriteToFile(fd, block);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    for (off_t at = 0; (got = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += got)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

bool ReadBackIntact(const std::string& consumed, const std::string& written) {
    if (consumed == written)
        return true;
    virelon::ParameterRecord record;
    if (!IsWholeRecord(written, record) || !record.HasUpdateRate())
        return false;
    return IsWholeRecord(consumed, record);
}

}  // namespace korva
