#!/usr/bin/python3
"""python3-impacket's activation client against our activation service on loopback.

Usage: activation_client_peer.py PORT DOMAIN USER PASSWORD CLSID IID CALL
  CALL: create (IRemoteSCMActivator::RemoteCreateInstance), activation
  (IActivation::RemoteActivation).
Prints one JSON line with what impacket took from the answer and exits 0, or "ERROR <what>" and
exits 1.
"""
import json
import sys


def main():
    port, domain, user, password, clsid, iid, call = sys.argv[1:8]
    from impacket.dcerpc.v5 import dcomrt, rpcrt, transport
    from impacket.uuid import bin_to_string, string_to_bin
    try:
        t = transport.DCERPCTransportFactory("ncacn_ip_tcp:127.0.0.1[%s]" % port)
        t.set_dport(int(port))
        t.set_credentials(user, password, domain)
        dce = t.get_dce_rpc()
        dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
        dce.set_auth_level(rpcrt.RPC_C_AUTHN_LEVEL_PKT_INTEGRITY)
        dce.connect()
        if call == 'create':
            iface = dcomrt.IRemoteSCMActivator(dce).RemoteCreateInstance(
                string_to_bin(clsid), string_to_bin(iid))
        else:
            iface = dcomrt.IActivation(dce).RemoteActivation(string_to_bin(clsid),
                                                              string_to_bin(iid))
        bindings = []
        for b in iface.get_cinstance().get_string_bindings():
            addr = b['aNetworkAddr']
            if isinstance(addr, bytes):
                addr = addr.decode('utf-16le')
            bindings.append(addr.rstrip('\x00'))
        print(json.dumps({'ipid': bin_to_string(iface.get_iPid()).upper(),
                          'oxid': iface.get_oxid(), 'oid': iface.get_oid(),
                          'remUnknown': bin_to_string(iface.get_ipidRemUnknown()).upper(),
                          'bindings': bindings}), flush=True)
    except Exception as e:
        print("ERROR", repr(e), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
