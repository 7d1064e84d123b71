// What dcomdump reads: packets of a pcap or pcapng file, or DCE/RPC octets from a hex dump, cut
// into the TCP streams they carry and put back in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace korva::dcomdump {

// One direction of a TCP connection: octets in sequence order as they become contiguous.
struct Endpoint {
    std::string address;  // "192.168.1.2:135"
    friend bool operator<(const Endpoint& a, const Endpoint& b) { return a.address < b.address; }
};

// Octets that arrived on a connection, in order, from the frame that completed them.
struct StreamData {
    uint64_t connection = 0;  // numbered from 1 in order of appearance
    bool fromClient = true;   // the side that sent the connection's first octets
    std::string source;
    std::string destination;
    uint64_t frame = 0;
    std::span<const uint8_t> octets;
};
using StreamSink = std::function<void(const StreamData&)>;

// Reassembles TCP: segments are placed by sequence number; retransmitted octets are dropped, a
// segment ahead of a gap waits (at most kMaxPending octets per direction, then the gap is
// skipped and the stream goes on from the waiting octets).
class TcpReassembler {
  public:
    static constexpr size_t kMaxPending = 1u << 20;
    static constexpr size_t kMaxConnections = 4096;

    explicit TcpReassembler(StreamSink sink) : sink_(std::move(sink)) {}
    // One link-layer frame (`linkType` as libpcap numbers it). Frames that are not TCP over
    // IPv4 or IPv6 are passed over.
    void Frame(uint64_t number, int linkType, std::span<const uint8_t> frame);

  private:
    struct Direction {
        bool started = false;
        uint32_t next = 0;
        std::map<uint32_t, std::vector<uint8_t>> pending;  // by sequence number
        size_t pendingOctets = 0;
    };
    struct Connection {
        uint64_t id = 0;
        std::string client;  // the address that sent first
        Direction directions[2];
    };
    void Segment(uint64_t frame, const std::string& src, const std::string& dst, uint32_t seq,
                 bool syn, std::span<const uint8_t> payload);

    StreamSink sink_;
    std::map<std::string, Connection> connections_;  // by "a|b", a < b
    uint64_t nextId_ = 1;
};

// Reads a pcap or pcapng file through libpcap. False with `*error` for a file libpcap cannot
// open; a file cut short ends the reading quietly, with what came before delivered.
bool ReadCaptureFile(const std::string& path, TcpReassembler& tcp, std::string* error);

// A hex dump: hexadecimal digit pairs; lines starting with '#', offset columns ("0000:" or
// "0010  ") and ASCII columns after three spaces are not data. The octets are one stream of DCE/RPC
// PDUs.
bool ReadHexDump(const std::string& path, std::vector<uint8_t>* octets, std::string* error);

}  // namespace korva::dcomdump
