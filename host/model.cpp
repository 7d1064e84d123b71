/*
 * Reads and writes model files and holds the model's blocks. Load walks the host's CR LF lines
 * with ReadHostLine and hands the same descriptor to the library's ReadFromFile for each record.
 * It then rereads the bytes the block consumed with pread and compares them with what the record
 * writes back. Save writes the same layout into a temporary file beside the target, syncs it and
 * renames it over the target. AddBlock needs a loaded library, and DisposeBlocks disposes of
 * blocks through that library before a reload or destruction.
 */
#include "host/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/record_check.h"
#include "platform/kernel/kernel.h"
#include "platform/text/text.h"

namespace korva {
namespace {

// Host lines are short; a longer one is not a line of ours.
constexpr size_t kMaxHostLine = 4096;

// Line is a complete line with its CR LF removed. End is end of file before a terminator, with any
// partial text left in line.
enum class LineStatus { Line, End, TooLong, Error };

// Reads one CR LF line a byte at a time, so the file position stays exactly behind it for the
// block that reads next.
LineStatus ReadHostLine(int fd, std::string& line) {
    line.clear();
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return LineStatus::Error;
        if (got == 0)
            return LineStatus::End;
        // Only CR LF ends a line, and a bare LF stays in the text. For "block A\r\n" the loop
        // collects "block A\r", then the LF drops the CR and gives "block A".
        if (byte == '\n' && !line.empty() && line.back() == '\r') {
            line.pop_back();
            return LineStatus::Line;
        }
        // The check comes before appending. So 4096 bytes of text plus the CR (4097 in all) still
        // reach the LF, and any further byte gives TooLong.
        if (line.size() > kMaxHostLine)
            return LineStatus::TooLong;
        line += byte;
    }
}

bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop goes on from where it stopped. A count of
    // zero fails rather than looping forever.
    while (left > 0) {
        const ssize_t written = ::write(fd, p, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        p += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// The bytes [from, to) of the file, without moving its position.
bool ReadRange(int fd, off_t from, off_t to, std::string& bytes) {
    // For recordStart 40 and recordEnd 140 this reads 100 bytes from byte 40. pread leaves the
    // position behind the "end block" line.
    bytes.assign(static_cast<size_t>(to - from), '\0');
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The suffix for messages, with the current position; it is empty when lseek fails.
std::string Offset(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 ? " (at byte " + std::to_string(at) + ")" : std::string();
}

// Owns a descriptor and closes it on leaving scope. release hands it back so that Save can check
// the result of close itself.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

bool IsModelFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::string line;
    return file.get() >= 0 && ReadHostLine(file.get(), line) == LineStatus::Line &&
           line == kModelHeader;
}

std::string Shown(const std::string& ansi) {
    return AnsiToUtf8(ansi);
}

HostBlock::HostBlock() : Record(std::make_unique<abi::THostBlock>()) {
    // The record is zeroed so that every field a block reads starts at 0 before the host sets
    // BlockName and HostWindow.
    std::memset(Record.get(), 0, sizeof(abi::THostBlock));
}

Model::~Model() {
    DisposeBlocks();
}

void Model::DisposeBlocks() {
    // Disposal goes through the library only while it is loaded; clear frees the records either
    // way.
    for (auto& block : blocks_)
        if (library_.Loaded())
            library_.DisposeUserDLL(block->Record.get());
    blocks_.clear();
}

bool Model::LoadLibrary(const std::string& path, const std::string& reference, std::string& error) {
    if (reference.empty()) {
        error = "the model names no block library";
        return false;
    }
    // The reference is kept as written (ANSI) because Save writes it back unchanged. Only the
    // lookup uses the UTF-8 form.
    reference_ = reference;
    return library_.Load(ResolveLibraryPath(AnsiToUtf8(reference), path), error);
}

bool Model::Create(const std::string& path, const std::string& reference, std::string& error) {
    // Existing blocks are disposed of through the library that made them before another library is
    // loaded.
    DisposeBlocks();
    return LoadLibrary(path, reference, error);
}

HostBlock& Model::AddBlock(const std::string& name) {
    auto block = std::make_unique<HostBlock>();
    block->Name = name;
    // The pointer stays valid because the HostBlock lives on the heap, so moving the unique_ptr
    // into blocks_ does not move Name.
    block->Record->BlockName = block->Name.c_str();
    block->Record->HostWindow = hostWindow_;
    // Init comes first; the description calls then fill Params, DialogEnable and IO for this
    // block.
    library_.InitUserDLL(block->Record.get());
    library_.GetParameterStruct(&block->Params);
    library_.GetDialogEnableStruct(&block->DialogEnable, 0);
    library_.GetNumberOfInputsOutputs(&block->IO);
    blocks_.push_back(std::move(block));
    return *blocks_.back();
}

HostBlock* Model::FindBlock(const std::string& name) {
    for (auto& block : blocks_)
        if (block->Name == name)
            return block.get();
    return nullptr;
}

std::vector<std::string> Model::OutputNames(HostBlock& block) {
    library_.GetNumberOfInputsOutputs2(&block.IO, 0, block.Record->Instance, 0);
    std::vector<std::string> names;
    // The library's count is clamped to the array size. strnlen stops at the field size when a
    // name has no terminating NUL.
    const size_t count = std::min<size_t>(block.IO.OutputCount, abi::kMaxOutputs);
    for (size_t k = 0; k < count; ++k)
        names.emplace_back(block.IO.OutputNames[k],
                           strnlen(block.IO.OutputNames[k], abi::kOutputNameSize));
    return names;
}

bool Model::Load(const std::string& path, std::string& error) {
    DisposeBlocks();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        error = "cannot open the model file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    const int fd = file.get();
    const std::string damaged = "damaged model file \"" + path + "\": ";
    std::string line;
    if (ReadHostLine(fd, line) != LineStatus::Line || line != kModelHeader) {
        error = "\"" + path + "\" is not a korva model file (its first line is not \"" +
                kModelHeader + "\")";
        return false;
    }
    // The prefix "library " is 8 bytes, so substr(8) is the name. LoadLibrary refuses an empty
    // name.
    if (ReadHostLine(fd, line) != LineStatus::Line || line.rfind("library ", 0) != 0) {
        error = damaged + "the second line must be \"library NAME\"";
        return false;
    }
    if (!LoadLibrary(path, line.substr(8), error))
        return false;

    for (;;) {
        const LineStatus status = ReadHostLine(fd, line);
        if (status != LineStatus::Line) {
            error = damaged + "the file ends before \"end model\"" + Offset(fd);
            return false;
        }
        if (line == "end model")
            break;
        // A line of size 6 is "block " with no name.
        if (line.rfind("block ", 0) != 0 || line.size() == 6) {
            error = damaged + "expected \"block NAME\" or \"end model\", found \"" + Shown(line) +
                    "\"" + Offset(fd);
            return false;
        }
        const std::string name = line.substr(6);
        if (FindBlock(name)) {
            error = damaged + "two blocks are named \"" + Shown(name) + "\"";
            return false;
        }
        // The block is created before its record is read, so ReadFromFile finds an initialised
        // block. The positions taken around the call bracket the bytes it consumed.
        HostBlock& block = AddBlock(name);
        const off_t recordStart = ::lseek(fd, 0, SEEK_CUR);
        library_.ReadFromFile(fd, block.Record.get());
        const off_t recordEnd = ::lseek(fd, 0, SEEK_CUR);
        // The block must stop exactly before the "end block" line; stopping early or late leaves
        // some other line here.
        if (ReadHostLine(fd, line) != LineStatus::Line || line != "end block") {
            error = damaged + "the parameter record of block \"" + Shown(name) +
                    "\" does not end where \"end block\" should follow" + Offset(fd);
            return false;
        }
        std::string consumed;
        if (recordStart < 0 || recordEnd < recordStart ||
            !ReadRange(fd, recordStart, recordEnd, consumed)) {
            error = "cannot read the model file \"" + path + "\": " + std::strerror(errno);
            return false;
        }
        // The consumed bytes are compared with what WrittenRecord gives for the record the block
        // now holds. This catches a record that the block took only in part or changed.
        if (!ReadBackIntact(consumed, WrittenRecord(library_, block.Record.get()))) {
            error = damaged + "block \"" + Shown(name) +
                    "\" did not take its parameter record (bytes " + std::to_string(recordStart) +
                    " to " + std::to_string(recordEnd) +
                    "): a line of it is damaged; the file is left as it is";
            return false;
        }
    }
    char extra = 0;
    // Only end of file is accepted after "end model".
    if (::read(fd, &extra, 1) != 0) {
        error = damaged + "data follows \"end model\"" + Offset(fd);
        return false;
    }
    return true;
}

bool Model::Save(const std::string& requested, std::string& error) {
    // A link stays a link: the model it leads to is the file replaced.
    std::string path = requested;
    struct stat link {};
    // lstat sees the link itself, and realpath gives its final target. A link that leads nowhere
    // is refused.
    if (::lstat(requested.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = ::realpath(requested.c_str(), nullptr);
        if (!target) {
            error = "cannot write the model file \"" + requested +
                    "\": the link leads nowhere: " + std::strerror(errno);
            return false;
        }
        path = target;
        std::free(target);
    }
    // A model the user made read-only stays as it is, also for a user who could replace it.
    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    // The save is refused when no write bit is set at all, even for a user who could replace the
    // file, or when this user lacks write access.
    if (exists && ((old.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
        error = "the model file \"" + requested + "\" is read-only; it is left as it is";
        return false;
    }
    // The temporary file sits in the target's folder so that the rename stays on one file system.
    // mkostemp replaces the XXXXXX.
    std::string temp = path + ".XXXXXX";
    FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0) {
        error = "cannot write the model file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    const int fd = file.get();
    // Every failure from here on removes the temporary file and leaves the old model untouched.
    auto fail = [&](const std::string& why) {
        error = "cannot write the model file \"" + path + "\": " + why;
        ::unlink(temp.c_str());
        return false;
    };
    // The new file keeps the old one's permissions; a new model gets 0644 less the umask.
    mode_t mode = 0;
    if (exists) {
        mode = old.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and restored at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0644 & ~mask;
    }
    if (::fchmod(fd, mode) != 0)
        return fail(std::strerror(errno));

    bool ok = WriteAll(fd, std::string(kModelHeader) + "\r\n") &&
              WriteAll(fd, "library " + reference_ + "\r\n");
    for (auto& block : blocks_) {
        if (!ok)
            break;
        ok = WriteAll(fd, "block " + block->Name + "\r\n");
        if (!ok)
            break;
        library_.WriteToFile(fd, block->Record.get());
        ok = WriteAll(fd, "end block\r\n");
    }
    // ok stays false once any write has failed, and the block loop stops at that write.
    ok = ok && WriteAll(fd, "end model\r\n");
    if (!ok)
        return fail(std::strerror(errno));
    // The data must reach the disk before the rename. Otherwise a crash could leave the name on a
    // file whose contents never arrived.
    if (::fsync(fd) != 0)
        return fail(std::strerror(errno));
    if (::close(file.release()) != 0)
        return fail(std::strerror(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(std::strerror(errno));
    // The rename itself must reach the disk too.
    std::string folder = ExtractFilePath(path);
    if (folder.empty())
        folder = ".";
    // A folder that cannot be opened is skipped, and the save still counts as done.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace korva
