#!/usr/bin/env python3
"""Real exchanges captured on the loopback of a private network namespace
and read back with tshark and tools/wireshark/sealwire.lua.

The packets are sent by `sealwire send` and by hand-made clients here (a
wrong digest, two packets in one segment, a length over the limit) to
`sealwire serve`; every field tshark shows is compared with what was sent,
computed here independently (hashlib's MD5, the cryptography package's AES).

Usage: wireshark_capture_test.py SEALWIRE_TOOL DISSECTOR [unittest args]
Exits 77 (skipped) where no network namespace can be made.
"""
import hashlib
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SKIPPED = 77
TOOL = DISSECTOR = ""
MAGIC = 0x9EBAACE9
FIELDS = ["flg", "version", "seq", "reserved", "cmd", "encrypted", "len", "extra", "body",
          "digest", "digest.good"]


def enter_namespace():
    """Runs this script again inside a new network namespace (its own
    loopback, nothing else); returns its exit code, or None when already in."""
    if os.environ.get("SEALWIRE_CAPTURE_NETNS") == "1":
        return None
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIPPED: network namespaces are not allowed here (`%s true`: %s); the capture "
              "tests need a private loopback to capture on" %
              (" ".join(unshare), probe.stderr.strip() or "exit %d" % probe.returncode))
        return SKIPPED
    env = dict(os.environ, SEALWIRE_CAPTURE_NETNS="1")
    return subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode


def packet(cmd, body, seq=1, encrypted=0, extra=0, digest=None, length=None):
    """A packet laid out here, not by the library."""
    head = struct.pack(">8I", MAGIC, 0x01000000, seq, 0, cmd, encrypted,
                       len(body) if length is None else length, extra)
    if digest is None:
        digest = hashlib.md5(body).hexdigest().encode()
    return head + body + digest


def aes_body(key, data):
    """The packet format's AES body: AES-128-CBC, PKCS#7, the raw key
    completed with zeros, IV "01234567" and eight zero bytes."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key.ljust(16, b"\0")[:16]), modes.CBC(b"01234567" + bytes(8))).encryptor()
    return enc.update(padded) + enc.finalize()


def expected(cmd, body, seq=1, encrypted=0, extra=0, digest_good=True):
    """The tshark field texts of a packet with these words."""
    return {"flg": "0x9ebaace9", "version": "0x01000000", "seq": str(seq), "reserved": "0",
            "cmd": str(cmd), "encrypted": "0x%08x" % encrypted, "len": str(len(body)),
            "extra": str(extra), "body": body.hex(), "digest": hashlib.md5(body).hexdigest(),
            "digest.good": "1" if digest_good else "0"}


def wait_for(what, done, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Capture:
    """dumpcap on the namespace's loopback, writing a capture file. (dumpcap
    rather than tcpdump: tcpdump gives up its privileges after opening the
    interface, which a namespace of an unprivileged user does not allow.)"""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen(["dumpcap", "-i", "lo", "-B", "32", "-w", path],
                                     stderr=subprocess.PIPE)
        # It names the file once the capture runs and the file is open.
        deadline = time.monotonic() + 10
        seen = b""
        while b"\nFile: " not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                self.proc.kill()
                raise AssertionError("dumpcap did not start: %r" % seen)
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                raise AssertionError("dumpcap ended: %r" % seen)
            seen += chunk
        wait_for("dumpcap's file", lambda: os.path.exists(path))

    def stop(self):
        # Until the file has not grown for longer than dumpcap's flush
        # interval (500 ms): it has written what it has seen.
        last, still = -1, 0
        deadline = time.monotonic() + 10
        while still < 12 and time.monotonic() < deadline:
            size = os.path.getsize(self.path)
            still = still + 1 if size == last else 0
            last = size
            time.sleep(0.05)
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=10)


class Server:
    """`sealwire serve` on a free loopback port."""

    def __init__(self, workdir, args, env=None, port=0):
        self.port_file = os.path.join(workdir, "port-%d" % time.monotonic_ns())
        self.proc = subprocess.Popen([TOOL, "--quiet", "serve", "--port", str(port), "--port-file",
                                      self.port_file] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        wait_for("the server's port", lambda: os.path.exists(self.port_file) or
                 self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise AssertionError("serve ended: " + self.proc.communicate()[1])
        with open(self.port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=20)
        return out, err


def send(port, args, env=None):
    r = subprocess.run([TOOL, "--quiet", "send", "--ip", "127.0.0.1", "--port", str(port)] + args,
                       capture_output=True, timeout=60, env=dict(os.environ, **(env or {})))
    if r.returncode != 0:
        raise AssertionError("send %s failed: %s" % (args, r.stderr.decode(errors="replace")))
    return r


def raw_exchange(port, data):
    """Sends bytes in one write and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        return got


LINKS = ["sealwire.response_in", "sealwire.request_in", "sealwire.time"]


def read_capture(pcap, extra_fields=(), options=(), args=()):
    """One dict per frame that holds sealwire packets; several packets in a
    frame give their values joined by '|'. Two passes, so that a request
    links to its reply."""
    names = ["frame.number", "tcp.stream", "_ws.col.Info", "_ws.expert.message",
             "tcp.segment.count"] + ["sealwire." + f for f in FIELDS] + list(extra_fields)
    cmd = ["tshark", "-2", "-n", "-r", pcap, "-X", "lua_script:" + DISSECTOR, "-T", "fields",
           "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=|", "-Y", "sealwire"]
    cmd += list(args)
    for o in options:
        cmd += ["-o", o]
    for n in names:
        cmd += ["-e", n]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if r.returncode != 0 or "Lua" in r.stderr:
        raise AssertionError("tshark failed (%d): %s" % (r.returncode, r.stderr))
    rows = []
    for line in r.stdout.splitlines():
        row = dict(zip(names, line.split("\t")))
        for f in FIELDS:
            row[f] = row.pop("sealwire." + f)
        rows.append(row)
    return rows


class PlainCaptureTest(unittest.TestCase):
    """One capture of plain exchanges, each case on a connection of its own
    (TCP streams 0, 1, ... in the order below)."""

    KEY = b"k3y-for-devices"
    BIG = os.urandom(200 * 1024)
    AES_DATA = b"hello aes body"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        pcap = os.path.join(cls.tmp.name, "plain.pcapng")
        capture = Capture(pcap)
        server = Server(cls.tmp.name, ["--key", cls.KEY.decode()])
        try:
            send(server.port, ["--cmd", "4660", "--data", "hello world"])              # stream 0
            send(server.port, ["--cmd", "7", "--aes", "--key", cls.KEY.decode(),
                               "--extra", "4", "--data", cls.AES_DATA.decode()])     # stream 1
            big = os.path.join(cls.tmp.name, "big.bin")
            with open(big, "wb") as f:
                f.write(cls.BIG)
            send(server.port, ["--cmd", "9", "--file", big])                          # stream 2
            raw_exchange(server.port, packet(21, b"bad digest", seq=5, digest=b"0" * 32))  # 3
            # Two packets in one write: one segment on the loopback.
            cls.pair = packet(5, b"first", seq=40) + packet(6, b"second!", seq=41, extra=3)
            raw_exchange(server.port, cls.pair)                                        # 4
            raw_exchange(server.port, packet(8, b"", seq=9, length=0x100001))          # 5
        finally:
            cls.serve_log = server.stop()[0]
            capture.stop()
        cls.pcap = pcap
        cls.rows = read_capture(pcap, extra_fields=LINKS + ["frame.time_epoch"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def stream(self, n):
        return [r for r in self.rows if r["tcp.stream"] == str(n)]

    def assert_fields(self, row, want):
        self.assertEqual({k: row[k] for k in want}, want)

    def test_every_field_as_sent(self):
        aes = aes_body(self.KEY, self.AES_DATA)
        cases = [  # stream, request, reply (the server echoes the body, its seq is its own)
            (0, expected(4660, b"hello world"), expected(4660, b"hello world", seq=1)),
            (1, expected(7, aes, encrypted=0xFFFFFFFF, extra=len(aes) - 4),
             expected(7, aes, seq=2, encrypted=0xFFFFFFFF)),
            (2, expected(9, self.BIG), expected(9, self.BIG, seq=3)),
        ]
        for stream, request, reply in cases:
            with self.subTest(stream=stream):
                rows = self.stream(stream)
                self.assertEqual(len(rows), 2, [r["_ws.col.Info"] for r in rows])
                self.assert_fields(rows[0], request)
                self.assert_fields(rows[1], reply)
                self.assertEqual(rows[0]["_ws.col.Info"], "Request cmd=%s seq=%s len=%s" %
                                 (request["cmd"], request["seq"], request["len"]))
                self.assertEqual(rows[1]["_ws.col.Info"], "Reply cmd=%s seq=%s len=%s" %
                                 (reply["cmd"], reply["seq"], reply["len"]))

    def test_long_body_is_reassembled_from_many_segments_and_shown_once(self):
        request, reply = self.stream(2)
        for row in (request, reply):
            self.assertGreater(int(row["tcp.segment.count"]), 2)
            self.assertEqual(row["len"], str(len(self.BIG)))
            self.assertEqual(row["digest.good"], "1")

    def test_wrong_digest_is_flagged(self):
        rows = self.stream(3)
        self.assert_fields(rows[0], dict(expected(21, b"bad digest", seq=5, digest_good=False),
                                         digest="0" * 32))
        self.assertIn("Body MD5 does not match the body", rows[0]["_ws.expert.message"])
        self.assertIn("[bad digest]", rows[0]["_ws.col.Info"])
        # The reply, the library's own packet, is sound.
        self.assertEqual(rows[1]["digest.good"], "1")
        self.assertNotIn("Body MD5", rows[1]["_ws.expert.message"])

    def test_two_packets_in_one_segment_are_both_shown(self):
        rows = self.stream(4)
        first = rows[0]
        self.assertIsNone(first["tcp.segment.count"] or None)  # one segment, not reassembled
        want = [expected(5, b"first", seq=40), expected(6, b"second!", seq=41, extra=3)]
        for f in FIELDS:
            self.assertEqual(first[f], "%s|%s" % (want[0][f], want[1][f]), f)
        self.assertEqual(first["_ws.col.Info"],
                         "Request cmd=5 seq=40 len=5, Request cmd=6 seq=41 len=7")

    def test_length_over_the_limit_is_malformed(self):
        rows = self.stream(5)
        self.assertEqual(len(rows), 1)  # the server refuses the head and sends nothing
        row = rows[0]
        self.assertEqual(row["len"], str(0x100001))
        self.assertIn("Body length over 1048576", row["_ws.expert.message"])
        self.assertEqual(row["body"], "")
        self.assertEqual(row["_ws.col.Info"],
                         "Request cmd=8 seq=9 len=1048577 [Malformed: len over 1048576]")

    def test_only_these_frames_are_sealwire(self):
        self.assertEqual(sorted({r["tcp.stream"] for r in self.rows}), [str(n) for n in range(6)])

    def test_requests_and_replies_link_to_each_other(self):
        # Stream 4's two requests share a frame; the reply answers the first.
        for stream in (0, 1, 2, 3, 4):
            with self.subTest(stream=stream):
                request, reply = self.stream(stream)
                self.assertEqual(request["sealwire.response_in"], reply["frame.number"])
                self.assertEqual(reply["sealwire.request_in"], request["frame.number"])
                self.assertEqual(request["sealwire.request_in"] + reply["sealwire.response_in"], "")
                elapsed = float(reply["frame.time_epoch"]) - float(request["frame.time_epoch"])
                self.assertAlmostEqual(float(reply["sealwire.time"]), elapsed, delta=2e-6)
                self.assertEqual(request["sealwire.time"], "")
        # A refused request links nowhere.
        self.assertEqual(self.stream(5)[0]["sealwire.response_in"], "")

    def test_digest_check_can_be_switched_off(self):
        rows = read_capture(self.pcap, options=["sealwire.check_digest:FALSE"])
        self.assertEqual(len(rows), len(self.rows))
        self.assertEqual({r["digest.good"] for r in rows}, {""})
        bad = [r for r in rows if r["tcp.stream"] == "3"][0]
        self.assertEqual(bad["digest"], "0" * 32)
        self.assertNotIn("bad digest", bad["_ws.col.Info"])
        self.assertNotIn("Body MD5", bad["_ws.expert.message"])


class PortCaptureTest(unittest.TestCase):
    """Exchanges on TCP port 7000, which another dissector claims before any
    heuristic runs: only Decode As or the dissector's port preference shows
    them. (The namespace is private, so the fixed port is free.)"""

    PORT = 7000

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pcap = os.path.join(cls.tmp.name, "port7000.pcapng")
        capture = Capture(cls.pcap)
        server = Server(cls.tmp.name, [], port=cls.PORT)
        try:
            send(server.port, ["--cmd", "70", "--data", "on port 7000"])
            send(server.port, ["--cmd", "71", "--data", "again"])
        finally:
            server.stop()
            capture.stop()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_port_belongs_to_another_dissector(self):
        self.assertEqual(read_capture(self.pcap), [])

    def test_decode_as_and_the_port_preference_show_the_exchanges(self):
        for how, kwargs in [("decode as", {"args": ["-d", "tcp.port==%d,sealwire" % self.PORT]}),
                            ("preference", {"options": ["sealwire.tcp_ports:%d" % self.PORT]}),
                            ("preference range", {"options": ["sealwire.tcp_ports:6990-7010,9000"]})]:
            with self.subTest(how=how):
                rows = read_capture(self.pcap, extra_fields=LINKS, **kwargs)
                self.assertEqual([r["_ws.col.Info"] for r in rows],
                                 ["Request cmd=70 seq=1 len=12", "Reply cmd=70 seq=1 len=12",
                                  "Request cmd=71 seq=1 len=5", "Reply cmd=71 seq=2 len=5"])
                self.assertEqual([r["digest.good"] for r in rows], ["1"] * 4)
                self.assertEqual(rows[0]["sealwire.response_in"], rows[1]["frame.number"])
                self.assertEqual(rows[3]["sealwire.request_in"], rows[2]["frame.number"])


class TlsCaptureTest(unittest.TestCase):
    """TLS exchanges of `sealwire send --tls` with `sealwire serve --tls`,
    each end writing its own SSLKEYLOGFILE: with either file tshark decrypts
    the capture and the dissector shows the packets inside; without one
    nothing of them shows."""

    BIG = os.urandom(200 * 1024)  # many TLS records

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.client_keys = os.path.join(d, "client.keys")
        cls.server_keys = os.path.join(d, "server.keys")
        cls.pcap = os.path.join(d, "tls.pcapng")
        subprocess.run([TOOL, "--quiet", "cert", "--out", os.path.join(d, "certs")], check=True,
                       capture_output=True, timeout=60)
        capture = Capture(cls.pcap)
        server = Server(d, ["--tls", "--cert", os.path.join(d, "certs", "cert.pem"),
                            "--cert-key", os.path.join(d, "certs", "key.pem")],
                        env={"SSLKEYLOGFILE": cls.server_keys})
        try:
            keys = {"SSLKEYLOGFILE": cls.client_keys}
            send(server.port, ["--tls", "--cmd", "77", "--data", "hello tls"], env=keys)
            big = os.path.join(d, "big.bin")
            with open(big, "wb") as f:
                f.write(cls.BIG)
            send(server.port, ["--tls", "--cmd", "78", "--file", big], env=keys)
        finally:
            server.stop()
            capture.stop()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_key_log_decrypts_the_packets(self):
        for keys in (self.client_keys, self.server_keys):
            with self.subTest(keys=os.path.basename(keys)):
                self.assertEqual(os.stat(keys).st_mode & 0o777, 0o600)
                rows = read_capture(self.pcap, options=["tls.keylog_file:" + keys])
                self.assertEqual(len(rows), 4, [r["_ws.col.Info"] for r in rows])
                want = [expected(77, b"hello tls"), expected(77, b"hello tls", seq=1),
                        expected(78, self.BIG), expected(78, self.BIG, seq=2)]
                for row, fields in zip(rows, want):
                    self.assertEqual({k: row[k] for k in fields}, fields)
                self.assertEqual(rows[0]["_ws.col.Info"], "Request cmd=77 seq=1 len=9")
                self.assertEqual(rows[1]["_ws.col.Info"], "Reply cmd=77 seq=1 len=9")

    def test_both_ends_logged_the_same_secrets(self):
        with open(self.client_keys) as c, open(self.server_keys) as s:
            client, server = sorted(c.read().splitlines()), sorted(s.read().splitlines())
        self.assertEqual(len(client), 10)  # five secrets of each of two connections
        self.assertEqual(client, server)

    def test_without_a_key_log_nothing_shows(self):
        self.assertEqual(read_capture(self.pcap), [])
        # The capture holds the TLS traffic all the same.
        r = subprocess.run(["tshark", "-n", "-r", self.pcap, "-Y", "tls.app_data", "-T", "fields",
                            "-e", "frame.number"], capture_output=True, text=True, timeout=120)
        self.assertGreaterEqual(len(r.stdout.split()), 4)


def main():
    global TOOL, DISSECTOR
    code = enter_namespace()
    if code is not None:
        return code
    TOOL, DISSECTOR = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
