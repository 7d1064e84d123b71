#!/usr/bin/python3
"""python3-samba's strict RPC client asking our activation service what a machine's RPC service
answers on port 135 besides activation: the management interface and the endpoint mapper.

Usage: port135_peer.py PORT DOMAIN USER PASSWORD PROTECTION
  PROTECTION: sign (NTLM, packet integrity), seal (NTLM, packet privacy) or none (no account).

Prints one line of JSON and exits 0; a call that fails records {"error": code} under its key.
Keys: "mgmt" (inq_if_ids, inq_stats, is_server_listening, inq_princ_name of several sizes and
services) and "epm" (ept_lookup of everything, by interface, a page at a time; ept_map of a
tower from the lookup and of an interface nobody serves; an unknown lookup handle).
"""
import json
import struct
import sys

from samba import NTSTATUSError, WERRORError
from samba.credentials import DONT_USE_KERBEROS, Credentials
from samba.dcerpc import epmapper, mgmt, misc
from samba.param import LoadParm

IACTIVATION = '4d9f4ab8-7d1c-11cf-861e-0020af6e7c57'
NOT_REGISTERED = 0x16C9A0D6
# ept_lookup's version options as the interface numbers them (python3-samba's constants start
# at 0, one below).
VERS_ALL, VERS_COMPATIBLE, VERS_EXACT = 1, 2, 3


def code_of(e):
    return e.args[0] & 0xFFFFFFFF if e.args and isinstance(e.args[0], int) else repr(e)


def attempt(function, *args):
    try:
        return function(*args)
    except (NTSTATUSError, WERRORError, RuntimeError) as e:
        return {'error': code_of(e)}


def syntax(s):
    return '%s/%d.%d' % (str(s.uuid).upper(), s.if_version & 0xFFFF, s.if_version >> 16)


def tower_of(twr):
    """A tower as the peer parsed it: floors' protocols, interface, port, address."""
    floors = twr.tower.floors
    out = {'length': twr.tower_length, 'floors': [f.lhs.protocol for f in floors]}
    for f in floors:
        if f.lhs.protocol == epmapper.EPM_PROTOCOL_TCP:
            out['port'] = f.rhs.port
        elif f.lhs.protocol == epmapper.EPM_PROTOCOL_IP:
            out['ip'] = f.rhs.ipaddr
    return out


def management(conn):
    result = {}
    vector = conn.inq_if_ids()
    result['if_ids'] = sorted(syntax(i.id) for i in vector.if_id)
    result['if_count'] = vector.count
    stats = conn.inq_stats(4, 0)
    result['stats'] = [stats.count, list(stats.statistics)]
    result['stats_two'] = attempt(lambda: list(conn.inq_stats(2, 0).statistics))
    result['stats_too_many'] = attempt(lambda: list(conn.inq_stats(51, 0).statistics))
    result['listening'] = list(conn.is_server_listening())
    result['princ_ntlm'] = attempt(lambda: conn.inq_princ_name(10, 256))
    result['princ_spnego'] = attempt(lambda: conn.inq_princ_name(9, 256))
    result['princ_small'] = attempt(lambda: conn.inq_princ_name(10, 2))
    result['princ_kerberos'] = attempt(lambda: conn.inq_princ_name(16, 256))
    result['princ_too_large'] = attempt(lambda: conn.inq_princ_name(10, 5000))
    result['stop'] = attempt(lambda: conn.stop_server_listening())
    return result


def entries_of(entries):
    out = []
    for e in entries:
        t = tower_of(e.tower)
        floor = e.tower.tower.floors[0]
        lhs = bytes(floor.lhs.lhs_data)
        t['interface'] = '%s/%d.%d' % (str(misc.GUID(lhs[:16])).upper(),
                                       int.from_bytes(lhs[16:18], 'little'),
                                       int.from_bytes(bytes(floor.rhs.unknown), 'little'))
        t['annotation'] = e.annotation
        t['object'] = str(e.object)
        out.append(t)
    return out


def endpoint_map(conn):
    result = {}
    null = misc.policy_handle()
    handle, entries, status = conn.epm_Lookup(epmapper.RPC_C_EP_ALL_ELTS, None, None,
                                              VERS_ALL, null, 500)
    result['all'] = {'status': status, 'entries': entries_of(entries),
                     'handle': str(handle.uuid)}
    # One at a time, following the handle.
    pages, handle = [], null
    for _ in range(20):
        handle, entries, status = conn.epm_Lookup(epmapper.RPC_C_EP_ALL_ELTS, None, None,
                                                  VERS_ALL, handle, 1)
        pages.append([status, len(entries)])
        if status != 0 or str(handle.uuid) == str(misc.GUID()):
            break
    result['pages'] = pages
    wanted = epmapper.rpc_if_id_t()
    wanted.uuid = misc.GUID(IACTIVATION)
    wanted.vers_major = 0
    wanted.vers_minor = 0
    handle, entries, status = conn.epm_Lookup(epmapper.RPC_C_EP_MATCH_BY_IF, None, wanted,
                                              VERS_ALL, null, 10)
    result['by_interface'] = {'status': status, 'entries': entries_of(entries)}
    # Version options: the same major version, a minor one at most ours (compatible); exactly
    # a version we do not have.
    wanted.vers_major, wanted.vers_minor = 0, 0
    result['compatible'] = conn.epm_Lookup(epmapper.RPC_C_EP_MATCH_BY_IF, None, wanted,
                                           VERS_COMPATIBLE, null, 10)[2]
    wanted.vers_major = 1
    result['exact_other'] = conn.epm_Lookup(epmapper.RPC_C_EP_MATCH_BY_IF, None, wanted,
                                            VERS_EXACT, null, 10)[2]
    wanted.uuid = misc.GUID('12345678-1234-1234-1234-123456789012')
    handle, entries, status = conn.epm_Lookup(epmapper.RPC_C_EP_MATCH_BY_IF, None, wanted,
                                              VERS_ALL, null, 10)
    result['by_unknown_interface'] = {'status': status, 'entries': len(entries)}
    made_up = misc.policy_handle()
    made_up.uuid = misc.GUID('00000001-1111-2222-3333-444444444444')
    result['made_up_handle'] = attempt(
        lambda: conn.epm_Lookup(epmapper.RPC_C_EP_ALL_ELTS, None, None, VERS_ALL,
                                made_up, 10)[2])

    # ept_map of the tower the lookup gave for IActivation, then of an interface nobody serves.
    _, found, _ = conn.epm_Lookup(epmapper.RPC_C_EP_MATCH_BY_IF, None, wanted_activation(),
                                  VERS_ALL, null, 1)
    if len(found):
        tower = found[0].tower
        handle, towers, status = conn.epm_Map(None, tower, null, 4)
        result['map'] = {'status': status, 'towers': [tower_of(t.twr) for t in towers]}
        floor = tower.tower.floors[0]
        lhs = bytearray(floor.lhs.lhs_data)
        lhs[0] ^= 0xFF
        floor.lhs.lhs_data = bytes(lhs)
        handle, towers, status = conn.epm_Map(None, tower, null, 4)
        result['map_unknown'] = {'status': status, 'towers': len(towers)}
    return result


def hostile(conn):
    """Stubs whose counts lie, sent raw: each must fail as a whole (bad stub data) and leave the
    connection serving."""
    null_handle = b'\x00' * 20
    good_floor = bytes([19, 0, 0x0D]) + b'\x11' * 16 + bytes([0, 0, 2, 0, 0, 0])

    def tower(max_count, length, octets):
        return struct.pack('<III', 1, max_count, length) + octets + b'\x00' * (-len(octets) % 4)

    cases = {
        # ept_map: object null, the tower, handle, max_towers.
        'tower_longer_than_stub': (3, struct.pack('<I', 0) + tower(2000, 2000, b'\x01\x00')
                                   + null_handle + struct.pack('<I', 1)),
        # Four octets sent, two claimed: an empty tower (no floors) and two left over.
        'tower_length_not_conformance': (3, struct.pack('<I', 0) + tower(4, 2, b'\x00' * 4)
                                         + null_handle + struct.pack('<I', 1)),
        'tower_over_2000': (3, struct.pack('<I', 0) + tower(2004, 2004, b'\x00' * 2004)
                            + null_handle + struct.pack('<I', 1)),
        'seven_floors': (3, struct.pack('<I', 0) + tower(2 + 7 * 25, 2 + 7 * 25,
                                                         b'\x07\x00' + good_floor * 7)
                         + null_handle + struct.pack('<I', 1)),
        'floor_past_tower': (3, struct.pack('<I', 0) + tower(8, 8, b'\x01\x00\xff\xff\x0d\x00\x00\x00')
                             + null_handle + struct.pack('<I', 1)),
        'max_towers_501': (3, struct.pack('<I', 0) + tower(2 + 25, 2 + 25, b'\x01\x00' + good_floor)
                           + null_handle + struct.pack('<I', 501)),
        # ept_lookup: inquiry, object null, interface null, version option, handle, max_ents.
        'max_ents_huge': (2, struct.pack('<IIII', 0, 0, 0, 1) + null_handle
                          + struct.pack('<I', 0xFFFFFFFF)),
        'lookup_cut_short': (2, struct.pack('<II', 0, 0)),
    }
    out = {}
    for name, (opnum, stub) in cases.items():
        out[name] = attempt(lambda: {'answered': len(conn.request(opnum, stub))})
    # Still serving.
    out['after'] = conn.epm_Lookup(epmapper.RPC_C_EP_ALL_ELTS, None, None,
                                   VERS_ALL, misc.policy_handle(), 500)[2]
    return out


def wanted_activation():
    wanted = epmapper.rpc_if_id_t()
    wanted.uuid = misc.GUID(IACTIVATION)
    wanted.vers_major = 0
    wanted.vers_minor = 0
    return wanted


def main():
    port, domain, user, password, protection = sys.argv[1:6]
    lp = LoadParm()
    lp.load('/dev/null')
    creds = Credentials()
    creds.guess(lp)
    creds.set_kerberos_state(DONT_USE_KERBEROS)
    if protection == 'none':
        creds.set_anonymous()
        binding = 'ncacn_ip_tcp:127.0.0.1[%s]' % port
    else:
        creds.set_domain(domain)
        creds.set_username(user)
        creds.set_password(password)
        binding = 'ncacn_ip_tcp:127.0.0.1[%s,ntlm,%s]' % (port, protection)
    out = {}
    try:
        out['mgmt'] = management(mgmt.mgmt(binding, lp, creds))
    except (NTSTATUSError, WERRORError, RuntimeError) as e:
        out['mgmt'] = {'error': code_of(e)}
    try:
        conn = epmapper.epmapper(binding, lp, creds)
        out['epm'] = endpoint_map(conn)
        out['hostile'] = hostile(conn)
    except (NTSTATUSError, WERRORError, RuntimeError) as e:
        out['epm'] = {'error': code_of(e)}
    print(json.dumps(out), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
