#!/usr/bin/python3
"""A TLS device written apart from the library, for tests of server
authentication: serves connections one after another on 127.0.0.1 (port
chosen by the system) with Python's ssl module.

    tls_device.py [--max-version 1.2] [--client-ca CA] [--bind ::1] CERT KEY [CERT KEY ...]

--max-version 1.2 offers TLS 1.2 at most; --client-ca asks every client
for a certificate and refuses one without a certificate that CA signed.
With either option each connection line also carries the protocol and the
client certificate's common name ("-" for none):

    conn handshake=1 resumed=0 received=74 version=TLSv1.3 client=host-1

--bind ::1 serves on the IPv6 loopback address instead.

Prints the port on the first line. Serves with the first certificate and key;
the line "next" on standard input switches to the next pair (a new context,
with session tickets of its own: the same address, another server) and is
answered with "serving N". For every connection it prints one line

    conn handshake=1 resumed=0 received=74

(the bytes of the request that arrived) and answers a whole request with a
plain reply carrying the same body. Ends at end of input or after a minute.
"""
import select
import socket
import ssl
import struct
import sys
import time

MAGIC = 0x9EBAACE9
STEP = 5.0       # seconds any connection may take
LIFETIME = 60.0  # seconds the server lives at most


def context(cert, key, options):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if options.get("--max-version") == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if "--client-ca" in options:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(options["--client-ca"])
    return ctx


def client_name(tls):
    cert = tls.getpeercert()
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "-"


def md5_hex(data):
    import hashlib
    return hashlib.md5(data).hexdigest().encode()


def serve(conn, ctx, detailed):
    conn.settimeout(STEP)
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return "conn handshake=0 resumed=0 received=0"
    got = b""
    try:
        while True:
            if len(got) >= 32:
                length = struct.unpack(">I", got[24:28])[0]
                if len(got) >= 32 + length + 32:
                    break
            chunk = tls.recv(65536)
            if not chunk:
                break
            got += chunk
    except (OSError, ssl.SSLError):
        pass
    line = "conn handshake=1 resumed=%d received=%d" % (int(tls.session_reused), len(got))
    if detailed:
        line += " version=%s client=%s" % (tls.version(), client_name(tls))
    if len(got) >= 64:
        head = struct.unpack(">8I", got[:32])
        body = got[32:32 + head[6]]
        try:
            tls.sendall(struct.pack(">8I", MAGIC, 0x01000000, head[2], 0, head[4], 0,
                                    len(body), 0) + body + md5_hex(body))
            # Until the client hangs up: its session tickets are read meanwhile.
            while tls.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
    tls.close()
    return line


def main():
    args = sys.argv[1:]
    options = {}
    while args and args[0].startswith("--"):
        options[args[0]] = args[1]
        args = args[2:]
    bind = options.pop("--bind", "127.0.0.1")
    pairs = [(args[i], args[i + 1]) for i in range(0, len(args) - 1, 2)]
    contexts = [context(c, k, options) for c, k in pairs]
    current = 0
    listener = socket.socket(socket.AF_INET6 if ":" in bind else socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((bind, 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    end = time.monotonic() + LIFETIME
    while time.monotonic() < end:
        ready, _, _ = select.select([listener, sys.stdin], [], [], 1.0)
        if sys.stdin in ready:
            command = sys.stdin.readline()
            if not command:
                break
            if command.strip() == "next" and current + 1 < len(contexts):
                current += 1
            print("serving %d" % current, flush=True)
        if listener in ready:
            conn, _ = listener.accept()
            print(serve(conn, contexts[current], bool(options)), flush=True)
    listener.close()


if __name__ == "__main__":
    main()
