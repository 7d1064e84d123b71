#!/usr/bin/python3
"""Writes the opc_stub fuzzer's seeds (fuzz/corpus/opc_stub/) from the Windows-made stubs of
tests/dcom/vectors/windows_stubs.txt, in the fuzzer's input layout: table, method, direction,
request length, request, reply; ORPCTHIS/ORPCTHAT taken off as the engine sees the stubs."""
import os
import struct
import sys

# The fuzzer's table order (fuzz/opc_stub_fuzz.cpp, kTables).
TABLES = [
    '39c13a4d-011e-11d0-9675-0020afd8adb3',  # IOPCServer
    'f31dfde2-07b6-11d2-b2d8-0060083ba1fb',  # IOPCCommon
    '39c13a54-011e-11d0-9675-0020afd8adb3',  # IOPCItemMgt
    '39c13a50-011e-11d0-9675-0020afd8adb3',  # IOPCGroupStateMgt
    '39c13a52-011e-11d0-9675-0020afd8adb3',  # IOPCSyncIO
    '39c13a4f-011e-11d0-9675-0020afd8adb3',  # IOPCBrowseServerAddressSpace
    'f31dfde1-07b6-11d2-b2d8-0060083ba1fb',  # IOPCShutdown
    '13486d50-4821-11d2-a494-3cb306c10000',  # IOPCServerList
    '9dd0b56c-ad9e-43ee-8305-487f3188bf7a',  # IOPCServerList2
    '39c13a70-011e-11d0-9675-0020afd8adb3',  # IOPCDataCallback
    '00000001-0000-0000-c000-000000000046',  # IClassFactory
    '00000101-0000-0000-c000-000000000046',  # IEnumString
    '0002e000-0000-0000-c000-000000000046',  # IEnumGUID
    'b196b284-bab4-101a-b69c-00aa00341d07',  # IConnectionPointContainer
    'b196b286-bab4-101a-b69c-00aa00341d07',  # IConnectionPoint
]


def body(hex_stub, reply):
    stub = bytes.fromhex(hex_stub)
    # ORPCTHAT: flags, extensions pointer; ORPCTHIS: version, flags, reserved, causality id,
    # extensions pointer. Stubs with extensions are left out.
    head = 8 if reply else 32
    if len(stub) < head or struct.unpack_from('<I', stub, head - 4)[0] != 0:
        return None
    return stub[head:]


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    vectors = os.path.join(root, '..', 'tests', 'dcom', 'vectors', 'windows_stubs.txt')
    out = os.path.join(root, 'corpus', 'opc_stub')
    os.makedirs(out, exist_ok=True)
    requests = {}
    written = 0
    for line in open(vectors):
        if line.startswith('#'):
            continue
        fields = line.split() + ['']  # a stub may be empty
        capture, frame, kind, iid, opnum, request_frame, hex_stub = fields[:7]
        reply = kind == 'response'
        stub = body(hex_stub, reply)
        if not reply:
            requests[(capture, frame)] = stub
        if iid not in TABLES or int(opnum) < 3 or stub is None:
            continue
        request = requests.get((capture, request_frame), b'') if reply else stub
        answer = stub if reply else b''
        if request is None:
            continue
        seed = struct.pack('<BBBH', TABLES.index(iid), int(opnum) - 3, int(reply),
                           len(request)) + request + answer
        with open(os.path.join(out, '%s-%s' % (capture.split('.')[0], frame)), 'wb') as f:
            f.write(seed)
        written += 1
    print('%d seeds in %s' % (written, out))


if __name__ == '__main__':
    sys.exit(main())
