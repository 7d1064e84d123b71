#!/usr/bin/python3
"""samba's DCE/RPC client against our server: it checks our signatures and header signing.

Usage: samba_client.py PORT FLAGS DOMAIN USER PASSWORD IFACE_UUID IFACE_VERSION OPNUM STUB_HEX
  FLAGS: the binding's options, e.g. "ntlm,connect", "ntlm,sign", "ntlm,seal", "seal" (SPNEGO).
Binds the management interface first (inq_if_ids must answer), then calls OPNUM of the given
interface on the same association with the stub, with object UUID 01234567-89ab-cdef-0123-
456789abcdef. Prints "IFIDS n" and "REPLY <hex>" and exits 0, or prints "ERROR <what>" and
exits 1.
"""
import os
import sys
import tempfile


def main():
    port, flags, domain, user, password, iid, version, opnum, stub = sys.argv[1:10]
    from samba import credentials, param
    from samba.dcerpc import base, mgmt
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.close()
    try:
        lp = param.LoadParm()
        lp.load(conf.name)
        creds = credentials.Credentials()
        creds.guess(lp)
        creds.set_domain(domain)
        creds.set_username(user)
        creds.set_password(password)
        creds.set_workstation("PEER")
        creds.set_kerberos_state(credentials.DONT_USE_KERBEROS)
        binding = "ncacn_ip_tcp:127.0.0.1[%s,%s]" % (port, flags)
        try:
            m = mgmt.mgmt(binding, lp, creds)
            # The raw connection joins the management one's association with an
            # alter_context. samba 4.17's bindings crash when the raw connection is made after a
            # call on the basis connection, or when the object is given as a GUID (a string
            # works): hence this order.
            conn = base.ClientConnection(binding, (iid, int(version)), lp,
                                         basis_connection=m)
            ids = m.inq_if_ids()
            print("IFIDS", len(ids.if_id), flush=True)
            reply = conn.request(int(opnum), bytes.fromhex(stub),
                                 object="01234567-89ab-cdef-0123-456789abcdef")
            print("REPLY", bytes(reply).hex(), flush=True)
        except Exception as e:  # samba raises NTSTATUSError / RuntimeError tuples
            print("ERROR", repr(e), flush=True)
            return 1
    finally:
        os.unlink(conf.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
