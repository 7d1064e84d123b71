// pcap/pcapng through libpcap, link and network headers, and TCP put back in order.
#include "tools/dcomdump/capture.h"

#include <pcap/pcap.h>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace korva::dcomdump {

namespace {

// Big-endian (network order) reads of 16 and 32 bits.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::string Ipv4(const uint8_t* a, uint16_t port) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port);
    return text;
}

// Eight groups in hex with no zero compression, e.g. "[fe80:0:0:0:0:0:0:1]:135".
std::string Ipv6(const uint8_t* a, uint16_t port) {
    std::string text = "[";
    for (int i = 0; i < 16; i += 2) {
        char group[8];
        std::snprintf(group, sizeof group, "%s%x", i ? ":" : "", Be16(a + i));
        text += group;
    }
    return text + "]:" + std::to_string(port);
}

// Sequence numbers compared modulo 2^32.
bool Before(uint32_t a, uint32_t b) {
    // The signed difference handles wraparound: Before(0xFFFFFFF0, 0x10) is true, the difference
    // being -0x20.
    return static_cast<int32_t>(a - b) < 0;
}

}  // namespace

// Link header to EtherType, then the IP header, then the TCP header, handing the payload to
// Segment; a frame that is too short or not TCP over IPv4 or IPv6 is ignored.
void TcpReassembler::Frame(uint64_t number, int linkType, std::span<const uint8_t> f) {
    size_t off = 0;
    uint16_t etherType = 0;
    switch (linkType) {
        case DLT_EN10MB:
            if (f.size() < 14)
                return;
            etherType = Be16(&f[12]);
            off = 14;
            // Each 802.1Q tag is four octets whose last two hold the next EtherType.
            while (etherType == 0x8100 && f.size() >= off + 4) {  // VLAN tags
                etherType = Be16(&f[off + 2]);
                off += 4;
            }
            break;
        case DLT_LINUX_SLL:
            if (f.size() < 16)
                return;
            etherType = Be16(&f[14]);
            off = 16;
            break;
        case DLT_NULL:
        case DLT_LOOP:
            if (f.size() < 4)
                return;
            // The address family is in the capturing host's byte order, so 2 (IPv4) is looked for
            // in the first or the last byte; any other value is taken as IPv6.
            etherType = (f[0] == 2 || f[3] == 2) ? 0x0800 : 0x86DD;
            off = 4;
            break;
        case DLT_RAW:
        case 228:  // LINKTYPE_IPV4
        case 229:  // LINKTYPE_IPV6
            if (f.empty())
                return;
            etherType = (f[0] >> 4) == 4 ? 0x0800 : 0x86DD;
            break;
        default:
            return;
    }
    const auto ip = f.subspan(std::min(off, f.size()));
    size_t tcpOff = 0;
    size_t end = ip.size();
    bool v4 = false;
    if (etherType == 0x0800) {
        if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 6)
            return;
        // The header length counts 32-bit words: 5 means 20 octets.
        const size_t header = size_t{ip[0] & 0x0Fu} * 4;
        // The total length bounds the packet, trimming link padding such as Ethernet's minimum
        // frame fill.
        end = std::min<size_t>(Be16(&ip[2]), ip.size());
        // A fragment other than the first carries no TCP header of its own.
        if (header < 20 || (Be16(&ip[6]) & 0x1FFF) != 0)
            return;
        tcpOff = header;
        v4 = true;
    } else if (etherType == 0x86DD) {
        if (ip.size() < 40 || (ip[0] >> 4) != 6 || ip[6] != 6)
            return;  // extension headers are not followed
        // The payload length excludes the fixed 40-octet header.
        end = std::min<size_t>(40u + Be16(&ip[4]), ip.size());
        tcpOff = 40;
    } else {
        return;
    }
    if (end < tcpOff + 20)
        return;
    const uint8_t* tcp = &ip[tcpOff];
    const size_t header = size_t{static_cast<unsigned>(tcp[12] >> 4)} * 4;
    if (header < 20 || tcpOff + header > end)
        return;
    const uint16_t sport = Be16(tcp), dport = Be16(tcp + 2);
    const std::string src = v4 ? Ipv4(&ip[12], sport) : Ipv6(&ip[8], sport);
    const std::string dst = v4 ? Ipv4(&ip[16], dport) : Ipv6(&ip[24], dport);
    const bool syn = (tcp[13] & 0x02) != 0;
    Segment(number, src, dst, Be32(tcp + 4), syn,
            ip.subspan(tcpOff + header, end - tcpOff - header));
}

void TcpReassembler::Segment(uint64_t frame, const std::string& src, const std::string& dst,
                             uint32_t seq, bool syn, std::span<const uint8_t> payload) {
    // Endpoints in sorted order, so both directions of one connection share a key.
    const std::string key = src < dst ? src + "|" + dst : dst + "|" + src;
    auto it = connections_.find(key);
    if (it == connections_.end()) {
        // Only a SYN or data opens a connection, so bare acknowledgements of unseen connections
        // add nothing; past kMaxConnections new ones are ignored.
        if (payload.empty() && !syn)
            return;
        if (connections_.size() >= kMaxConnections)
            return;
        it = connections_.emplace(key, Connection{}).first;
        it->second.id = nextId_++;
        it->second.client = src;  // a SYN's or the first payload's sender
    }
    Connection& c = it->second;
    const bool fromClient = src == c.client;
    Direction& d = c.directions[fromClient ? 0 : 1];
    if (syn) {
        d.started = true;
        d.next = seq + 1;
        d.pending.clear();
        d.pendingOctets = 0;
        if (payload.empty())
            return;
        ++seq;  // a SYN's data follows the sequence number the SYN takes
    }
    if (payload.empty())
        return;
    // A connection seen mid-stream starts at its first data.
    if (!d.started) {
        d.started = true;
        d.next = seq;
    }
    auto deliver = [&](std::span<const uint8_t> octets) {
        sink_({c.id, fromClient, src, dst, frame, octets});
    };
    // Octets already delivered (a retransmission) are cut off.
    if (Before(seq, d.next)) {
        // With next 1000 and a 30-octet segment at 990, the first 10 are skipped and 20 delivered
        // from 1000.
        const uint32_t skip = d.next - seq;
        if (skip >= payload.size())
            return;
        payload = payload.subspan(skip);
        seq = d.next;
    }
    if (seq != d.next) {
        if (d.pendingOctets + payload.size() > kMaxPending) {
            // Too far ahead of a gap that never filled: skip the gap.
            d.pending.clear();
            d.pendingOctets = 0;
            d.next = seq;
        } else {
            // Held by sequence number; of two segments at the same number the longer is kept.
            auto& slot = d.pending[seq];
            if (slot.size() < payload.size()) {
                d.pendingOctets += payload.size() - slot.size();
                slot.assign(payload.begin(), payload.end());
            }
            return;
        }
    }
    deliver(payload);
    d.next = seq + static_cast<uint32_t>(payload.size());
    // Segments that waited for this one.
    while (!d.pending.empty()) {
        auto first = d.pending.begin();
        if (Before(d.next, first->first))
            break;
        std::vector<uint8_t> waiting = std::move(first->second);
        const uint32_t at = first->first;
        d.pendingOctets -= waiting.size();
        d.pending.erase(first);
        // A waiting segment overlapping delivered data gives only its new part: at 1000 with next
        // 1010 and 30 octets, the last 20 go out and next becomes 1030; one wholly covered is
        // dropped.
        const uint32_t skip = d.next - at;
        if (skip < waiting.size()) {
            deliver(std::span<const uint8_t>(waiting).subspan(skip));
            d.next = at + static_cast<uint32_t>(waiting.size());
        }
    }
}

bool ReadCaptureFile(const std::string& path, TcpReassembler& tcp, std::string* error) {
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), message);
    if (!pcap) {
        *error = message;
        return false;
    }
    const int link = pcap_datalink(pcap);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    uint64_t number = 0;
    // Frames are numbered from 1; reading stops at end of file or at the first error, and true is
    // returned either way. caplen counts only the octets captured.
    while (pcap_next_ex(pcap, &header, &data) == 1) {
        ++number;
        tcp.Frame(number, link, {data, header->caplen});
    }
    pcap_close(pcap);
    return true;
}

bool ReadHexDump(const std::string& path, std::vector<uint8_t>* octets, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;  // a comment
        // An offset column ("0000:" or "0010  ") and an ASCII column after two spaces are not
        // data; a line of bare digit pairs is.
        size_t start = 0;
        // An offset column is recognised by a colon in the first eleven characters, or by four
        // characters and two spaces ("0010  41 42").
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon <= 10)
            start = colon + 1;
        else if (line.size() > 6 && line.compare(4, 2, "  ") == 0 && std::isxdigit(line[0]))
            start = 6;
        // Three spaces mark the start of an ASCII column, which is not read.
        const size_t ascii = line.find("   ", start);
        const size_t stop = ascii == std::string::npos ? line.size() : ascii;
        int high = -1;
        for (size_t i = start; i < stop; ++i) {
            const char ch = line[i];
            if (!std::isxdigit(static_cast<unsigned char>(ch))) {
                // A non-digit drops a half-read digit, so a lone digit between separators adds no
                // octet.
                high = -1;
                continue;
            }
            const int v = std::isdigit(static_cast<unsigned char>(ch))
                              ? ch - '0'
                              : (std::tolower(ch) - 'a' + 10);
            if (high < 0) {
                high = v;
            } else {
                octets->push_back(static_cast<uint8_t>(high << 4 | v));
                high = -1;
            }
        }
    }
    return true;
}

}  // namespace korva::dcomdump
