"""Files for the Windows test programs, made on the Linux side at test time
with the openssl command, hashlib and base64, and the checks of what the
programs wrote back into out/.

Every fixture is a text file of lines with space-separated fields, binary
values in hex, so that the programs need no parser beyond splitting.
"""
import base64
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import time

DES_IV = "0001020304050607"
AES_IV = "30313233343536370000000000000000"
MAGIC = 0x9EBAACE9
PACKET_KEY = "windows-packet-key"  # its first 16 bytes are the AES key


def openssl(*args, data=None):
    p = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=120)
    if p.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
    return p.stdout


def raw_key(key, n):
    """The key bytes the library uses: the string's first n bytes, zero-completed."""
    return key.encode()[:n].ljust(n, b"\0").hex()


def enc(cipher, key, data, decrypt=False):
    if cipher == "DES":
        args = ["enc", "-des-cbc", "-provider", "legacy", "-provider", "default",
                "-K", raw_key(key, 8), "-iv", DES_IV]
    else:
        args = ["enc", "-aes-128-cbc", "-K", raw_key(key, 16), "-iv", AES_IV]
    return openssl(*(args + (["-d"] if decrypt else [])), data=data)


def write_lines(work, name, lines):
    with open(os.path.join(work, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def make_codec(work, rnd):
    lines = []
    for n in (1, 2, 3, 4, 5, 47, 48, 49, 96, 97, 1000, 4099):
        d = rnd.randbytes(n)
        lines.append("%s %s %s" % (d.hex(), base64.b64encode(d).decode(),
                                   openssl("base64", data=d).hex()))
    write_lines(work, "base64.txt", lines)
    inputs = [b"a", b"abc", b"message digest", bytes(range(256))]
    inputs += [rnd.randbytes(n) for n in (55, 56, 63, 64, 65, 1000, 100003)]
    write_lines(work, "md5.txt", ["%s %s" % (d.hex(), hashlib.md5(d).hexdigest()) for d in inputs])


def make_ciphers(work, rnd):
    lines = []
    for cipher, exact in (("DES", "01234567"), ("AES", "0123456789abcdef")):
        for key in ("k3y", exact, "a key string longer than any key length"):
            for n in (1, 7, 8, 9, 15, 16, 17, 1000):
                d = rnd.randbytes(n)
                lines.append("%s %s %s %s" % (cipher, key.encode().hex(), d.hex(),
                                              enc(cipher, key, d).hex()))
    write_lines(work, "ciphers.txt", lines)


def per_block(data, block, *args):
    out = b""
    for at in range(0, len(data), block):
        out += openssl("pkeyutl", *args, data=data[at:at + block])
    return out


def make_rsa(work, rnd):
    d = os.path.join(work, "rsa")
    os.makedirs(d)
    f = lambda name: os.path.join(d, name)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
            "-out", f("priv1024.pem"))
    openssl("rsa", "-in", f("priv1024.pem"), "-pubout", "-out", f("pub1024.pem"))
    openssl("rsa", "-in", f("priv1024.pem"), "-traditional", "-aes128", "-passout",
            "pass:windows pass", "-out", f("enc1024_rsa.pem"))
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", f("priv2048.pem"))
    openssl("rsa", "-in", f("priv2048.pem"), "-RSAPublicKey_out", "-out", f("pub2048_rsa.pem"))
    plain = rnd.randbytes(250)  # three blocks of 117 bytes under 1024 bits
    short = rnd.randbytes(60)   # one block that the tool can also sign raw
    lines = [
        "plain %s" % plain.hex(),
        "by_openssl_pub1024 %s" % per_block(plain, 117, "-encrypt", "-pubin", "-inkey",
                                             f("pub1024.pem")).hex(),
        "short %s" % short.hex(),
        # PKCS#1 type 1 padding has no randomness: the library's private-key
        # encryption of one block must be these very bytes.
        "signed_priv1024 %s" % openssl("pkeyutl", "-sign", "-pkeyopt", "rsa_padding_mode:pkcs1",
                                       "-inkey", f("priv1024.pem"), data=short).hex(),
    ]
    write_lines(work, "rsa.txt", lines)
    with open(f("plain.bin"), "wb") as out:
        out.write(plain)


def head(cmd, encrypted, length, extra, seq=5):
    return struct.pack(">8I", MAGIC, 0x01000000, seq, 0, cmd, encrypted, length, extra)


def frame(cmd, encrypted, body, extra):
    return head(cmd, encrypted, len(body), extra) + body + hashlib.md5(body).hexdigest().encode()


def make_packets(work, rnd):
    body = rnd.randbytes(300)
    aes_body = enc("AES", PACKET_KEY, body)
    lines = [
        "key %s" % PACKET_KEY.encode().hex(),
        "body %s" % body.hex(),
        "plain %s" % frame(0x01020304, 0, body, 0xDEADBEEF).hex(),
        "aes %s" % frame(0x0A0B0C0D, 0xFFFFFFFF, aes_body, 7).hex(),
    ]
    write_lines(work, "packets.txt", lines)


def make_trust(work, rnd=None):
    """A private root and a server certificate (CN=127.0.0.1) it signed, the
    root as PEM, as DER and in a hashed folder (<hash>.0)."""
    d = os.path.join(work, "trust")
    os.makedirs(os.path.join(d, "hashed"))
    f = lambda name: os.path.join(d, name)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca-key.pem"),
            "-out", f("ca.pem"), "-subj", "/CN=sealwire test root", "-days", "2")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f("server-key.pem"),
            "-out", f("server.csr"), "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca-key.pem"),
            "-set_serial", "2", "-days", "2", "-out", f("server-cert.pem"))
    openssl("x509", "-in", f("ca.pem"), "-outform", "DER", "-out", f("ca.der"))
    name_hash = openssl("x509", "-in", f("ca.pem"), "-noout", "-hash").decode().strip()
    shutil.copy(f("ca.pem"), os.path.join(d, "hashed", name_hash + ".0"))
    return d


MAKERS = (make_codec, make_ciphers, make_rsa, make_packets, make_trust)


def make_all(work):
    rnd = random.Random(20240601)
    os.makedirs(os.path.join(work, "out"))
    for maker in MAKERS:
        maker(work, rnd)


# ---- checks of what the programs wrote into out/ ---------------------------

def read_fields(path):
    with open(path) as f:
        return dict(l.split(" ", 1) for l in f.read().splitlines() if " " in l)


def check_rsa(work):
    plain = open(os.path.join(work, "rsa", "plain.bin"), "rb").read()
    made = bytes.fromhex(read_fields(os.path.join(work, "out", "rsa.txt"))["pub2048"].strip())
    if len(made) != 2 * 256:
        return ["RSA: %d bytes from the library, expected 2 blocks of 256" % len(made)]
    got = per_block(made, 256, "-decrypt", "-inkey", os.path.join(work, "rsa", "priv2048.pem"))
    return [] if got == plain else ["RSA: openssl decrypts the library's blocks to other bytes"]


def check_packets(work):
    errors = []
    spec = read_fields(os.path.join(work, "out", "packets.txt"))
    body = bytes.fromhex(read_fields(os.path.join(work, "packets.txt"))["body"])
    for name, encrypted in (("plain", 0), ("aes", 0xFFFFFFFF)):
        packet = bytes.fromhex(spec[name].strip())
        cmd, extra = (int(x, 16) for x in spec[name + "_cmd_extra"].split())
        words = struct.unpack(">8I", packet[:32])
        length = words[6]
        wire_body = packet[32:32 + length]
        want_body = enc("AES", PACKET_KEY, body) if encrypted else body
        expected = [MAGIC, 0x01000000, words[2], 0, cmd, encrypted, len(want_body),
                    (len(want_body) - extra) & 0xFFFFFFFF if extra else 0]
        if list(words) != expected:
            errors.append("%s packet head %s, expected %s" % (
                name, [hex(w) for w in words], [hex(w) for w in expected]))
        if len(packet) != length + 64:
            errors.append("%s packet is %d bytes for a body of %d" % (name, len(packet), length))
        if wire_body != want_body:
            errors.append("%s packet body differs from what openssl makes" % name)
        if packet[32 + length:] != hashlib.md5(wire_body).hexdigest().encode():
            errors.append("%s packet digest is not hashlib's MD5 of the body" % name)
    return errors


CHECKS = (check_rsa, check_packets)


def check_all(work):
    errors = []
    for check in CHECKS:
        try:
            errors += check(work)
        except (OSError, KeyError, ValueError, RuntimeError) as e:
            errors.append("%s: %r" % (check.__name__, e))
    return errors


# ---- the Linux device server -------------------------------------------------

SERVER_KEY = "k3y-for-windows-devices"
SERVER_REPLY_EXTRA = 3


class Servers:
    """`sealwire serve` twice on 127.0.0.1 with system-chosen ports: plain
    and TLS (a certificate made here), both echoing with the same body key."""

    def __init__(self, tool, work):
        self.procs, self.logs, self.ports = {}, {}, {}
        cert, key = os.path.join(work, "server-cert.pem"), os.path.join(work, "server-key.pem")
        self.cert = cert
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-subj", "/CN=127.0.0.1", "-days", "2")
        common = [tool, "--quiet", "serve", "--port", "0", "--bind", "127.0.0.1",
                  "--key", SERVER_KEY, "--reply-extra", str(SERVER_REPLY_EXTRA),
                  "--duration", "900"]
        try:
            for name, extra in (("plain", []), ("tls", ["--tls", "--cert", cert, "--cert-key", key])):
                log = os.path.join(work, "serve-%s.log" % name)
                self.logs[name] = log
                with open(log, "wb") as out:
                    self.procs[name] = subprocess.Popen(common + extra, stdout=out,
                                                        stderr=subprocess.STDOUT,
                                                        stdin=subprocess.DEVNULL)
                self.ports[name] = self._port(name)
        except Exception:
            self.stop()
            raise

    def _port(self, name):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            m = re.search(r"^listening on 127\.0\.0\.1:(\d+)", self.log_text(name), re.M)
            if m:
                return int(m.group(1))
            if self.procs[name].poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("sealwire serve (%s) did not start: %s" % (name, self.log_text(name)))

    def log_text(self, name):
        with open(self.logs[name], errors="replace") as f:
            return f.read()

    def environment(self):
        # The TLS server's public-key pin, as curl and SEALWIRE_TLS_PIN write it.
        spki = openssl("pkey", "-pubin", "-outform", "DER",
                       data=openssl("x509", "-in", self.cert, "-pubkey", "-noout"))
        pin = "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()
        return {"SEALWIRE_PLAIN_PORT": str(self.ports["plain"]),
                "SEALWIRE_TLS_PORT": str(self.ports["tls"]),
                "SEALWIRE_SERVER_PIN": pin,
                "SEALWIRE_SERVER_KEY": SERVER_KEY,
                "SEALWIRE_REPLY_EXTRA": str(SERVER_REPLY_EXTRA)}

    # What the exchange test sends: server, cmd (0x7000 + body size), AES.
    EXPECTED = (("plain", 100, "no"), ("plain", 1000, "yes"), ("plain", 300000, "no"),
                ("tls", 333, "no"), ("tls", 4097, "yes"), ("tls", 300000, "yes"))

    def check(self):
        """The servers' own lines: each request arrived, cmd intact, and was answered."""
        errors = []
        for name, size, aes in self.EXPECTED:
            text = self.log_text(name)
            line = r"^exchange \d+ .*tls=%s cmd=%d aes=%s request=\d+ reply=\d+ result=ok" % (
                r"1\.[23] group=\S+" if name == "tls" else "no", 0x7000 + size, aes)
            if not re.search(line, text, re.M):
                errors.append("sealwire serve (%s) shows no exchange /%s/:\n%s" % (name, line, text))
        return errors

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.terminate()
        for p in self.procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)


def start_servers(tool, work):
    return Servers(tool, work)
