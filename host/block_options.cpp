/*
 * Writes command-line block options into a user block's parameter record. ApplyBlockOptions reads
 * the current record through ReadBlockRecord and overlays the options on that local copy, after
 * ToRecordText has checked each text. It then formats the record, writes the text into an
 * in-memory file and hands the descriptor to the library's ReadFromFile. Success means the record
 * read back afterwards equals the text that was written.
 */
#include "host/block_options.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/record_check.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"

namespace korva {
namespace {

// A file in memory for the block's record calls.
class MemoryFile {
  public:
    // A failed memfd_create leaves fd_ at -1, which callers check through fd() before using the
    // file.
    MemoryFile() : fd_(::memfd_create("korva-record", MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }
    // True only when the offset is back at 0, so ReadFromFile starts at the first byte that was
    // written.
    bool Rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }

  private:
    int fd_;
};

// The option text in the system code page, or an error when it cannot stand on a record line.
bool ToRecordText(const std::string& what, const std::string& utf8, std::string& ansi,
                  std::string& error) {
    if (utf8.find_first_of("\r\n") != std::string::npos) {
        error = what + " \"" + utf8 + "\" holds a line break";
        return false;
    }
    ansi = Utf8ToAnsi(utf8);
    // Text that does not come back unchanged from the code page holds characters that the
    // conversion lost.
    if (AnsiToUtf8(ansi) != utf8) {
        error = what + " \"" + utf8 + "\" has characters the system code page (" + AnsiCodePage() +
                ") cannot hold";
        return false;
    }
    if (ansi.size() > virelon::kMaxRecordLine) {
        error = what + " is longer than " + std::to_string(virelon::kMaxRecordLine) + " characters";
        return false;
    }
    return true;
}

}  // namespace

// Accepts a record only when IsWholeRecord takes the block's written record as a whole and that
// record has an update rate.
bool ReadBlockRecord(Model& model, HostBlock& block, virelon::ParameterRecord& record) {
    return IsWholeRecord(WrittenRecord(model.Library(), block.Record.get()), record) &&
           record.HasUpdateRate();
}

bool ApplyBlockOptions(Model& model, HostBlock& block, const BlockOptions& options,
                       std::string& error) {
    virelon::ParameterRecord record;
    if (!ReadBlockRecord(model, block, record)) {
        error =
            "block options need a library that stores its parameters in the OPC input "
            "block's record format; this one does not";
        return false;
    }
    if (options.Machine &&
        !ToRecordText("the machine name", *options.Machine, record.Machine, error))
        return false;
    if (options.Server && !ToRecordText("the server name", *options.Server, record.Server, error))
        return false;
    // Given items replace the block's list; otherwise its current items are kept, converted back
    // to UTF-8 so that every entry passes the same check below. A block with 3 items and one
    // --add-item ends up with 4.
    std::vector<std::string> items;
    if (options.Items) {
        items = *options.Items;
    } else {
        for (int32_t k = 0; k < record.Count; ++k)
            items.push_back(AnsiToUtf8(record.ItemIDs[k]));
    }
    items.insert(items.end(), options.AddItems.begin(), options.AddItems.end());
    if (items.size() > static_cast<size_t>(virelon::kMaxRecordItems)) {
        error = "a block has at most " + std::to_string(virelon::kMaxRecordItems) +
                " items; this would give it " + std::to_string(items.size());
        return false;
    }
    record.Count = static_cast<int32_t>(items.size());
    for (size_t k = 0; k < items.size(); ++k)
        if (!ToRecordText("the item identifier", items[k], record.ItemIDs[k], error))
            return false;
    if (options.WriteLogFile)
        record.WriteLogFile = *options.WriteLogFile;
    if (options.CheckServerState)
        record.CheckServerState = *options.CheckServerState;
    if (options.DelayMode)
        record.DelayMode = *options.DelayMode;
    if (options.DelayTime)
        record.DelayTime = *options.DelayTime;
    if (options.GroupUpdateRate)
        record.GroupUpdateRate = *options.GroupUpdateRate;

    // Everything before this point touched only the local copy, so an earlier failure leaves the
    // block as it was.
    const std::string wanted = virelon::FormatParameterRecord(record);
    MemoryFile file;
    if (file.fd() < 0 ||
        ::write(file.fd(), wanted.data(), wanted.size()) != static_cast<ssize_t>(wanted.size()) ||
        !file.Rewind()) {
        error = std::string("cannot hand the parameters to the block: ") + std::strerror(errno);
        return false;
    }
    model.Library().ReadFromFile(file.fd(), block.Record.get());
    // Comparing the read-back text with what was written is the test that the block took the
    // record.
    if (WrittenRecord(model.Library(), block.Record.get()) != wanted) {
        error = "the block did not take the parameters";
        return false;
    }
    return true;
}

}  // namespace korva
