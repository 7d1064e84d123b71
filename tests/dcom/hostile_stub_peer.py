#!/usr/bin/python3
"""A client that lies in its stubs, against our activation service hosting the simulation server:
python3-impacket activates it, adds two groups (one answered as IOPCItemMgt, one as IOPCSyncIO)
with raw AddGroup calls, and then sends raw item calls whose counts name many more elements than
their arrays carry, each on a connection of its own, as a hostile client would.

Usage: hostile_stub_peer.py PORT DOMAIN USER PASSWORD CLSID ROUNDS
Prints one JSON line: {"hostile": [[case, result], ...], "honest": result} where a result is
{"fault": code} for a fault, {"hr": code} for an answer, and "honest" is an AddItems of one item
that the server answers after all the hostile calls of ROUNDS rounds. Exits 0; 1 with "ERROR ..."
when the activation or a group fails.
"""
import json
import struct
import sys

from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import bin_to_string, string_to_bin

import activation_client_peer as peer
from activation_client_peer import error_code

IID_IOPCServer = '39C13A4D-011E-11D0-9675-0020AFD8ADB3'
IID_IOPCItemMgt = '39C13A54-011E-11D0-9675-0020AFD8ADB3'
IID_IOPCSyncIO = '39C13A52-011E-11D0-9675-0020AFD8ADB3'

# Operation numbers: IUnknown's three, then the methods in order.
OP_ADD_GROUP = 3
OP_ADD_ITEMS = 3
OP_REMOVE_ITEMS = 5
OP_SET_ACTIVE_STATE = 6
OP_SET_CLIENT_HANDLES = 7
OP_READ = 3
OP_WRITE = 4


def iid(text):
    return string_to_bin(text) + b'\x00\x00\x00\x00'


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def orpcthis():
    # version 5.7, no flags, a causality id, no extensions
    return struct.pack('<HHII', 5, 7, 0, 0) + b'\x11' * 16 + u32(0)


def wide(text):
    """[string] wchar_t*: max count, offset, actual count, units with the NUL, padded to 4."""
    units = text.encode('utf-16le') + b'\x00\x00'
    n = len(units) // 2
    body = u32(n) + u32(0) + u32(n) + units
    return body + b'\x00' * (-len(body) % 4)


def item_defs(names):
    """The conformant array of OPCITEMDEF: the records in place, then their texts."""
    out = u32(len(names))
    for i, _ in enumerate(names):
        # szAccessPath null, szItemID, bActive, hClient, dwBlobSize, pBlob null, vt, reserved
        out += u32(0) + u32(0x20000 + 4 * i) + u32(1) + u32(100 + i) + u32(0) + u32(0)
        out += struct.pack('<HH', 0, 0)
    for name in names:
        out += wide(name)
    return out


def handles(values):
    return u32(len(values)) + b''.join(u32(v) for v in values)


def raw_call(binding, account, iid_text, ipid, opnum, stub):
    """The call's reply stub after the ORPCTHAT, or {"fault": code}."""
    dce = peer.connect(binding, account, iid(iid_text))
    try:
        dce.call(opnum, orpcthis() + stub, string_to_bin(ipid))
        try:
            answer = dce.recv()
        except DCERPCException as e:
            return {'fault': error_code(e)}
        return answer[8:]  # ORPCTHAT: flags, no extensions
    finally:
        dce.disconnect()


def add_group(binding, account, server_ipid, name, wanted):
    stub = wide(name) + u32(1) + u32(1000) + u32(7) + u32(0) + u32(0) + u32(0x409) + iid(wanted)
    reply = raw_call(binding, account, IID_IOPCServer, server_ipid, OP_ADD_GROUP, stub)
    if isinstance(reply, dict) or struct.unpack('<I', reply[-4:])[0] != 0:
        raise SystemExit('ERROR AddGroup %r' % (reply,))
    # hServerGroup, revised rate, the pointer, ulCntData, conformance, then the OBJREF, whose
    # standard part's IPID is 48 octets in.
    objref = reply[20:]
    raw = objref[48:64]
    d1, d2, d3 = struct.unpack('<IHH', raw[:8])
    rest = raw[8:].hex().upper()
    return '%08X-%04X-%04X-%s-%s' % (d1, d2, d3, rest[:4], rest[4:])


def result(reply):
    if isinstance(reply, dict):
        return reply
    return {'hr': struct.unpack('<I', reply[-4:])[0]}


def main():
    port, domain, user, password, clsid, rounds = sys.argv[1:7]
    me = (domain, user, password)
    try:
        server = peer.activate(port, me, string_to_bin(clsid), iid(IID_IOPCServer))
    except Exception as e:  # noqa: BLE001 - reported to the test as it came
        print('ERROR', repr(e), flush=True)
        return 1
    binding = peer.string_bindings(server)[0]
    server_ipid = bin_to_string(server.get_iPid()).upper()
    items = add_group(binding, me, server_ipid, 'hostile items', IID_IOPCItemMgt)
    io = add_group(binding, me, server_ipid, 'hostile io', IID_IOPCSyncIO)

    one_item = item_defs(['Registers.R8'])
    cases = [
        ('AddItems 200000 of 1', IID_IOPCItemMgt, items, OP_ADD_ITEMS, u32(200000) + one_item),
        ('AddItems 2^31 of 1', IID_IOPCItemMgt, items, OP_ADD_ITEMS, u32(1 << 31) + one_item),
        ('RemoveItems 500000 of 1', IID_IOPCItemMgt, items, OP_REMOVE_ITEMS,
         u32(500000) + handles([1])),
        ('SetActiveState 200000 of 1', IID_IOPCItemMgt, items, OP_SET_ACTIVE_STATE,
         u32(200000) + handles([1]) + u32(1)),
        ('SetClientHandles 3 of 1 and 3', IID_IOPCItemMgt, items, OP_SET_CLIENT_HANDLES,
         u32(3) + handles([1]) + handles([1, 2, 3])),
        # OPCDATASOURCE travels in 16 bits; the count is aligned after it.
        ('Read 2^30 of 1', IID_IOPCSyncIO, io, OP_READ,
         struct.pack('<HH', 1, 0) + u32(1 << 30) + handles([1])),
        ('Read 2^30 of 2^30', IID_IOPCSyncIO, io, OP_READ,
         struct.pack('<HH', 1, 0) + u32(1 << 30) + u32(1 << 30) + u32(1)),
        ('Write 100000 of 1', IID_IOPCSyncIO, io, OP_WRITE,
         u32(100000) + handles([1]) + u32(1) + u32(0x20000)),
    ]
    hostile = []
    for _ in range(int(rounds)):
        for name, iface, ipid, opnum, stub in cases:
            hostile.append([name, result(raw_call(binding, me, iface, ipid, opnum, stub))])
    honest = result(raw_call(binding, me, IID_IOPCItemMgt, items, OP_ADD_ITEMS,
                             u32(1) + one_item))
    print(json.dumps({'hostile': hostile, 'honest': honest}), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
