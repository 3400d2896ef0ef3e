#!/usr/bin/env python3
"""`sealwire send`: the exit status of each kind of failure, and --json.

A table of devices (a few lines of Python each, or `sealwire serve`) and
send options, each with the exit status, the result code and the JSON a
script gets; every JSON object is parsed with Python's json module and
compared with what the device did.

Usage: send_exit_status_test.py SEALWIRE_TOOL
"""
import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = ""
MAGIC = 0x9EBAACE9


def packet(body, encrypted=0, digest=None, cmd=5, extra=0):
    head = struct.pack(">8I", MAGIC, 0x01000000, 1, 0, cmd, encrypted, len(body), extra)
    return head + body + (digest or hashlib.md5(body).hexdigest().encode())


class Device:
    """A loopback server that reads a request and then does `answer(conn)`."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + 60
        while not self.done.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    head = conn.recv(32, socket.MSG_WAITALL)
                    if len(head) == 32:
                        conn.recv(struct.unpack(">I", head[24:28])[0] + 32, socket.MSG_WAITALL)
                    self.answer(conn)
                except OSError:
                    pass

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.sock.close()


def hold(conn):
    conn.settimeout(10)
    try:
        conn.recv(1)  # until the client gives up
    except OSError:
        pass


class Serve:
    """`sealwire serve` with the given options."""

    def __init__(self, workdir, args):
        port_file = os.path.join(workdir, "port-%d" % time.monotonic_ns())
        self.proc = subprocess.Popen([TOOL, "--quiet", "serve", "--port", "0", "--port-file",
                                      port_file] + args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file) and self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError("serve did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def close(self):
        self.proc.terminate()
        self.proc.communicate(timeout=20)


def send(port, args, env=None, data="ping"):
    r = subprocess.run([TOOL, "--quiet", "send", "--ip", "127.0.0.1", "--port", str(port),
                        "--data", data, "--json"] + args, capture_output=True, timeout=60,
                       env=dict(os.environ, **(env or {})))
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


class ExitStatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        for name, extra in (("self", []), ("other-ip", ["--ip", "127.0.0.5"])):
            subprocess.run([TOOL, "--quiet", "cert", "--out", os.path.join(d, name)] + extra,
                           check=True, capture_output=True, timeout=60)
        cls.tls = Serve(d, ["--tls", "--cert", d + "/self/cert.pem", "--cert-key",
                            d + "/self/key.pem"])
        cls.tls_other = Serve(d, ["--tls", "--cert", d + "/other-ip/cert.pem", "--cert-key",
                                  d + "/other-ip/key.pem"])
        cls.plain = Serve(d, [])
        cls.empty_pins = os.path.join(d, "empty.pins")
        open(cls.empty_pins, "w").close()

    @classmethod
    def tearDownClass(cls):
        for s in (cls.tls, cls.tls_other, cls.plain):
            s.close()
        cls.tmp.cleanup()

    def test_each_failure_kind_has_its_status_and_json(self):
        d = self.tmp.name
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refused_port = closed.getsockname()[1]
        closed.close()  # nothing listens there now
        # A listener whose backlog is full and that accepts nothing: a connect
        # to it is never answered.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(full.getsockname())
            fillers.append(c)
        aes_junk = os.urandom(16)
        binary = b"\xff\x00\x80bin"
        devices = {
            "silent": Device(hold),
            "closes": Device(lambda c: None),
            "not a packet": Device(lambda c: c.sendall(b"HTTP/1.1 400 Bad Request\r\n" * 3)),
            "wrong digest": Device(lambda c: c.sendall(packet(b"pong", digest=b"f" * 32))),
            "aes junk": Device(lambda c: c.sendall(packet(aes_junk, encrypted=0xFFFFFFFF))),
            "binary": Device(lambda c: c.sendall(packet(binary, cmd=9, extra=3))),
        }
        pin = "sha256//" + base64.b64encode(bytes(32)).decode()
        cases = [  # name, port, args, env, exit status, kind, result, reply body or None
            ("ok, binary body", devices["binary"].port, [], None, 0, "ok", 0, binary),
            ("ok over tls", self.tls.port, ["--tls", "--verify", "none"], None, 0, "ok", 0, b"ping"),
            ("refused", refused_port, [], None, 7, "connect", -2, None),
            ("no reply in time", devices["silent"].port, ["--timeout", "300"], None, 28,
             "timed-out", -6, None),
            ("connect not answered in time", full.getsockname()[1], ["--timeout", "300"], None,
             28, "timed-out", -2, None),
            ("closed without a reply", devices["closes"].port, [], None, 52, "no-reply", -4, None),
            ("reply not a packet", devices["not a packet"].port, [], None, 8, "reply-malformed",
             -12, None),
            ("reply body not decodable", devices["aes junk"].port, ["--key", "0123456789abcdef"],
             None, 8, "reply-malformed", -11, None),
            ("reply digest wrong", devices["wrong digest"].port, [], None, 8, "reply-malformed", 0,
             b"pong"),
            ("tls to a plain server", self.plain.port, ["--tls", "--verify", "none"], None, 35,
             "tls-handshake", -2, None),
            ("chain not trusted", self.tls.port, ["--tls", "--verify", "chain"], None, 60,
             "not-trusted", -2, None),
            ("host not named", self.tls_other.port,
             ["--tls", "--verify", "host", "--ca", d + "/other-ip/cert.pem"], None, 60,
             "not-trusted", -2, None),
            ("pin mismatch", self.tls.port, ["--tls", "--pin", pin], None, 60, "not-trusted", -2,
             None),
            ("device not in the pins file", self.tls.port, ["--tls"],
             {"SEALWIRE_TLS_PINS_FILE": self.empty_pins}, 60, "not-trusted", -2, None),
        ]
        try:
            for name, port, args, env, status, kind, result, body in cases:
                with self.subTest(name):
                    code, out, err = send(port, args, env)
                    self.assertEqual(code, status, err)
                    obj = json.loads(out)  # one object, nothing else on standard output
                    self.assertEqual((obj["address"], obj["port"]), ("127.0.0.1", port))
                    self.assertEqual(obj["exit_status"], status)
                    self.assertEqual(obj["exit_kind"], kind)
                    self.assertEqual(obj["result"], result)
                    self.assertIsInstance(obj["ms"], float)
                    self.assertEqual(sorted(obj["detail"]), ["code", "ssl", "system", "text"])
                    self.assertTrue(all(isinstance(obj["detail"][k], int)
                                        for k in ("code", "ssl", "system")))
                    if result != 0:
                        # The library's own words, naming the device.
                        self.assertIn("127.0.0.1:%s" % port, obj["detail"]["text"])
                        self.assertNotIn("reply", obj)
                        continue
                    # No failure, so no detail of one.
                    self.assertEqual(obj["detail"], {"code": 0, "ssl": 0, "system": 0, "text": ""})
                    reply = obj["reply"]
                    got = (reply["body"].encode() if reply["encoding"] == "text"
                           else base64.b64decode(reply["body"], validate=True))
                    self.assertEqual(got, body)
                    self.assertEqual(reply["length"], len(body))
                    self.assertEqual(reply["encoding"], "text" if body != binary else "base64")
                    self.assertEqual(reply["digest_mismatch"], status == 8)
            # The request as sent, the reply's extra as the device sent it.
            code, out, _ = send(devices["binary"].port, ["--cmd", "77"], data="four")
            obj = json.loads(out)
            self.assertEqual(obj["request"], {"cmd": 77, "length": 4})
            self.assertEqual(obj["reply"]["extra"], 3)
        finally:
            for dev in devices.values():
                dev.close()
            for c in fillers + [full]:
                c.close()

    def test_several_devices_print_one_object_a_line_in_their_order(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refused = closed.getsockname()[1]
        closed.close()
        binary = Device(lambda c: c.sendall(packet(b"\xff\x00bin", cmd=9, extra=3)))
        devices_file = os.path.join(self.tmp.name, "devices")
        with open(devices_file, "w") as f:
            f.write("# two more\n[::1]:%d\n127.0.0.1:%d\n" % (refused, self.plain.port))
        order = [("127.0.0.1", self.plain.port, 0, "ok"), ("127.0.0.1", refused, -2, "connect"),
                 ("127.0.0.1", binary.port, 0, "ok"), ("::1", refused, -2, "connect"),
                 ("127.0.0.1", self.plain.port, 0, "ok")]
        try:
            code, out, err = send(self.plain.port, ["--device", "127.0.0.1:%d" % refused,
                                                    "--device", "127.0.0.1:%d" % binary.port,
                                                    "--devices", devices_file, "--parallel", "2"])
            _, single, _ = send(binary.port, [])
        finally:
            binary.close()
        self.assertEqual(code, 1, err)  # one failed: the run failed
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), len(order), out)
        objs = [json.loads(line) for line in lines]
        single = json.loads(single)
        for obj, (address, port, result, kind) in zip(objs, order):
            with self.subTest(address=address, port=port):
                self.assertEqual((obj["address"], obj["port"]), (address, port))
                self.assertEqual((obj["result"], obj["exit_kind"]), (result, kind))
                self.assertEqual(obj["request"], {"cmd": 0, "length": 4})
                self.assertEqual(sorted(obj["detail"]), ["code", "ssl", "system", "text"])
                if result == 0:
                    self.assertEqual(sorted(obj), sorted(single))  # the same members
                    self.assertIsNone(obj["reply"]["digest_mismatch"])
                else:
                    self.assertEqual(obj["detail"]["code"], 4)  # connect
                    self.assertIn("%s:%d: connect" % (address if ":" not in address
                                                       else "[%s]" % address, port),
                                  obj["detail"]["text"])
        self.assertEqual(base64.b64decode(objs[2]["reply"]["body"]), b"\xff\x00bin")
        self.assertEqual(objs[2]["reply"]["extra"], 3)
        self.assertEqual(objs[0]["reply"]["body"], "ping")
        # All answered: 0.
        code, out, err = send(self.plain.port, ["--device", "127.0.0.1:%d" % self.plain.port])
        self.assertEqual(code, 0, err)
        self.assertEqual([json.loads(l)["exit_kind"] for l in out.decode().splitlines()],
                         ["ok", "ok"])

    def test_text_with_quotes_and_control_characters_stays_one_json_string(self):
        text = 'a "quoted" \\ back\tslash\n\x01 é ☃ \U0001f600'
        code, out, err = send(self.plain.port, [], data=text)
        self.assertEqual(code, 0, err)
        obj = json.loads(out)
        self.assertEqual(obj["reply"]["encoding"], "text")
        self.assertEqual(obj["reply"]["body"], text)

    def test_usage_errors_stay_2_and_print_no_json(self):
        for args in (["--port", "0"], ["--json", "--hex"]):
            r = subprocess.run([TOOL, "send", "--ip", "127.0.0.1", "--data", "x", "--json"] +
                               (args if args[0] == "--port" else ["--port", "1"] + args),
                               capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(r.stdout, b"")


class PinJsonTest(unittest.TestCase):
    def test_pin_of_a_device_and_of_a_file(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([TOOL, "--quiet", "cert", "--cn", "meter-9", "--days", "10", "--out", d],
                           check=True, capture_output=True, timeout=60)
            line = subprocess.run([TOOL, "--quiet", "pin", "--cert", d + "/cert.pem"],
                                  capture_output=True, text=True, check=True).stdout.strip()
            server = Serve(d, ["--tls", "--cert", d + "/cert.pem", "--cert-key", d + "/key.pem"])
            try:
                r = subprocess.run([TOOL, "--quiet", "pin", "--ip", "127.0.0.1", "--port",
                                    str(server.port), "--json"], capture_output=True, timeout=30)
            finally:
                server.close()
            self.assertEqual(r.returncode, 0, r.stderr)
            obj = json.loads(r.stdout)
            self.assertEqual(obj["address"], "127.0.0.1")
            self.assertEqual(obj["port"], server.port)
            self.assertEqual(obj["pin"], line)
            self.assertEqual(obj["subject"], "CN = meter-9")
            expiry = time.mktime(time.strptime(obj["expiry"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
            self.assertAlmostEqual(expiry, time.time() + 10 * 86400, delta=3600)
            r = subprocess.run([TOOL, "--quiet", "pin", "--cert", d + "/cert.pem", "--json"],
                               capture_output=True, timeout=30)
            self.assertEqual(json.loads(r.stdout), {"cert": d + "/cert.pem", "pin": line})


def main():
    global TOOL
    TOOL = sys.argv[1]
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
