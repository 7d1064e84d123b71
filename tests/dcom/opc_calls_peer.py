#!/usr/bin/python3
"""python3-impacket as an OPC DA client of the simulation server hosted by our activation service:
the calls a client makes all day, each stub laid out here from the OPC DA interface definitions
with impacket's NDR types, so that a table of ours that is wrong on both sides of our own wire
shows here.

Usage: opc_calls_peer.py PORT DOMAIN USER PASSWORD CLSID [level=N]
  level: the authentication level of every connection (5 integrity, the default, or 6 privacy).

Activates CLSID for IOPCServer, adds a group (IOPCServer::AddGroup, for IOPCItemMgt), asks the
group for IOPCSyncIO and the server for IOPCBrowseServerAddressSpace (IRemUnknown), then:
AddItems, Write, Read (from the device), RemoveItems, Read of a removed handle, the flat browse
and the branches at the root (BrowseOPCItemIDs, IEnumString::Next a few at a time).

Prints one line of JSON with flat keys ("add.ITEM.hr", "read.ITEM.value", ...) and exits 0, or
"ERROR <code> <what>" and exits 1 when a call fails as a whole.
"""
import json
import struct
import sys

from impacket.dcerpc.v5 import dcomrt, rpcrt
from impacket.dcerpc.v5.dcom import oaut
from impacket.dcerpc.v5.dcom.oaut import VARENUM
from impacket.dcerpc.v5.dtypes import (BOOL, DWORD, FILETIME, HRESULT, LONG, LPWSTR, NULL, PFLOAT,
                                       ULONG, USHORT, WSTR)
from impacket.dcerpc.v5.ndr import (NDRENUM, NDRPOINTER, NDRSTRUCT, NDRUniConformantArray,
                                    NDRUniConformantVaryingArray)
from impacket.uuid import bin_to_string, string_to_bin

import activation_client_peer as peer
from impacket_exporter import orpcthis


def iid(text):
    return string_to_bin(text) + b'\x00\x00\x00\x00'


IID_IOPCServer = iid('39C13A4D-011E-11D0-9675-0020AFD8ADB3')
IID_IOPCItemMgt = iid('39C13A54-011E-11D0-9675-0020AFD8ADB3')
IID_IOPCSyncIO = iid('39C13A52-011E-11D0-9675-0020AFD8ADB3')
IID_IOPCBrowseServerAddressSpace = iid('39C13A4F-011E-11D0-9675-0020AFD8ADB3')
IID_IEnumString = iid('00000101-0000-0000-C000-000000000046')

# ---- the types of the OPC DA interface definitions ---------------------------------------------

OPCHANDLE = DWORD
VARTYPE = USHORT


class PLONG(NDRPOINTER):
    referent = (('Data', LONG),)


class BYTE_ARRAY(NDRUniConformantArray):
    item = 'c'


class PBYTE_ARRAY(NDRPOINTER):
    referent = (('Data', BYTE_ARRAY),)


class OPCHANDLE_ARRAY(NDRUniConformantArray):
    item = '<L'


class HRESULT_ARRAY(NDRUniConformantArray):
    item = '<L'


class PHRESULT_ARRAY(NDRPOINTER):
    referent = (('Data', HRESULT_ARRAY),)


# Enumerations without v1_enum travel as 16 bits.
class OPCDATASOURCE(NDRENUM):
    pass


class OPCBROWSETYPE(NDRENUM):
    pass


class OPCBROWSEDIRECTION(NDRENUM):
    pass


OPC_DS_DEVICE = 2
OPC_BRANCH, OPC_LEAF, OPC_FLAT = 1, 2, 3
OPC_BROWSE_DOWN = 2


class VARIANT(oaut.VARIANT):
    """A VARIANT whose wireVARIANT starts on 8 octets, as its double arm asks and as Windows
    sends it (impacket 0.10 counts offsets inside a conformant array without the array's count,
    so it cannot be trusted to place it; Write's values are laid out by variant_array)."""
    def fromStringReferent(self, data, offset=0):
        if self['ReferentID'] == 0:
            return 0
        pad = (8 - offset % 8) % 8
        return pad + oaut.VARIANT.fromStringReferent(self, data, offset + pad)


class OPCITEMDEF(NDRSTRUCT):
    structure = (
        ('szAccessPath', LPWSTR), ('szItemID', LPWSTR), ('bActive', BOOL), ('hClient', OPCHANDLE),
        ('dwBlobSize', DWORD), ('pBlob', PBYTE_ARRAY), ('vtRequestedDataType', VARTYPE),
        ('wReserved', USHORT),
    )


class OPCITEMDEF_ARRAY(NDRUniConformantArray):
    item = OPCITEMDEF


class OPCITEMRESULT(NDRSTRUCT):
    structure = (
        ('hServer', OPCHANDLE), ('vtCanonicalDataType', VARTYPE), ('wReserved', USHORT),
        ('dwAccessRights', DWORD), ('dwBlobSize', DWORD), ('pBlob', PBYTE_ARRAY),
    )


class OPCITEMRESULT_ARRAY(NDRUniConformantArray):
    item = OPCITEMRESULT


class POPCITEMRESULT_ARRAY(NDRPOINTER):
    referent = (('Data', OPCITEMRESULT_ARRAY),)


class OPCITEMSTATE(NDRSTRUCT):
    structure = (
        ('hClient', OPCHANDLE), ('ftTimeStamp', FILETIME), ('wQuality', USHORT),
        ('wReserved', USHORT), ('vDataValue', VARIANT),
    )


class OPCITEMSTATE_ARRAY(NDRUniConformantArray):
    item = OPCITEMSTATE


class POPCITEMSTATE_ARRAY(NDRPOINTER):
    referent = (('Data', OPCITEMSTATE_ARRAY),)


def variant_array(values, offset):
    """[size_is(n)] VARIANT *: the count, a referent id per value, then each wireVARIANT on 8
    octets; `offset` is where the array starts in the stub."""
    out = struct.pack('<L', len(values))
    out += b''.join(struct.pack('<L', 0x00020000 + 4 * i) for i in range(len(values)))
    for v in values:
        out += b'\x00' * ((8 - (offset + len(out)) % 8) % 8)
        out += v.getData(offset + len(out))
        out += v.getDataReferents(offset + len(out))  # a BSTR's characters
    return out


class LPOLESTR_ARRAY(NDRUniConformantVaryingArray):
    item = LPWSTR


class REMQIRESULT_ARRAY(NDRUniConformantArray):
    item = dcomrt.REMQIRESULT


class PREMQIRESULT_ARRAY(NDRPOINTER):
    referent = (('Data', REMQIRESULT_ARRAY),)


# ---- the calls (opnums count IUnknown's three methods) -----------------------------------------

class AddGroup(dcomrt.DCOMCALL):  # IOPCServer
    opnum = 3
    structure = (
        ('szName', WSTR), ('bActive', BOOL), ('dwRequestedUpdateRate', DWORD),
        ('hClientGroup', OPCHANDLE), ('pTimeBias', PLONG), ('pPercentDeadband', PFLOAT),
        ('dwLCID', DWORD), ('riid', dcomrt.IID),
    )


class AddGroupResponse(dcomrt.DCOMANSWER):
    structure = (
        ('phServerGroup', OPCHANDLE), ('pRevisedUpdateRate', DWORD),
        ('ppUnk', dcomrt.PMInterfacePointer), ('ErrorCode', HRESULT),
    )


class AddItems(dcomrt.DCOMCALL):  # IOPCItemMgt
    opnum = 3
    structure = (('dwCount', DWORD), ('pItemArray', OPCITEMDEF_ARRAY))


class AddItemsResponse(dcomrt.DCOMANSWER):
    structure = (
        ('ppAddResults', POPCITEMRESULT_ARRAY), ('ppErrors', PHRESULT_ARRAY), ('ErrorCode', HRESULT),
    )


class RemoveItems(dcomrt.DCOMCALL):  # IOPCItemMgt
    opnum = 5
    structure = (('dwCount', DWORD), ('phServer', OPCHANDLE_ARRAY))


class RemoveItemsResponse(dcomrt.DCOMANSWER):
    structure = (('ppErrors', PHRESULT_ARRAY), ('ErrorCode', HRESULT))


class Read(dcomrt.DCOMCALL):  # IOPCSyncIO
    opnum = 3
    structure = (('dwSource', OPCDATASOURCE), ('dwCount', DWORD), ('phServer', OPCHANDLE_ARRAY))


class ReadResponse(dcomrt.DCOMANSWER):
    structure = (
        ('ppItemValues', POPCITEMSTATE_ARRAY), ('ppErrors', PHRESULT_ARRAY), ('ErrorCode', HRESULT),
    )


class Write(dcomrt.DCOMCALL):  # IOPCSyncIO
    opnum = 4
    structure = (('dwCount', DWORD), ('phServer', OPCHANDLE_ARRAY), ('pItemValues', ':'))


class WriteResponse(dcomrt.DCOMANSWER):
    structure = (('ppErrors', PHRESULT_ARRAY), ('ErrorCode', HRESULT))


class ChangeBrowsePosition(dcomrt.DCOMCALL):  # IOPCBrowseServerAddressSpace
    opnum = 4
    structure = (('dwBrowseDirection', OPCBROWSEDIRECTION), ('szString', WSTR))


class ChangeBrowsePositionResponse(dcomrt.DCOMANSWER):
    structure = (('ErrorCode', HRESULT),)


class BrowseOPCItemIDs(dcomrt.DCOMCALL):  # IOPCBrowseServerAddressSpace
    opnum = 5
    structure = (
        ('dwBrowseFilterType', OPCBROWSETYPE), ('szFilterCriteria', WSTR),
        ('vtDataTypeFilter', VARTYPE), ('dwAccessRightsFilter', DWORD),
    )


class BrowseOPCItemIDsResponse(dcomrt.DCOMANSWER):
    structure = (('ppIEnumString', dcomrt.PMInterfacePointer), ('ErrorCode', HRESULT))


class Next(dcomrt.DCOMCALL):  # IEnumString (RemoteNext)
    opnum = 3
    structure = (('celt', ULONG),)


class NextResponse(dcomrt.DCOMANSWER):
    structure = (('rgelt', LPOLESTR_ARRAY), ('pceltFetched', ULONG), ('ErrorCode', HRESULT))


class RemQueryInterface(dcomrt.DCOMCALL):  # IRemUnknown, its answer an array as it is declared
    opnum = 3
    structure = (
        ('ripid', dcomrt.IID), ('cRefs', ULONG), ('cIids', USHORT), ('iids', dcomrt.IID_ARRAY),
    )


class RemQueryInterfaceResponse(dcomrt.DCOMANSWER):
    structure = (('ppQIResults', PREMQIRESULT_ARRAY), ('ErrorCode', HRESULT))


DCERPCSessionError = dcomrt.DCERPCSessionError

# ---- the client ---------------------------------------------------------------------------------


class Failure(Exception):
    pass


def u32(value):
    return value & 0xFFFFFFFF


class Client:
    def __init__(self, binding, account):
        self.binding = binding
        self.account = account
        self.connections = {}

    def call(self, interface, ipid, request):
        if interface not in self.connections:
            self.connections[interface] = peer.connect(self.binding, self.account, interface)
        request['ORPCthis'] = orpcthis()
        answer = self.connections[interface].request(request, uuid=string_to_bin(ipid),
                                                     checkError=False)
        return answer

    def close(self):
        for dce in self.connections.values():
            dce.disconnect()


def objref_ipid(pointer, what):
    """The IPID of a standard OBJREF an interface pointer carries."""
    data = b''.join(pointer['abData'])
    if pointer['ulCntData'] != len(data):
        raise Failure('%s: ulCntData %d for %d octets' % (what, pointer['ulCntData'], len(data)))
    ref = dcomrt.OBJREF(data)
    if ref['flags'] != dcomrt.FLAGS_OBJREF_STANDARD:
        raise Failure('%s: OBJREF flags %d' % (what, ref['flags']))
    return bin_to_string(dcomrt.OBJREF_STANDARD(data)['std']['ipid']).upper()


def query(client, remunknown, ipid, iids):
    request = RemQueryInterface()
    request['ripid'] = string_to_bin(ipid)
    request['cRefs'] = 5
    request['cIids'] = len(iids)
    for one in iids:
        wanted = dcomrt.IID()
        wanted['Data'] = one[:16]
        request['iids'].append(wanted)
    answer = client.call(dcomrt.IID_IRemUnknown, remunknown, request)
    if answer['ErrorCode'] != 0:
        raise Failure('RemQueryInterface 0x%08X' % u32(answer['ErrorCode']))
    results = answer['ppQIResults']
    if len(results) != len(iids):
        raise Failure('RemQueryInterface: %d results for %d' % (len(results), len(iids)))
    out = []
    for result in results:
        if result['hResult'] != 0:
            raise Failure('RemQueryInterface result 0x%08X' % u32(result['hResult']))
        out.append(bin_to_string(result['std']['ipid']).upper())
    return out


def quad_words(vt, value):
    """A wireVARIANT's size in 8-octet units: the fixed part, the discriminant, the arm."""
    end = 16 + 4
    if vt == VARENUM.VT_R8:
        end = 24 + 8
    elif vt == VARENUM.VT_I4:
        end += 4
    elif vt == VARENUM.VT_BOOL:
        end += 2
    elif vt == VARENUM.VT_BSTR:
        end += 4 + 12 + 2 * len(value)
    return (end + 7) // 8


def variant(vt, value):
    v = oaut.wireVARIANTStr()
    v['clSize'] = quad_words(vt, value)
    v['rpcReserved'] = 0
    v['vt'] = vt
    v['wReserved1'] = v['wReserved2'] = v['wReserved3'] = 0
    v['_varUnion']['tag'] = vt
    if vt == VARENUM.VT_R8:
        v['_varUnion']['dblVal'] = value
    elif vt == VARENUM.VT_I4:
        v['_varUnion']['lVal'] = value
    elif vt == VARENUM.VT_BOOL:
        v['_varUnion']['boolVal'] = 0xFFFF if value else 0  # VARIANT_TRUE is -1
    elif vt == VARENUM.VT_BSTR:
        v['_varUnion']['bstrVal']['asData'] = value
    else:
        raise Failure('no VARIANT of type %d here' % vt)
    return v


def variant_value(v):
    """A VARIANT as [vt, value] for the JSON line."""
    vt = v['vt']
    union = v['_varUnion']
    if union['tag'] != vt:
        raise Failure('VARIANT vt %d with union tag %d' % (vt, union['tag']))
    if vt == VARENUM.VT_R8:
        return [vt, union['dblVal']]
    if vt == VARENUM.VT_I4:
        return [vt, union['lVal']]
    if vt == VARENUM.VT_BOOL:
        raw = union['boolVal'] & 0xFFFF
        return [vt, raw - 0x10000 if raw & 0x8000 else raw]
    if vt == VARENUM.VT_BSTR:
        return [vt, union['bstrVal']['asData']]
    return [vt, None]


def checked_array(array, count, what):
    if len(array) != count:
        raise Failure('%s: %d elements for a count of %d' % (what, len(array), count))
    return array


def main():
    port, domain, user, password, clsid = sys.argv[1:6]
    for word in sys.argv[6:]:
        if word.startswith('level='):
            peer.object_level = int(word[6:])
    account = (domain, user, password)
    try:
        server = peer.activate(port, account, string_to_bin(clsid), IID_IOPCServer,
                               peer.object_level)
    except Exception as e:
        print('ERROR', peer.error_code(e), 'activation', repr(e), flush=True)
        return 1
    bindings = peer.string_bindings(server)
    client = Client(bindings[0], account)
    out = {'binding': bindings[0]}
    step = 'start'
    try:
        server_ipid = bin_to_string(server.get_iPid()).upper()
        remunknown = bin_to_string(server.get_ipidRemUnknown()).upper()

        step = 'AddGroup'
        request = AddGroup()
        request['szName'] = 'peer group\x00'
        request['bActive'] = 1
        request['dwRequestedUpdateRate'] = 1000
        request['hClientGroup'] = 0x600D
        request['pTimeBias'] = NULL
        request['pPercentDeadband'] = NULL
        request['dwLCID'] = 0x409
        request['riid'] = string_to_bin(bin_to_string(IID_IOPCItemMgt[:16]))
        answer = client.call(IID_IOPCServer, server_ipid, request)
        out['group.hr'] = u32(answer['ErrorCode'])
        out['group.handle'] = answer['phServerGroup']
        out['group.rate'] = answer['pRevisedUpdateRate']
        if answer['ErrorCode'] != 0:
            raise Failure('AddGroup 0x%08X' % u32(answer['ErrorCode']))
        group_ipid = objref_ipid(answer['ppUnk'], 'AddGroup')

        step = 'RemQueryInterface'
        sync_ipid, = query(client, remunknown, group_ipid, [IID_IOPCSyncIO])
        browse_ipid, = query(client, remunknown, server_ipid, [IID_IOPCBrowseServerAddressSpace])

        step = 'AddItems'
        names = ['Registers.R8', 'Registers.I4', 'Registers.BSTR', 'Registers.BOOL',
                 'Signals.Constant', 'Registers.ReadOnly', 'No.Such.Item']
        request = AddItems()
        request['dwCount'] = len(names)
        for n, name in enumerate(names):
            d = OPCITEMDEF()
            d['szAccessPath'] = '\x00'
            d['szItemID'] = name + '\x00'
            d['bActive'] = 1
            d['hClient'] = 100 + n
            d['dwBlobSize'] = 0
            d['pBlob'] = NULL
            d['vtRequestedDataType'] = VARENUM.VT_EMPTY
            d['wReserved'] = 0
            request['pItemArray'].append(d)
        answer = client.call(IID_IOPCItemMgt, group_ipid, request)
        out['add.hr'] = u32(answer['ErrorCode'])
        results = checked_array(answer['ppAddResults'], len(names), 'AddItems results')
        errors = checked_array(answer['ppErrors'], len(names), 'AddItems errors')
        handles = {}
        for name, result, error in zip(names, results, errors):
            out['add.%s.hr' % name] = u32(error)
            if error == 0:
                handles[name] = result['hServer']
                out['add.%s.type' % name] = result['vtCanonicalDataType']
                out['add.%s.rights' % name] = result['dwAccessRights']
                out['add.%s.blob' % name] = result['dwBlobSize']
        out['add.distinct_handles'] = len(set(handles.values()))

        step = 'Write'
        writes = [('Registers.R8', VARENUM.VT_R8, 3.25), ('Registers.I4', VARENUM.VT_I4, -123456),
                  ('Registers.BSTR', VARENUM.VT_BSTR, 'written by a peer'),
                  ('Registers.BOOL', VARENUM.VT_BOOL, True),
                  ('Registers.ReadOnly', VARENUM.VT_I4, 5)]
        request = Write()
        request['dwCount'] = len(writes)
        for name, vt, value in writes:
            request['phServer'].append(handles[name])
        # After ORPCTHIS (32), the count and the handles' array.
        request['pItemValues'] = variant_array([variant(vt, value) for _, vt, value in writes],
                                               32 + 4 + 4 + 4 * len(writes))
        answer = client.call(IID_IOPCSyncIO, sync_ipid, request)
        out['write.hr'] = u32(answer['ErrorCode'])
        errors = checked_array(answer['ppErrors'], len(writes), 'Write errors')
        for (name, _, _), error in zip(writes, errors):
            out['write.%s.hr' % name] = u32(error)

        step = 'Read'
        read_names = [n for n in names if n in handles]
        request = Read()
        request['dwSource'] = OPC_DS_DEVICE
        request['dwCount'] = len(read_names)
        for name in read_names:
            request['phServer'].append(handles[name])
        answer = client.call(IID_IOPCSyncIO, sync_ipid, request)
        out['read.hr'] = u32(answer['ErrorCode'])
        states = checked_array(answer['ppItemValues'], len(read_names), 'Read values')
        errors = checked_array(answer['ppErrors'], len(read_names), 'Read errors')
        for name, state, error in zip(read_names, states, errors):
            out['read.%s.hr' % name] = u32(error)
            out['read.%s.client' % name] = state['hClient']
            out['read.%s.quality' % name] = state['wQuality']
            out['read.%s.time' % name] = peer.filetime(state['ftTimeStamp'])
            vt, value = variant_value(state['vDataValue'])
            out['read.%s.vt' % name] = vt
            out['read.%s.value' % name] = value

        step = 'RemoveItems'
        bogus = max(handles.values()) + 1000
        request = RemoveItems()
        request['dwCount'] = 2
        request['phServer'].append(handles['Registers.R8'])
        request['phServer'].append(bogus)
        answer = client.call(IID_IOPCItemMgt, group_ipid, request)
        out['remove.hr'] = u32(answer['ErrorCode'])
        errors = checked_array(answer['ppErrors'], 2, 'RemoveItems errors')
        out['remove.item.hr'] = u32(errors[0])
        out['remove.bogus.hr'] = u32(errors[1])
        request = Read()
        request['dwSource'] = OPC_DS_DEVICE
        request['dwCount'] = 2
        request['phServer'].append(handles['Registers.R8'])
        request['phServer'].append(handles['Registers.I4'])
        answer = client.call(IID_IOPCSyncIO, sync_ipid, request)
        out['reread.hr'] = u32(answer['ErrorCode'])
        errors = checked_array(answer['ppErrors'], 2, 'Read errors')
        out['reread.removed.hr'] = u32(errors[0])
        out['reread.kept.hr'] = u32(errors[1])

        for key, kind, down in (('flat', OPC_FLAT, None), ('branches', OPC_BRANCH, None),
                                ('signals', OPC_LEAF, 'Signals')):
            step = 'Browse ' + key
            if down:
                request = ChangeBrowsePosition()
                request['dwBrowseDirection'] = OPC_BROWSE_DOWN
                request['szString'] = down + '\x00'
                answer = client.call(IID_IOPCBrowseServerAddressSpace, browse_ipid, request)
                if answer['ErrorCode'] != 0:
                    raise Failure('ChangeBrowsePosition 0x%08X' % u32(answer['ErrorCode']))
            request = BrowseOPCItemIDs()
            request['dwBrowseFilterType'] = kind
            request['szFilterCriteria'] = '\x00'
            request['vtDataTypeFilter'] = VARENUM.VT_EMPTY
            request['dwAccessRightsFilter'] = 0
            answer = client.call(IID_IOPCBrowseServerAddressSpace, browse_ipid, request)
            out['browse.%s.hr' % key] = u32(answer['ErrorCode'])
            if answer['ErrorCode'] != 0:
                continue
            enum_ipid = objref_ipid(answer['ppIEnumString'], 'BrowseOPCItemIDs')
            step = 'Next ' + key
            # A few at a time, so that the last answer is a short one (S_FALSE).
            listed, codes = [], []
            for _ in range(100):
                request = Next()
                request['celt'] = 4
                answer = client.call(IID_IEnumString, enum_ipid, request)
                fetched = answer['pceltFetched']
                rgelt = answer['rgelt']
                if fetched > 4 or len(rgelt) != fetched or answer.fields['rgelt'].fields['ActualCount'] != fetched:
                    raise Failure('Next: %d fetched, %d elements' % (fetched, len(rgelt)))
                listed += [s['Data'].rstrip('\x00') for s in rgelt]
                codes.append(u32(answer['ErrorCode']))
                if answer['ErrorCode'] != 0:
                    break
            out['browse.%s.items' % key] = sorted(listed)
            out['browse.%s.next_codes' % key] = codes
    except (Failure, rpcrt.DCERPCException, DCERPCSessionError, KeyError, IndexError) as e:
        print('ERROR', peer.error_code(e) if not isinstance(e, Failure) else 0, step, repr(e),
              json.dumps(out), flush=True)
        return 1
    finally:
        client.close()
    print(json.dumps(out), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
