#!/usr/bin/python3
"""impacket's DCE/RPC client against our server (it does not check our signatures: a success
here proves our server accepts impacket's requests, not that our answers are signed right).

Usage: impacket_client.py PORT LEVEL DOMAIN USER PASSWORD IFACE_UUID IFACE_VERSION OPNUM STUB_HEX
  LEVEL: 2 connect, 5 integrity, 6 privacy.
Prints "REPLY <hex>" and exits 0, or "ERROR <what>" and exits 1.
"""
import sys


def main():
    port, level, domain, user, password, iid, version, opnum, stub = sys.argv[1:10]
    from impacket.dcerpc.v5 import rpcrt, transport
    from impacket.uuid import uuidtup_to_bin
    try:
        t = transport.DCERPCTransportFactory("ncacn_ip_tcp:127.0.0.1[%s]" % port)
        t.set_dport(int(port))
        t.set_credentials(user, password, domain)
        dce = t.get_dce_rpc()
        dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
        dce.set_auth_level(int(level))
        dce.connect()
        dce.bind(uuidtup_to_bin((iid, version + ".0")))
        dce.call(int(opnum), bytes.fromhex(stub))
        reply = dce.recv()
        print("REPLY", bytes(reply).hex(), flush=True)
    except Exception as e:
        print("ERROR", repr(e), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
