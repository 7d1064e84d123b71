# An independent peer for activation on the wire: Debian's python3-impacket reads the
# activation properties our encoders write, the way its own activation client reads a service's
# answer. One JSON line per command on standard output.
#   decode-in HEX    our request's properties: class, interfaces, protocol sequences
#   decode-out HEX   our answer's properties: OXID, bindings, IRemUnknown, interfaces
import binascii
import json
import struct
import sys

from impacket.dcerpc.v5 import dcomrt
from impacket.uuid import bin_to_string


def guid(raw):
    return bin_to_string(raw).upper()


def blob_of(data, clsid):
    ref = dcomrt.OBJREF_CUSTOM(data)
    assert ref['flags'] == dcomrt.FLAGS_OBJREF_CUSTOM
    assert guid(ref['clsid']) == clsid
    return dcomrt.ACTIVATION_BLOB(ref['pObjectData']), ref['pObjectData']


def properties(blob, raw):
    header = blob['CustomHeader']
    sizes = [s['Data'] for s in header['pSizes']]
    ids = [guid(c['Data']) for c in header['pclsid']]
    # The properties start after the header's padded length, which impacket's own parse of the
    # header leaves in 'Property' when the header needs padding.
    data = raw[8 + header['headerSize']:]
    out = {}
    offset = 0
    for cid, size in zip(ids, sizes):
        out[cid] = data[offset:offset + size]
        offset += size
    assert offset == len(data), (offset, len(data))
    assert blob['dwSize'] == header['totalSize']
    return ids, out


def parse(cls, data):
    value = cls()
    size = value.fromString(data)
    value.fromStringReferents(data[size:])
    return value


def decode_in(data):
    blob, raw = blob_of(data, '00000338-0000-0000-C000-000000000046')
    ids, props = properties(blob, raw)
    inst = parse(dcomrt.InstantiationInfoData, props['000001AB-0000-0000-C000-000000000046'])
    scm = parse(dcomrt.ScmRequestInfoData, props['000001AA-0000-0000-C000-000000000046'])
    parse(dcomrt.LocationInfoData, props['000001A4-0000-0000-C000-000000000046'])
    ctx = parse(dcomrt.ActivationContextInfoData, props['000001A5-0000-0000-C000-000000000046'])
    client_ctx = b''.join(ctx['pIFDClientCtx']['abData'])
    request = scm['remoteRequest']
    return {'properties': ids, 'clsid': guid(inst['classId']),
            'iids': [guid(i['Data']) for i in inst['pIID']], 'cIID': inst['cIID'],
            'thisSize': inst['thisSize'],
            'size': len(props['000001AB-0000-0000-C000-000000000046']),
            'version': [inst['clientCOMVersion']['MajorVersion'],
                        inst['clientCOMVersion']['MinorVersion']],
            'protseqs': list(request['pRequestedProtseqs']),
            'impLevel': request['ClientImpLevel'],
            'clientContext': guid(dcomrt.OBJREF_CUSTOM(client_ctx)['clsid'])}


def decode_out(data):
    blob, raw = blob_of(data, '00000339-0000-0000-C000-000000000046')
    ids, props = properties(blob, raw)
    # impacket's own client takes the first property as PropsOutInfo, the second as ScmReplyInfo.
    sizes = [s['Data'] for s in blob['CustomHeader']['pSizes']]
    first = blob['Property'][:sizes[0]]
    second = blob['Property'][sizes[0]:sizes[0] + sizes[1]]
    out = parse(dcomrt.PropsOutInfo, first)
    scm = parse(dcomrt.ScmReplyInfoData, second)
    reply = scm['remoteReply']
    dsa = reply['pdsaOxidBindings']
    interfaces = []
    for i in range(out['cIfs']):
        pointer = out['ppIntfData'][i]
        objref = b''.join(pointer['abData']) if pointer['Data'] else b''
        interfaces.append({'iid': guid(out['piid'][i]['Data']),
                           'hr': out['phresults'][i]['Data'] & 0xFFFFFFFF,
                           'objref': binascii.hexlify(objref).decode()})
    return {'properties': ids, 'oxid': reply['Oxid'], 'ipid': guid(reply['ipidRemUnknown']),
            'hint': reply['authnHint'],
            'version': [reply['serverVersion']['MajorVersion'],
                        reply['serverVersion']['MinorVersion']],
            'offset': dsa['wSecurityOffset'], 'units': list(dsa['aStringArray']),
            'interfaces': interfaces}


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 2):
        command, argument = args[i], binascii.unhexlify(args[i + 1])
        if command == 'decode-in':
            print(json.dumps(decode_in(argument)))
        elif command == 'decode-out':
            print(json.dumps(decode_out(argument)))
        else:
            raise SystemExit('unknown command ' + command)


main()
