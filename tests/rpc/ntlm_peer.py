#!/usr/bin/python3
"""An independent NTLM client for the security tests: samba's GENSEC or impacket's NTLM code.

Usage: ntlm_peer.py samba|impacket AUTHTYPE LEVEL DOMAIN USER PASSWORD

Talks in lines on stdin/stdout with the test:
  -> TOKEN <hex>          a token for the server (one per leg; "TOKEN -" for an empty one)
  <- TOKEN <hex>          the server's answer ("TOKEN -" when it has none)
  -> ESTABLISHED
  -> FRAGMENT <hex>       a fragment the client protected (layout below), for Unprotect
  <- FRAGMENT <hex>       a fragment the server protected; the client checks it
  -> GOOD | BAD <why>
Fragment layout, as the test lays it out: 24 header bytes (5, 6, 7, ...), the stub padded with
zeros to 16 bytes, an 8-byte sec_trailer (auth type, level, pad length, 0...), the signature.
"""
import sys


def say(*words):
    print(*words, flush=True)


def hear():
    line = sys.stdin.readline()
    if not line:
        sys.exit("the test went away")
    words = line.split()
    if words[0] == "REFUSED":
        sys.exit(0)
    return words


def fragment(stub, authtype, level):
    padded = (len(stub) + 15) // 16 * 16
    header = bytes(5 + i for i in range(24))
    body = stub + bytes(padded - len(stub))
    trailer = bytes([authtype, level, padded - len(stub)]) + bytes(5)
    return header, body, trailer


def main():
    peer, authtype, level, domain, user, password = sys.argv[1:7]
    authtype, level = int(authtype), int(level)
    if peer == "samba":
        Samba(authtype, level, domain, user, password).run()
    else:
        Impacket(authtype, level, domain, user, password).run()


class Samba:
    """samba's client: NTLMSSP (10) or SPNEGO (9); it checks our signatures itself."""

    def __init__(self, authtype, level, domain, user, password):
        from samba import credentials, gensec, param
        import os
        import tempfile
        # An empty configuration of our own: the machine's smb.conf may be missing or say
        # anything.
        fd, conf = tempfile.mkstemp(suffix=".conf")
        os.close(fd)
        lp = param.LoadParm()
        lp.load(conf)
        os.unlink(conf)
        creds = credentials.Credentials()
        creds.guess(lp)
        creds.set_domain(domain)
        creds.set_username(user)
        creds.set_password(password)
        creds.set_kerberos_state(credentials.DONT_USE_KERBEROS)
        self.g = gensec.Security.start_client({"lp_ctx": lp, "target_hostname": "server"})
        self.g.set_credentials(creds)
        self.g.want_feature(gensec.FEATURE_DCE_STYLE)
        self.g.start_mech_by_authtype(authtype, level)
        self.authtype, self.level = authtype, level

    def run(self):
        finished, out = self.g.update(b"")
        while True:
            say("TOKEN", out.hex() if out else "-")
            word = hear()
            if finished:
                break
            token = b"" if word[1] == "-" else bytes.fromhex(word[1])
            finished, out = self.g.update(token)
            if finished and not out:
                break
        say("ESTABLISHED")
        for i in range(3 if self.level >= 5 else 0):
            header, body, trailer = fragment(b"samba stub %d" % i, self.authtype, self.level)
            whole = header + body + trailer
            sig = self.g.sign_packet(body, whole)
            say("FRAGMENT", (whole + sig).hex())
            got = bytes.fromhex(hear()[1])
            header, body, trailer = fragment(b"server stub %d" % i, self.authtype, self.level)
            whole = header + body + trailer
            try:
                self.g.check_packet(body, got[:len(whole)], got[len(whole):])
                ok = got[:len(whole)] == whole
                say("GOOD" if ok else "BAD content")
            except Exception as e:
                say("BAD", str(e).replace("\n", " "))


class Impacket:
    """impacket's NTLM code: a NEGOTIATE without version field, its own signing and sealing."""

    def __init__(self, authtype, level, domain, user, password):
        self.authtype, self.level = authtype, level
        self.domain, self.user, self.password = domain, user, password

    def run(self):
        from impacket import ntlm
        from Cryptodome.Cipher import ARC4
        type1 = ntlm.getNTLMSSPType1("", "", True, use_ntlmv2=True)
        say("TOKEN", type1.getData().hex())
        challenge = bytes.fromhex(hear()[1])
        type3, key = ntlm.getNTLMSSPType3(type1, challenge, self.user, self.password,
                                          self.domain, use_ntlmv2=True)
        say("TOKEN", type3.getData().hex())
        hear()  # the server's empty answer
        say("ESTABLISHED")
        flags = type3["flags"]
        send_sign = ntlm.SIGNKEY(flags, key, "Client")
        send_seal = ntlm.SEALKEY(flags, key, "Client")
        recv_sign = ntlm.SIGNKEY(flags, key, "Server")
        recv_seal = ntlm.SEALKEY(flags, key, "Server")
        send = ARC4.new(send_seal).encrypt
        recv = ARC4.new(recv_seal).encrypt
        for seq in range(3 if self.level >= 5 else 0):
            header, body, trailer = fragment(b"impacket stub %d" % seq, self.authtype, self.level)
            whole = header + body + trailer
            if self.level == 6:
                sealed, sig = ntlm.SEAL(flags, send_sign, send_seal, whole, body, seq, send)
                wire = header + sealed + trailer
            else:
                sig = ntlm.SIGN(flags, send_sign, whole, seq, send)
                wire = whole
            say("FRAGMENT", (wire + sig.getData()).hex())
            got = bytes.fromhex(hear()[1])
            header, body, trailer = fragment(b"server stub %d" % seq, self.authtype, self.level)
            whole = header + body + trailer
            got_body = got[24:24 + len(body)]
            if self.level == 6:
                plain, sig = ntlm.SEAL(flags, recv_sign, recv_seal, whole, got_body, seq, recv)
            else:
                plain, sig = got_body, ntlm.SIGN(flags, recv_sign, whole, seq, recv)
            if plain != body:
                say("BAD body")
            elif sig.getData() != got[len(whole):]:
                say("BAD signature")
            else:
                say("GOOD")


if __name__ == "__main__":
    main()
