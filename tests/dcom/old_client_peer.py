#!/usr/bin/python3
"""An older DCOM client as seen on the wire, built from python3-impacket's pieces, against our
activation service and the simulation server it hosts.

Usage: old_client_peer.py PORT DOMAIN USER PASSWORD CLSID

What it does as such clients do:
  - NTLMv1 with extended session security, at connect level;
  - call id 0 on every bind, auth3 and request;
  - 10 stray bytes after the activation request's parameters, 4 after a RemQueryInterface's;
  - activation asking for IOPCServer only (RemoteCreateInstance);
  - IRemUnknown (not IRemUnknown2) on a connection of its own, RemQueryInterface for IOPCCommon
    with 5 public references, and 5 more with RemAddRef;
  - another connection for the object's interfaces: IOPCServer::GetStatus, then alter_context to
    IOPCCommon carrying an all-zero NTLM AUTHENTICATE, and IOPCCommon::GetLocaleID on it;
  - RemRelease of all it holds, then RemQueryInterface on the released object (refused).
Prints one JSON line and exits 0, or "ERROR <code> <what>" at the first failure and exits 1.
"""
import json
import struct
import sys

from impacket import ntlm
from impacket.dcerpc.v5 import dcomrt, rpcrt, transport
from impacket.dcerpc.v5.dtypes import DWORD, HRESULT
from impacket.uuid import bin_to_string, string_to_bin, uuidtup_to_bin

from activation_client_peer import IID_IOPCServer, GetStatus, GetStatusResponse, error_code
from impacket_exporter import orpcthis

IID_IOPCCommon = string_to_bin('F31DFDE2-07B6-11D2-B2D8-0060083BA1FB') + b'\x00\x00\x00\x00'
NDR = ('8a885d04-1ceb-11c9-9fe8-08002b104860', '2.0')

# What such a client sends in alter_context once its security context is established: an
# AUTHENTICATE whose every field is empty.
ZERO_AUTHENTICATE = b'NTLMSSP\x00' + struct.pack('<I', 3) + b'\x00' * 60

# impacket's own choice of auth context id for the first context of a connection.
AUTH_CONTEXT_ID = 79231


# IOPCCommon::GetLocaleID, its second method after IUnknown's three.
class GetLocaleID(dcomrt.DCOMCALL):
    opnum = 4
    structure = ()


class GetLocaleIDResponse(dcomrt.DCOMANSWER):
    structure = (('pdwLcid', DWORD), ('ErrorCode', HRESULT))


DCERPCSessionError = dcomrt.DCERPCSessionError


def old_connection(binding, account, iid, stray=b''):
    """A connection as the old client makes it: NTLMv1, connect level, call id 0 throughout."""
    domain, user, password = account
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:' + binding)
    t.set_credentials(user, password, domain)
    dce = t.get_dce_rpc()
    dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
    dce.set_auth_level(rpcrt.RPC_C_AUTHN_LEVEL_CONNECT)
    original = dce.call

    def call(function, body, uuid=None):
        dce._DCERPC_v5__callid = 0
        data = body.getData() if hasattr(body, 'getData') else body
        return original(function, data + stray, uuid)

    original_bind = dce.bind

    def bind(*args, **kwargs):
        dce._DCERPC_v5__callid = 0
        return original_bind(*args, **kwargs)

    dce.call = call
    dce.bind = bind
    dce.connect()
    if iid is not None:
        dce.bind(iid)
    return dce


def alter_context_with_zero_authenticate(dce, iid, context):
    """Adds a presentation context for `iid` with the zero AUTHENTICATE attached; answers the
    alter_context_resp's packet type, auth length and the context's result."""
    bind = rpcrt.MSRPCBind()
    item = rpcrt.CtxItem()
    item['ContextID'] = context
    item['TransItems'] = 1
    item['AbstractSyntax'] = iid
    item['TransferSyntax'] = uuidtup_to_bin(NDR)
    bind.addCtxItem(item)
    packet = rpcrt.MSRPCHeader()
    packet['type'] = rpcrt.MSRPC_ALTERCTX
    packet['call_id'] = 0
    packet['pduData'] = bind.getData()
    trailer = rpcrt.SEC_TRAILER()
    trailer['auth_type'] = rpcrt.RPC_C_AUTHN_WINNT
    trailer['auth_level'] = rpcrt.RPC_C_AUTHN_LEVEL_CONNECT
    trailer['auth_ctx_id'] = AUTH_CONTEXT_ID
    pad = (4 - len(packet.get_packet()) % 4) % 4
    if pad:
        packet['pduData'] += b'\xFF' * pad
        trailer['auth_pad_len'] = pad
    packet['sec_trailer'] = trailer
    packet['auth_data'] = ZERO_AUTHENTICATE
    dce.get_rpc_transport().send(packet.get_packet())
    answer = rpcrt.MSRPCHeader(dce.get_rpc_transport().recv())
    result = {'type': answer['type'], 'auth_len': answer['auth_len']}
    if answer['type'] == rpcrt.MSRPC_ALTERCTX_R:
        result['result'] = rpcrt.MSRPCBindAck(answer.getData()).getCtxItem(1)['Result']
    return result


def main():
    port, domain, user, password, clsid = sys.argv[1:6]
    account = (domain, user, password)
    ntlm.USE_NTLMv2 = False  # NTLMv1; impacket asks for extended session security with it
    result = {}
    step = 'activation'
    try:
        scm = old_connection('127.0.0.1[%s]' % port, account, None, b'\x00' * 10)
        iface = dcomrt.IRemoteSCMActivator(scm).RemoteCreateInstance(string_to_bin(clsid),
                                                                     IID_IOPCServer[:16])
        result['objref_flags'] = dcomrt.OBJREF(iface.get_objRef())['flags']
        scm.disconnect()
        binding = [b['aNetworkAddr'].rstrip('\x00')
                   for b in iface.get_cinstance().get_string_bindings()][0]
        server_ipid = iface.get_iPid()
        remunknown = iface.get_ipidRemUnknown()

        step = 'RemQueryInterface'
        rem = old_connection(binding, account, dcomrt.IID_IRemUnknown, b'\x00' * 4)
        query = dcomrt.RemQueryInterface()
        query['ORPCthis'] = orpcthis()
        query['ripid'] = server_ipid
        query['cRefs'] = 5
        query['cIids'] = 1
        wanted = dcomrt.IID()
        wanted['Data'] = IID_IOPCCommon[:16]
        query['iids'].append(wanted)
        qi = rem.request(query, uuid=remunknown)['ppQIResults']
        result['qi_hr'] = qi['hResult'] & 0xFFFFFFFF
        result['qi_refs'] = qi['std']['cPublicRefs']
        common_ipid = qi['std']['ipid']

        step = 'RemAddRef'
        add = dcomrt.RemAddRef()
        add['ORPCthis'] = orpcthis()
        add['cInterfaceRefs'] = 1
        ref = dcomrt.REMINTERFACEREF()
        ref['ipid'] = common_ipid
        ref['cPublicRefs'] = 5
        ref['cPrivateRefs'] = 0
        add['InterfaceRefs'].append(ref)
        result['addref_hr'] = rem.request(add, uuid=remunknown)['ErrorCode']

        step = 'GetStatus'
        objects = old_connection(binding, account, IID_IOPCServer)
        request = GetStatus()
        request['ORPCthis'] = orpcthis()
        status = objects.request(request, uuid=server_ipid)
        result['status_hr'] = status['ErrorCode'] & 0xFFFFFFFF
        result['state'] = status['ppServerStatus']['dwServerState']

        step = 'alter_context'
        result['alter'] = alter_context_with_zero_authenticate(objects, IID_IOPCCommon, 1)
        objects.set_ctx_id(1)
        step = 'GetLocaleID'
        request = GetLocaleID()
        request['ORPCthis'] = orpcthis()
        locale = objects.request(request, uuid=common_ipid)
        result['locale_hr'] = locale['ErrorCode'] & 0xFFFFFFFF
        objects.disconnect()

        step = 'RemRelease'
        release = dcomrt.RemRelease()
        release['ORPCthis'] = orpcthis()
        release['cInterfaceRefs'] = 2
        for ipid, refs in ((server_ipid, 5), (common_ipid, 10)):
            ref = dcomrt.REMINTERFACEREF()
            ref['ipid'] = ipid
            ref['cPublicRefs'] = refs
            ref['cPrivateRefs'] = 0
            release['InterfaceRefs'].append(ref)
        result['release_hr'] = rem.request(release, uuid=remunknown)['ErrorCode']
        step = 'RemQueryInterface after the release'
        query['ORPCthis'] = orpcthis()
        try:
            rem.request(query, uuid=remunknown)
            result['after_release'] = 0
        except Exception as e:
            result['after_release'] = error_code(e)
        rem.disconnect()
        result['ipids'] = [bin_to_string(server_ipid).upper(), bin_to_string(common_ipid).upper()]
        result['binding'] = binding
    except Exception as e:
        print('ERROR', error_code(e), step, repr(e), flush=True)
        return 1
    print(json.dumps(result), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
