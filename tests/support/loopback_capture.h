// Test support: a packet capture of loopback traffic while a test talks to our servers, and
// tshark's reading of it (what it decodes, what it calls malformed or warns about).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korva::test {

// Whether tcpdump and tshark are installed (CI installs both).
bool HaveCaptureTools();

// tcpdump on the loopback interface, writing every packet at once to `path`, for the TCP
// traffic the capture filter `filter` selects (e.g. "tcp"). Stopped by the destructor.
class LoopbackCapture {
  public:
    LoopbackCapture(std::string path, std::string filter);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Whether tcpdump said it listens (waited for with a deadline in the constructor).
    bool Listening() const { return listening_; }
    // Ends the capture; what tcpdump wrote to its standard error so far.
    std::string Stop();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    pid_t pid_ = -1;
    int err_ = -1;
    bool listening_ = false;
    std::string log_;
};

// tshark reading `capture` with `arguments` added (options, -Y filter, -T fields ...): its
// standard output, one entry per line, and a last line saying so when tshark failed. Ends
// within `deadline`.
std::vector<std::string> ReadCapture(const std::string& capture,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The frames of `capture` that tshark calls malformed, or that carry an expert warning or error
// on a DCE/RPC layer, among the frames `sender` selects (a display filter such as
// "tcp.srcport == 135"). TCP's own analysis is left out: a loaded loopback retransmits and
// selectively acknowledges now and then, which is the kernel's doing. `ports` are decoded as
// DCE/RPC; `arguments` are more tshark options (e.g. an NTLM password to unseal stubs).
std::vector<std::string> CaptureComplaints(const std::string& capture, const std::string& sender,
                                           const std::vector<uint16_t>& ports,
                                           const std::vector<std::string>& arguments = {});

}  // namespace korva::test
