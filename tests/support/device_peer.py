#!/usr/bin/python3
"""A device peer written apart from the library: serves one framed request on
127.0.0.1 (port chosen by the system), plain or TLS.

Prints the port on the first line, then, once the request is in, one line of
JSON describing exactly what came over the wire. Answers with a plain reply
whose body is the request body reversed, cmd + 1 and extra 7.

    device_peer.py [--cert CERT --key KEY]
"""
import hashlib
import json
import socket
import ssl
import struct
import sys

MAGIC = 0x9EBAACE9
LIMIT = 10.0  # seconds any step may take


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def main():
    args = sys.argv[1:]
    tls = None
    if "--cert" in args:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(LIMIT)
    print(listener.getsockname()[1], flush=True)

    conn, _ = listener.accept()
    conn.settimeout(LIMIT)
    if tls is not None:
        conn = tls.wrap_socket(conn, server_side=True)

    head = read_exact(conn, 32)
    flg, version, seq, reserved, cmd, encrypted, length, extra = struct.unpack(">8I", head)
    body = read_exact(conn, length)
    digest = read_exact(conn, 32)
    print(json.dumps({
        "wire_len": len(head) + len(body) + len(digest),
        "magic_ok": flg == MAGIC,
        "version_hex": head[4:8].hex(),
        "seq": seq,
        "reserved": reserved,
        "cmd": cmd,
        "encrypted": encrypted,
        "len": length,
        "extra": extra,
        "body_hex": body.hex(),
        "digest_ok": digest == hashlib.md5(body).hexdigest().encode(),
    }), flush=True)

    reply = body[::-1]
    conn.sendall(struct.pack(">8I", MAGIC, 0x01000000, seq, 0, cmd + 1, 0, len(reply), 7)
                 + reply + hashlib.md5(reply).hexdigest().encode())
    # Wait for the client to hang up, then leave.
    try:
        while conn.recv(4096):
            pass
    except (OSError, ssl.SSLError):
        pass
    conn.close()
    listener.close()


if __name__ == "__main__":
    main()
