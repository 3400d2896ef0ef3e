"""The Python package against the library and `sealwire serve`.

SEALWIRE_LIBRARY names the library, SEALWIRE_TOOL the sealwire command
(default: build/ of this checkout). The digests and ciphers are checked
against Python's hashlib, base64 and pyca/cryptography, the TLS handles
against Python's ssl module.
"""
import base64
import errno
import hashlib
import logging
import os
import socket
import ssl
import subprocess
import tempfile
import threading

import pytest
from cryptography.hazmat.primitives import padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509 import load_pem_x509_certificate

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("SEALWIRE_TOOL") or os.path.join(HERE, "../../../build/tools/sealwire")
KEY = "0123456789abcdef"
REPLY_EXTRA = 1

# The test certificate and its pin, made before the package starts the
# library: the library reads SEALWIRE_TLS_PIN from the environment at start.
CERTS = tempfile.mkdtemp(prefix="sealwire-py-")
subprocess.run([TOOL, "cert"], cwd=CERTS, check=True, capture_output=True, timeout=60)
CERT = os.path.join(CERTS, "cert.pem")
CERT_KEY = os.path.join(CERTS, "key.pem")
with open(CERT, "rb") as _f:
    _spki = load_pem_x509_certificate(_f.read()).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
PIN = "sha256//" + base64.b64encode(hashlib.sha256(_spki).digest()).decode()
os.environ["SEALWIRE_TLS_PIN"] = PIN

import sealwire  # noqa: E402


class Serve:
    """One `sealwire serve` on a free loopback port."""

    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen([TOOL, "serve", "--port", "0", "--key", KEY,
                                      "--reply-extra", str(REPLY_EXTRA), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        first = self.proc.stdout.readline()
        assert first.startswith("listening on 127.0.0.1:"), first
        self.port = int(first.split(":")[1].split()[0])
        self.header = [first]
        if "--tls" in args:
            self.header.append(self.proc.stdout.readline())
        # Drain the exchange lines so that serve never blocks on its output.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def plain():
    s = Serve()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def tls():
    s = Serve("--tls", "--cert", CERT, "--cert-key", CERT_KEY)
    yield s
    s.stop()


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl_cbc(algorithm, block, data: bytes) -> bytes:
    padder = padding.PKCS7(block * 8).padder()
    enc = Cipher(algorithm, modes.CBC(IVS[block])).encryptor()
    return enc.update(padder.update(data) + padder.finalize()) + enc.finalize()


IVS = {16: b"01234567" + bytes(8), 8: bytes(range(8))}
DATA = bytes(range(256)) * 3 + b"tail\0\0"


@pytest.mark.parametrize("call, expected", [
    (lambda: sealwire.md5_hex(DATA), hashlib.md5(DATA).hexdigest()),
    (lambda: sealwire.b64encode(DATA), base64.b64encode(DATA).decode()),
    (lambda: sealwire.b64decode(base64.encodebytes(DATA).decode()), DATA),
    (lambda: sealwire.b64encode(b""), ""),
    (lambda: sealwire.aes_encrypt(KEY, DATA),
     openssl_cbc(algorithms.AES(KEY.encode()), 16, DATA)),
    (lambda: sealwire.aes_encrypt("short", b"x"),
     openssl_cbc(algorithms.AES(b"short" + bytes(11)), 16, b"x")),
    (lambda: sealwire.des_encrypt("8bytekey", DATA),
     openssl_cbc(algorithms.TripleDES(b"8bytekey"), 8, DATA)),
    # Plaintexts ending in zero bytes come back at their own length.
    (lambda: sealwire.aes_decrypt(KEY, sealwire.aes_encrypt(KEY, DATA)), DATA),
    (lambda: sealwire.aes_decrypt(KEY, sealwire.aes_encrypt(KEY, bytes(16))), bytes(16)),
    (lambda: sealwire.des_decrypt("k", sealwire.des_encrypt("k", b"\0")), b"\0"),
    (lambda: len(sealwire.random_key(255)), 255),
], ids=["md5", "b64encode", "b64decode-lines", "b64encode-empty", "aes", "aes-short-key",
        "des", "aes-roundtrip", "aes-zeros", "des-zero", "random-key"])
def test_calls(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, error", [
    (lambda: sealwire.md5_hex(b""), sealwire.SealwireError),
    (lambda: sealwire.b64decode("QQ==QUI="), sealwire.SealwireError),
    (lambda: sealwire.aes_decrypt(KEY, b"not a block"), sealwire.SealwireError),
    (lambda: sealwire.random_key(0), sealwire.SealwireError),
    (lambda: sealwire.aes_encrypt("a\0b", b"x"), ValueError),
], ids=["md5-empty", "b64-bad-padding", "aes-partial-block", "key-of-0", "key-with-nul"])
def test_refused_calls(call, error):
    with pytest.raises(error):
        call()


def test_random_keys_differ():
    assert sealwire.random_key(16) != sealwire.random_key(16)


def test_rsa_key_against_cryptography(tmp_path):
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub, priv = tmp_path / "pub.pem", tmp_path / "priv.pem"
    pub.write_bytes(private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    priv.write_bytes(private.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    with sealwire.RsaKey(pub) as key:
        sealed = key.encrypt(b"device secret")
        assert not key.private
    assert key.closed
    with pytest.raises(ValueError):
        key.encrypt(b"x")
    assert len(sealed) == 256
    assert private.decrypt(sealed, rsa_padding.PKCS1v15()) == b"device secret"
    with sealwire.RsaKey(priv, private=True) as key:
        assert key.decrypt(sealed) == b"device secret"
    with pytest.raises(sealwire.SealwireError):
        sealwire.RsaKey(CERT)  # a certificate is not a public key file


def python_tls_peer(server: bool, port_box: list, got: list) -> None:
    """Python's ssl as the other end: reads 5 bytes, answers 'world'."""
    if server:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, CERT_KEY)
        with socket.create_server(("127.0.0.1", 0)) as ls:
            port_box.append(ls.getsockname()[1])
            conn, _ = ls.accept()
            with ctx.wrap_socket(conn, server_side=True) as t:
                got.append(t.recv(5))
                t.sendall(b"world")
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(CERT)
        ctx.check_hostname = False
        with socket.create_connection(("127.0.0.1", port_box[0]), timeout=10) as raw:
            with ctx.wrap_socket(raw) as t:
                t.sendall(b"hello")
                got.append(t.recv(5))


@pytest.mark.parametrize("ours_server", [True, False], ids=["our-server", "our-client"])
def test_tls_handles_against_python_ssl(ours_server):
    got: list = []
    port_box: list = []
    with sealwire.TlsContext(server=ours_server) as ctx:
        if ours_server:
            ctx.set_cert(CERT, CERT_KEY)
            ls = socket.create_server(("127.0.0.1", 0))
            port_box.append(ls.getsockname()[1])
        peer = threading.Thread(target=python_tls_peer, args=(not ours_server, port_box, got))
        peer.start()
        if ours_server:
            sock, _ = ls.accept()
            ls.close()
        else:
            for _ in range(200):  # until the peer listens, at most 10 s
                if port_box:
                    break
                threading.Event().wait(0.05)
            sock = socket.create_connection(("127.0.0.1", port_box[0]), timeout=10)
            with pytest.raises(ValueError):
                ctx.connect(sock)
            sock.settimeout(None)
        with sock, (ctx.accept(sock) if ours_server else ctx.connect(sock)) as conn:
            if ours_server:
                assert conn.recv(5) == b"hello"
                conn.sendall(b"world")
            else:
                assert conn.peer_subject() == "/CN=localhost"
                conn.sendall(b"hello")
                assert conn.recv(5) == b"world"
        peer.join(timeout=10)
    assert got == [b"world" if ours_server else b"hello"]
    assert conn.closed and ctx.closed


def test_exchanges(plain, tls):
    body = b"ping"
    enc = 16  # the body AES-encrypted: one block
    cases = [
        ("plain", dict(port=plain.port), sealwire.Reply(7, body, len(body) - REPLY_EXTRA)),
        ("aes", dict(port=plain.port, key=KEY, aes=True), sealwire.Reply(7, body, enc - REPLY_EXTRA)),
        ("tls-pin", dict(port=tls.port, tls=True), sealwire.Reply(7, body, len(body) - REPLY_EXTRA)),
        ("tls-aes", dict(port=tls.port, tls=True, key=KEY, aes=True),
         sealwire.Reply(7, body, enc - REPLY_EXTRA)),
        ("refused", dict(port=closed_port()), (-2, (4, 0, errno.ECONNREFUSED))),
        ("aes-no-key", dict(port=plain.port, aes=True), (-10, (61, 0, 0))),
        ("no-room", dict(port=plain.port, reply_room=2), (-13, (65, 0, 0))),
        ("bad-port", dict(port=0), (-1, (60, 0, 0))),
    ]
    for name, kwargs, expected in cases:
        try:
            got = sealwire.exchange("127.0.0.1", body=body, cmd=7, **kwargs)
        except sealwire.ExchangeError as e:
            got = (e.result, e.detail)
            assert str(e), name
        assert got == expected, name
    assert tls.header[1].strip() == "certificate pin " + PIN


def test_exchanges_from_threads_keep_their_own_detail(plain):
    refused = closed_port()
    errors: list = []

    def run(i: int) -> None:
        for j in range(10):
            try:
                if (i + j) % 2:
                    sealwire.exchange("127.0.0.1", refused, b"x")
                    errors.append("refused port answered")
                else:
                    r = sealwire.exchange("127.0.0.1", plain.port, b"t%d" % i, cmd=i)
                    if r.body != b"t%d" % i or r.cmd != i:
                        errors.append("thread %d got %r" % (i, r))
            except sealwire.ExchangeError as e:
                if (i + j) % 2 == 0 or e.detail != (4, 0, errno.ECONNREFUSED):
                    errors.append("thread %d: %r %r" % (i, e.result, e.detail))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []


# ---- Exports added in 1.1: these fail against a library without them ----

def test_set_option_pin_and_refusal(tls):
    try:
        sealwire.set_option("SEALWIRE_TLS_PIN", "sha256//" + base64.b64encode(bytes(32)).decode())
        with pytest.raises(sealwire.ExchangeError) as e:
            sealwire.exchange("127.0.0.1", tls.port, b"x", tls=True)
        assert (e.value.result, e.value.detail[0]) == (-2, 54)
        assert "pin" in str(e.value).lower() and str(tls.port) in str(e.value)
        with pytest.raises(sealwire.SealwireError) as e:
            sealwire.set_option("SEALWIRE_TLS_PIN", "not a pin")
        assert e.value.detail[0] == 20 and "SEALWIRE_TLS_PIN" in str(e.value)
        with pytest.raises(sealwire.SealwireError):
            sealwire.set_option("SEALWIRE_NO_SUCH_SETTING", "1")
        # The refused value kept the wrong pin in force.
        with pytest.raises(sealwire.ExchangeError):
            sealwire.exchange("127.0.0.1", tls.port, b"x", tls=True)
    finally:
        sealwire.set_option("SEALWIRE_TLS_PIN", PIN)
    assert sealwire.exchange("127.0.0.1", tls.port, b"x", tls=True).body == b"x"


def test_detail_text_names_the_address():
    port = closed_port()
    with pytest.raises(sealwire.ExchangeError) as e:
        sealwire.exchange("127.0.0.1", port, b"x")
    assert str(e.value) == sealwire.detail_text()
    assert "127.0.0.1:%d" % port in str(e.value) and "refused" in str(e.value)


def test_log_callback_and_logging(capfd, caplog):
    port = closed_port()
    lines: list = []
    sealwire.on_log(lambda *line: lines.append(line))

    def refused_five_times() -> None:
        for _ in range(5):
            with pytest.raises(sealwire.ExchangeError):
                sealwire.exchange("127.0.0.1", port, b"x")

    # From 8 threads at once: the callback runs on each library thread.
    threads = [threading.Thread(target=refused_five_times) for _ in range(8)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    finally:
        sealwire.on_log(None)
    connects = [ln for ln in lines if "port:%d" % port in ln[3]]
    assert len(connects) == 40  # one connect line per exchange, none lost or doubled
    assert all(ln[0] == sealwire.LOG_ERROR and ln[1] and ln[2] > 0 for ln in connects)
    assert "port:%d" % port not in capfd.readouterr().err  # went to the callback only
    sealwire.log_to_logging()
    try:
        with caplog.at_level(logging.INFO, logger="sealwire"):
            with pytest.raises(sealwire.ExchangeError):
                sealwire.exchange("127.0.0.1", port, b"x")
    finally:
        sealwire.on_log(None)
    assert any(r.levelno == logging.ERROR and "port:%d" % port in r.getMessage()
               for r in caplog.records if r.name == "sealwire")


def test_exchange_many_one_result_per_job(plain, tls):
    refused = closed_port()
    jobs = [
        sealwire.Job("127.0.0.1", plain.port, b"one", cmd=1),
        dict(ip="127.0.0.1", port=refused, body=b"two"),
        sealwire.Job("127.0.0.1", tls.port, b"three", cmd=3, key=KEY, aes=True, tls=True),
        sealwire.Job("127.0.0.1", 0, b"four"),
        sealwire.Job("127.0.0.1", plain.port, b"five", cmd=5, key=KEY, aes=True),
    ] * 20
    results = sealwire.exchange_many(jobs, max_in_flight=16, reply_room=4096)
    assert len(results) == len(jobs)
    for job, got in zip(jobs, results):
        port = job["port"] if isinstance(job, dict) else job.port
        if port == refused:
            assert isinstance(got, sealwire.ExchangeError)
            assert (got.result, got.detail) == (-2, (4, 0, errno.ECONNREFUSED))
            assert str(refused) in str(got)
        elif port == 0:
            assert isinstance(got, sealwire.ExchangeError) and got.result == -1
        else:
            assert isinstance(got, sealwire.Reply) and (got.cmd, got.body) == (job.cmd, job.body)
    assert sealwire.exchange_many([]) == []
    with pytest.raises(ValueError):
        sealwire.exchange_many(jobs[:1], max_in_flight=0)
