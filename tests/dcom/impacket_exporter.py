# python3-impacket as an independent client of our object exporter: ServerAlive2 and
# ResolveOxid2 on IObjectExporter, then RemQueryInterface and RemRelease on IRemUnknown, over
# one connection each, without authentication. Prints one line of JSON. Other peers import its
# ORPCTHIS.
#   impacket_exporter.py HOST PORT OXID OBJECT_IPID QUERIED_IID
import json
import sys

from impacket.dcerpc.v5 import dcomrt, transport
from impacket.dcerpc.v5.dtypes import NULL
from impacket.uuid import bin_to_string, string_to_bin, generate


def guid(raw):
    return bin_to_string(raw).upper()


def orpcthis():
    this = dcomrt.ORPCTHIS()
    this['version']['MajorVersion'] = 5
    this['version']['MinorVersion'] = 7
    this['flags'] = 0
    this['reserved1'] = 0
    this['cid'] = generate()
    this['extensions'] = NULL
    return this


def connect(host, port, iid):
    dce = transport.DCERPCTransportFactory('ncacn_ip_tcp:%s[%d]' % (host, port)).get_dce_rpc()
    dce.connect()
    dce.bind(iid)
    return dce


def strings_of(dsa):
    entries = dsa['aStringArray']
    out = []
    for item in entries:
        if 'wTowerId' in item.fields and item['wTowerId'] == 7:
            out.append(item['aNetworkAddr'].rstrip('\x00'))
    return out


def main():
    host, port, oxid, ipid, queried = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        sys.argv[4], sys.argv[5]
    result = {}
    resolver = connect(host, port, dcomrt.IID_IObjectExporter)
    alive = resolver.request(dcomrt.ServerAlive2())
    result['alive_version'] = [alive['pComVersion']['MajorVersion'],
                               alive['pComVersion']['MinorVersion']]
    request = dcomrt.ResolveOxid2()
    request['pOxid'] = oxid
    request['cRequestedProtseqs'] = 1
    request['arRequestedProtseqs'] = [7]
    resolved = resolver.request(request)
    result['resolve_status'] = resolved['ErrorCode']
    result['remunknown'] = guid(resolved['pipidRemUnknown'])
    bad = dcomrt.ResolveOxid2()
    bad['pOxid'] = oxid ^ 0x5A5A
    bad['cRequestedProtseqs'] = 1
    bad['arRequestedProtseqs'] = [7]
    try:
        result['made_up_status'] = resolver.request(bad)['ErrorCode']
    except Exception as e:  # a fault; impacket names an unknown status only in its text
        code = e.get_error_code() if hasattr(e, 'get_error_code') else None
        if code is None and 'fault status code: ' in str(e):
            code = int(str(e).rsplit(' ', 1)[1], 16)
        result['made_up_status'] = code if code is not None else str(e)
    resolver.disconnect()

    rem = connect(host, port, dcomrt.IID_IRemUnknown2)
    query = dcomrt.RemQueryInterface()
    query['ORPCthis'] = orpcthis()
    query['ripid'] = string_to_bin(ipid)
    query['cRefs'] = 1
    query['cIids'] = 1
    iid = dcomrt.IID()
    iid['Data'] = string_to_bin(queried)
    query['iids'].append(iid)
    answer = rem.request(query, uuid=resolved['pipidRemUnknown'])
    qi = answer['ppQIResults']
    result['qi_hr'] = qi['hResult'] & 0xFFFFFFFF
    result['qi_oxid'] = qi['std']['oxid']
    result['qi_refs'] = qi['std']['cPublicRefs']
    release = dcomrt.RemRelease()
    release['ORPCthis'] = orpcthis()
    release['cInterfaceRefs'] = 1
    ref = dcomrt.REMINTERFACEREF()
    ref['ipid'] = qi['std']['ipid']
    ref['cPublicRefs'] = 1
    ref['cPrivateRefs'] = 0
    release['InterfaceRefs'].append(ref)
    result['release_hr'] = rem.request(release, uuid=resolved['pipidRemUnknown'])['ErrorCode']
    rem.disconnect()
    print(json.dumps(result))


if __name__ == '__main__':
    main()
