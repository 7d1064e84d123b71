#!/usr/bin/python3
"""python3-impacket's activation client against our activation service on loopback, and then as
a client of the activated object.

Usage: activation_client_peer.py PORT DOMAIN USER PASSWORD CLSID IID CALL [WORD...]
  CALL: create (IRemoteSCMActivator::RemoteCreateInstance), activation
  (IActivation::RemoteActivation).
  WORD, an option:
    level=N          authentication level of the activation (1 none, 2 connect, 5 integrity,
                     6 privacy; default 5)
    objlevel=N       the same for the steps' connections (5 or 6; default 5); objlevel=hint:
                     the level impacket takes from the answer's authentication hint, as its
                     own object connections do
    other=D:U:P      the account of a second client, for the other-* steps
  or a step, run in order on the activated object (IID must be IOPCServer's), each over
  connections of its own: one to the object's interface, another to
  IRemUnknown, as a real client does:
    status           IOPCServer::GetStatus
    madeup-status    GetStatus with a made-up IPID
    madeup-oxid      ResolveOxid2 at the object's resolver for a made-up OXID and the real one
    other-status     GetStatus on our object as the other client
    other-release    RemRelease of our object's references as the other client
    release          RemRelease of the five references the activation handed out
    release-again    the same again, when nothing is held any more
Prints one JSON line with what impacket took from the answer and "steps", a list of [step,
result] in order, and exits 0; or "ERROR <code> <what>" when the activation fails, and exits 1. A step that fails records
{"error": code} and the run goes on.
"""
import json
import sys
import uuid

from impacket import hresult_errors
from impacket.dcerpc.v5 import dcomrt, rpcrt, transport
from impacket.dcerpc.v5.dtypes import DWORD, FILETIME, HRESULT, LPWSTR, WORD
from impacket.dcerpc.v5.ndr import NDRENUM, NDRPOINTER, NDRSTRUCT
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import bin_to_string, string_to_bin

from impacket_exporter import guid, orpcthis

IID_IOPCServer = string_to_bin('39C13A4D-011E-11D0-9675-0020AFD8ADB3') + b'\x00\x00\x00\x00'


class OPCSERVERSTATE(NDRENUM):
    pass


class OPCSERVERSTATUS(NDRSTRUCT):
    structure = (
        ('ftStartTime', FILETIME), ('ftCurrentTime', FILETIME), ('ftLastUpdateTime', FILETIME),
        ('dwServerState', OPCSERVERSTATE), ('dwGroupCount', DWORD), ('dwBandWidth', DWORD),
        ('wMajorVersion', WORD), ('wMinorVersion', WORD), ('wBuildNumber', WORD),
        ('wReserved', WORD), ('szVendorInfo', LPWSTR),
    )


class POPCSERVERSTATUS(NDRPOINTER):
    referent = (('Data', OPCSERVERSTATUS),)


# IOPCServer::GetStatus, the fourth method after IUnknown's three.
class GetStatus(dcomrt.DCOMCALL):
    opnum = 6
    structure = ()


class GetStatusResponse(dcomrt.DCOMANSWER):
    structure = (('ppServerStatus', POPCSERVERSTATUS), ('ErrorCode', HRESULT))


# What dce.request raises for a failing HRESULT in an answer of this module's calls.
DCERPCSessionError = dcomrt.DCERPCSessionError


def error_code(e):
    """The status of a failure as a number: impacket raises a fault with its name only."""
    code = e.get_error_code() if hasattr(e, 'get_error_code') else None
    text = str(e)
    if code is None and 'code: ' in text:
        code = int(text.split('code: ')[1].split()[0], 16)
    if code is None:
        for number, name in rpcrt.rpc_status_codes.items():
            if text == name:
                code = number
        for number, (name, _) in hresult_errors.ERROR_MESSAGES.items():
            if text.startswith(name + ' - '):
                code = number
    return code & 0xFFFFFFFF if isinstance(code, int) else text


def filetime(ft):
    return (ft['dwHighDateTime'] & 0xFFFFFFFF) << 32 | ft['dwLowDateTime']


# The authentication level of the steps' connections.
object_level = rpcrt.RPC_C_AUTHN_LEVEL_PKT_INTEGRITY


def connect(binding, account, iid, level=None):
    domain, user, password = account
    level = object_level if level is None else level
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:' + binding)
    t.set_credentials(user, password, domain)
    dce = t.get_dce_rpc()
    dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
    dce.set_auth_level(level)
    dce.connect()
    dce.bind(iid)
    return dce


def activate(port, account, clsid, iid, level=None, call='create'):
    """The interface pointer impacket takes from an activation at 127.0.0.1:PORT; raises what
    impacket raised."""
    domain, user, password = account
    level = rpcrt.RPC_C_AUTHN_LEVEL_PKT_INTEGRITY if level is None else level
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%s]' % port)
    t.set_dport(int(port))
    t.set_credentials(user, password, domain)
    dce = t.get_dce_rpc()
    if level != rpcrt.RPC_C_AUTHN_LEVEL_NONE:
        dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
    dce.set_auth_level(level)
    dce.connect()
    try:
        if call == 'create':
            return dcomrt.IRemoteSCMActivator(dce).RemoteCreateInstance(clsid, iid)
        return dcomrt.IActivation(dce).RemoteActivation(clsid, iid)
    finally:
        dce.disconnect()


def string_bindings(iface):
    """The network addresses of an activated object's exporter, as text."""
    bindings = []
    for b in iface.get_cinstance().get_string_bindings():
        addr = b['aNetworkAddr']
        if isinstance(addr, bytes):
            addr = addr.decode('utf-16le')
        bindings.append(addr.rstrip('\x00'))
    return bindings


def get_status(binding, account, ipid):
    dce = connect(binding, account, IID_IOPCServer)
    try:
        request = GetStatus()
        request['ORPCthis'] = orpcthis()
        answer = dce.request(request, uuid=string_to_bin(ipid))
        status = answer['ppServerStatus']
        return {'hr': answer['ErrorCode'] & 0xFFFFFFFF, 'state': status['dwServerState'],
                'vendor': status['szVendorInfo'].rstrip('\x00'),
                'start': filetime(status['ftStartTime']),
                'current': filetime(status['ftCurrentTime']),
                'last': filetime(status['ftLastUpdateTime']),
                'groups': status['dwGroupCount'],
                'version': [status['wMajorVersion'], status['wMinorVersion']]}
    finally:
        dce.disconnect()


def release(binding, account, remunknown, ipid, refs):
    dce = connect(binding, account, dcomrt.IID_IRemUnknown)
    try:
        request = dcomrt.RemRelease()
        request['ORPCthis'] = orpcthis()
        request['cInterfaceRefs'] = 1
        ref = dcomrt.REMINTERFACEREF()
        ref['ipid'] = string_to_bin(ipid)
        ref['cPublicRefs'] = refs
        ref['cPrivateRefs'] = 0
        request['InterfaceRefs'].append(ref)
        return {'hr': dce.request(request, uuid=string_to_bin(remunknown))['ErrorCode']}
    finally:
        dce.disconnect()


def resolve(binding, account, oxid):
    dce = connect(binding, account, dcomrt.IID_IObjectExporter)
    try:
        request = dcomrt.ResolveOxid2()
        request['pOxid'] = oxid
        request['cRequestedProtseqs'] = 1
        request['arRequestedProtseqs'] = [7]
        answer = dce.request(request)
        return {'hr': answer['ErrorCode'], 'remUnknown': guid(answer['pipidRemUnknown'])}
    finally:
        dce.disconnect()


def attempt(function, *args):
    try:
        return function(*args)
    except (DCERPCException, dcomrt.DCERPCSessionError) as e:
        return {'error': error_code(e)}


def main():
    global object_level
    port, domain, user, password, clsid, iid, call = sys.argv[1:8]
    me = (domain, user, password)
    other = None
    level = rpcrt.RPC_C_AUTHN_LEVEL_PKT_INTEGRITY
    steps = []
    for word in sys.argv[8:]:
        if word.startswith('level='):
            level = int(word[6:])
        elif word.startswith('objlevel='):
            object_level = word[9:] if word[9:] == 'hint' else int(word[9:])
        elif word.startswith('other='):
            other = tuple(word[6:].split(':', 2))
        else:
            steps.append(word)
    try:
        iface = activate(port, me, string_to_bin(clsid), string_to_bin(iid), level, call)
    except Exception as e:
        print("ERROR", error_code(e), repr(e), flush=True)
        return 1
    bindings = string_bindings(iface)
    result = {'ipid': bin_to_string(iface.get_iPid()).upper(), 'oxid': iface.get_oxid(),
              'oid': iface.get_oid(),
              'remUnknown': bin_to_string(iface.get_ipidRemUnknown()).upper(),
              'bindings': bindings,
              'objref_flags': dcomrt.OBJREF(iface.get_objRef())['flags'],
              'authn_hint': iface.get_cinstance().get_auth_level()}
    if object_level == 'hint':
        object_level = result['authn_hint']
    binding = bindings[0] if bindings else ''
    ipid, remunknown = result['ipid'], result['remUnknown']
    done = result['steps'] = []
    for step in steps:
        if step == 'status':
            result[step] = attempt(get_status, binding, me, ipid)
        elif step == 'madeup-status':
            result[step] = attempt(get_status, binding, me, str(uuid.uuid4()).upper())
        elif step == 'madeup-oxid':
            result[step] = [attempt(resolve, binding, me, result['oxid'] ^ 0x5A5A5A5A),
                            attempt(resolve, binding, me, result['oxid'])]
        elif step == 'other-status':
            result[step] = attempt(get_status, binding, other, ipid)
        elif step == 'other-release':
            result[step] = attempt(release, binding, other, remunknown, ipid, 5)
        elif step in ('release', 'release-again'):
            result[step] = attempt(release, binding, me, remunknown, ipid, 5)
        else:
            raise SystemExit('unknown step ' + step)
        done.append([step, result.pop(step)])
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
