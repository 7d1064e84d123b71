#!/usr/bin/env python3
"""Writes windows_stubs.txt: the request and response stubs Windows machines wrote in the shared
captures (../shared/protocols/captures), one per line, with the capture and frame they come from.

Line: <capture> <frame> <request|response> <iid> <opnum> <request frame or -> <stub hex>
Contexts are followed per TCP stream from bind/alter_context; the OPC session starts after its
IRemUnknown context (0) was bound, which is named here."""
import struct, subprocess, sys, uuid

CAPTURES = {
    "suricata-verify_bug-6191_opcda-unauth.pcap": {0: "00000131-0000-0000-c000-000000000046"},
    "suricata-verify_dcerpc-ctxids_dcom-ntlm-integrity.pcap": {},
    "zeek_dce_rpc_ntlm_iremunknown2.pcapng": {},
}

# The interfaces whose tables or readers this system has; IDispatch, ITypeInfo and
# IProvideClassInfo calls in the captures are left out.
DECODED = {"00000001-0000-0000-c000-000000000046", "00000131-0000-0000-c000-000000000046",
           "00000143-0000-0000-c000-000000000046", "000001a0-0000-0000-c000-000000000046",
           "99fcfec4-5260-101b-bbcb-00aa0021347a", "39c13a52-011e-11d0-9675-0020afd8adb3",
           "39c13a54-011e-11d0-9675-0020afd8adb3", "39c13a70-011e-11d0-9675-0020afd8adb3"}

def frames(path):
    out = subprocess.run(["tshark", "-r", path, "-Y", "tcp.len>0", "-T", "fields", "-e",
                          "frame.number", "-e", "tcp.stream", "-e", "tcp.srcport", "-e",
                          "tcp.payload"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        f = line.split("\t")
        yield int(f[0]), int(f[1]), int(f[2]), bytes.fromhex(f[3])

def main(captures_dir):
    lines = []
    for name, known in CAPTURES.items():
        contexts = {}  # (stream, ctx) -> iid
        calls = {}     # (stream, call id) -> (frame, iid, opnum)
        pending = {}  # (stream, port) -> octets not yet a whole PDU
        for frame, stream, port, segment in frames(f"{captures_dir}/{name}"):
            data = pending.get((stream, port), b"") + segment
            pos = 0
            while pos + 16 <= len(data):
                ptype, flags = data[pos + 2], data[pos + 3]
                frag, auth = struct.unpack_from("<HH", data, pos + 8)
                if data[pos] != 5 or frag < 16:
                    pos = len(data)  # not DCE/RPC
                    break
                if pos + frag > len(data):
                    break
                call = struct.unpack_from("<I", data, pos + 12)[0]
                pdu = data[pos:pos + frag]
                pos += frag
                if ptype in (11, 14):  # bind, alter_context
                    n = pdu[24]
                    off = 28
                    for _ in range(n):
                        ctx, ntrans = struct.unpack_from("<HB", pdu, off)
                        iid = str(uuid.UUID(bytes_le=pdu[off + 4:off + 20]))
                        contexts[(stream, ctx)] = iid
                        off += 24 + 20 * ntrans
                if ptype not in (0, 2):
                    continue
                if not flags & 0x01 or not flags & 0x02:
                    continue  # a fragment of a longer stub: none in these captures
                ctx = struct.unpack_from("<H", pdu, 20)[0]
                end = frag - (auth + 8 if auth else 0)
                pad = pdu[end + 2] if auth else 0
                start = 24
                if ptype == 0:
                    opnum = struct.unpack_from("<H", pdu, 22)[0]
                    if flags & 0x80:
                        start += 16
                    iid = contexts.get((stream, ctx)) or known.get(ctx)
                    calls[(stream, call)] = (frame, iid, opnum)
                    stub = pdu[start:end - pad]
                    lines.append(f"{name} {frame} request {iid} {opnum} - {stub.hex()}")
                else:
                    req = calls.get((stream, call))
                    if not req:
                        continue
                    stub = pdu[start:end - pad]
                    lines.append(f"{name} {frame} response {req[1]} {req[2]} {req[0]} {stub.hex()}")
            pending[(stream, port)] = data[pos:]
    lines = [l for l in lines if l.split()[3] in DECODED]
    print("# Windows-made stubs, written by tests/dcom/vectors/extract.py from the shared captures.")
    print("# <capture> <frame> <request/response> <iid> <opnum> <request frame> <stub hex>")
    sys.stdout.write("\n".join(lines) + "\n")

main(sys.argv[1] if len(sys.argv) > 1 else "../../../../shared/protocols/captures")
