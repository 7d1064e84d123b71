# An independent peer for the DCOM data types: Debian's python3-impacket decodes the octets our
# encoders write and encodes values for our decoders to read. Several commands a run, because
# starting the interpreter and the peer takes seconds; the answers are lines of JSON (decode) or
# of hexadecimal (encode) on standard output.
import binascii
import json
import struct
import sys

from impacket.dcerpc.v5 import dcomrt
from impacket.dcerpc.v5.dcom import oaut
from impacket.dcerpc.v5.ndr import NDRCALL
from impacket.uuid import bin_to_string, string_to_bin

V = oaut.VARENUM


class VariantCall(NDRCALL):
    opnum = 0
    structure = (('v', oaut.VARIANT),)


class OrpcThisCall(NDRCALL):
    opnum = 0
    structure = (('this', dcomrt.ORPCTHIS),)


def guid(raw):
    return bin_to_string(raw).upper()


def decode_objref(data):
    ref = dcomrt.OBJREF_STANDARD(data)
    packed = dcomrt.DUALSTRINGARRAYPACKED(ref['saResAddr'])
    count = packed['wNumEntries']
    units = list(struct.unpack('<%dH' % count, packed['aStringArray'][:count * 2]))
    std = ref['std']
    return {'signature': ref['signature'], 'flags': ref['flags'], 'iid': guid(ref['iid']),
            'std_flags': std['flags'], 'refs': std['cPublicRefs'], 'oxid': std['oxid'],
            'oid': std['oid'], 'ipid': guid(std['ipid']), 'offset': packed['wSecurityOffset'],
            'units': units}


def encode_objref():
    ref = dcomrt.OBJREF_STANDARD()
    ref['iid'] = string_to_bin('00000131-0000-0000-C000-000000000046')
    std = dcomrt.STDOBJREF()
    std['flags'] = 0x1000
    std['cPublicRefs'] = 5
    std['oxid'] = 0x1122334455667788
    std['oid'] = 0x0102030405060708
    std['ipid'] = string_to_bin('0000A801-1234-5678-9ABC-DEF012345678')
    ref['std'] = std
    units = [7] + [ord(c) for c in '10.1.2.3[4321]'] + [0, 0] + [10, 0xFFFF, 0, 0]
    offset = len('10.1.2.3[4321]') + 3
    ref['saResAddr'] = struct.pack('<HH', len(units), offset) + struct.pack('<%dH' % len(units),
                                                                           *units)
    return ref.getData()


SCALARS = {
    'I1': (V.VT_I1, 'cVal'), 'UI1': (V.VT_UI1, 'bVal'), 'I2': (V.VT_I2, 'iVal'),
    'UI2': (V.VT_UI2, 'uiVal'), 'I4': (V.VT_I4, 'lVal'), 'UI4': (V.VT_UI4, 'ulVal'),
    'I8': (V.VT_I8, 'llVal'), 'UI8': (V.VT_UI8, 'ullVal'), 'INT': (V.VT_INT, 'intVal'),
    'UINT': (V.VT_UINT, 'uintVal'), 'R4': (V.VT_R4, 'fltVal'), 'R8': (V.VT_R8, 'dblVal'),
    'DATE': (V.VT_DATE, 'date'), 'BOOL': (V.VT_BOOL, 'boolVal'), 'ERROR': (V.VT_ERROR, 'scode'),
}


def decode_variant(data):
    call = VariantCall(data)
    body = call['v']
    vt = body['vt']
    union = body['_varUnion']
    if vt == V.VT_BSTR:
        blob = union['bstrVal']
        value = blob['asData'] if blob['cBytes'] != 0xFFFFFFFF else None
    elif vt == V.VT_CY:
        value = union['cyVal']['int64']
    elif vt in (V.VT_EMPTY, V.VT_NULL):
        value = None
    else:
        value = union[[f for (t, f) in SCALARS.values() if t == vt][0]]
    return {'vt': vt, 'tag': union['tag'], 'value': value}


def encode_variant(name, text):
    call = VariantCall()
    body = call['v']
    body['clSize'] = 5
    body['rpcReserved'] = 0
    if name == 'BSTR':
        body['vt'] = V.VT_BSTR
        body['_varUnion']['tag'] = V.VT_BSTR
        body['_varUnion']['bstrVal']['asData'] = text
    elif name == 'CY':
        body['vt'] = V.VT_CY
        body['_varUnion']['tag'] = V.VT_CY
        body['_varUnion']['cyVal']['int64'] = int(text)
    else:
        vt, field = SCALARS[name]
        body['vt'] = vt
        body['_varUnion']['tag'] = vt
        body['_varUnion'][field] = float(text) if name in ('R4', 'R8', 'DATE') else int(text)
    return call.getData()


def decode_orpcthis(data):
    this = OrpcThisCall(data)['this']
    extents = []
    array = this['extensions']
    # The peer hands out a pointer's referent in its place; a null pointer gives no structure.
    if hasattr(array, 'fields'):
        for item in array['extent']:
            if item['ReferentID'] == 0:
                continue
            size = item['size']
            extents.append({'id': guid(item['id']), 'size': size,
                            'data': binascii.hexlify(b''.join(item['data'])).decode()[:size * 2]})
    return {'major': this['version']['MajorVersion'], 'minor': this['version']['MinorVersion'],
            'cid': guid(this['cid']), 'extents': extents}


def encode_orpcthis():
    call = OrpcThisCall()
    this = call['this']
    this['version']['MajorVersion'] = 5
    this['version']['MinorVersion'] = 7
    this['flags'] = 0
    this['reserved1'] = 0
    this['cid'] = string_to_bin('12345678-9ABC-DEF0-1122-334455667788')
    pointers = []
    for (ident, data) in (('F1F19680-4D2A-11D1-9AC9-00A0C91D3B1A', b'abcde'),
                          ('00000000-1111-2222-3333-444455556666', b'0123456789')):
        extent = dcomrt.ORPC_EXTENT()
        extent['id'] = string_to_bin(ident)
        extent['size'] = len(data)
        extent['data'] = list(data + b'\0' * (-len(data) % 8))
        pointer = dcomrt.PORPC_EXTENT()
        pointer['Data'] = extent
        pointers.append(pointer)
    array = dcomrt.ORPC_EXTENT_ARRAY()
    array['size'] = 2
    array['reserved'] = 0
    array['extent'] = pointers
    this['extensions'] = array
    return call.getData()


def run(command):
    name, _, arg = command.partition('=')
    if name == 'decode-objref':
        return json.dumps(decode_objref(binascii.unhexlify(arg)))
    if name == 'decode-variant':
        return json.dumps(decode_variant(binascii.unhexlify(arg)))
    if name == 'decode-orpcthis':
        return json.dumps(decode_orpcthis(binascii.unhexlify(arg)))
    if name == 'encode-objref':
        return binascii.hexlify(encode_objref()).decode()
    if name == 'encode-variant':
        kind, _, text = arg.partition(',')
        return binascii.hexlify(encode_variant(kind, text)).decode()
    if name == 'encode-orpcthis':
        return binascii.hexlify(encode_orpcthis()).decode()
    raise SystemExit('unknown command ' + name)


# Each argument is one command, "name" or "name=argument"; one line of output each, in order.
for command in sys.argv[1:]:
    print(run(command))
