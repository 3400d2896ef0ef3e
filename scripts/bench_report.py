#!/usr/bin/env python3
"""Turns Google Benchmark JSON results into docs/PERFORMANCE.md.

Benchmark names read family/variant/case...: the variant "lib" (or one that
starts with "lib") is the library, every other variant the plain code it is
compared with. Each family becomes one table of medians with a ratio column
per comparison: the library's rate over the other's (above 1: the library
is faster).
"""
import argparse
import json
import os
import platform
import re
import subprocess
import sys
from collections import OrderedDict

TITLES = {
    "aes_encrypt": "ssl_aes_encrypt vs one-shot EVP AES-128-CBC",
    "aes_decrypt": "ssl_aes_decrypt vs one-shot EVP AES-128-CBC",
    "des_encrypt": "ssl_des_encrypt vs one-shot EVP DES-CBC",
    "des_decrypt": "ssl_des_decrypt vs one-shot EVP DES-CBC",
    "md5": "ssl_md5_digest vs EVP_Digest(EVP_md5()) and hex text",
    "base64_encode": "ssl_base64_encode vs the streaming EVP encoder",
    "base64_encode_line": "ssl_base64_encodeEx(..., 0) vs EVP_EncodeBlock",
    "base64_decode": "ssl_base64_decode vs the streaming EVP decoder",
    "base64_decode_any": "ssl_base64_decodeEx vs EVP_DecodeBlock",
    "rsa_encrypt_public": "ssl_rsa_encrypt, public key (2048 bits) vs a per-call EVP_PKEY_CTX",
    "rsa_decrypt_private": "ssl_rsa_decrypt, private key (2048 bits) vs a per-call EVP_PKEY_CTX",
    "rsa_encrypt_private": "ssl_rsa_encrypt, private key (2048 bits) vs a per-call EVP_PKEY_CTX",
    "rsa_decrypt_public": "ssl_rsa_decrypt, public key (2048 bits) vs a per-call EVP_PKEY_CTX",
    "packet_generate": "ssl_generate_packet (plain body) vs framing by hand",
    "packet_parse": "ssl_parse_packet (plain body) vs reading the frame by hand",
    "tls_record": "ssl_send + ssl_recv of one record on a connected pair vs SSL_write + SSL_read",
    "exchange_plain": "ssl_tcp_send_msg over TCP vs a minimal socket client",
    "exchange_tls": "ssl_tcp_send_msg over TLS vs a minimal OpenSSL client (server key RSA 2048)",
    "exchange_tls_p256": "ssl_tcp_send_msg over TLS vs a minimal OpenSSL client (server key EC P-256)",
    "exchange_tls_groups_empty_conf": "full TLS handshakes by key-exchange group (SEALWIRE_TLS_GROUPS), "
                                      "OPENSSL_CONF an empty file: OpenSSL's own defaults",
    "exchange_tls_groups_system_conf": "full TLS handshakes by key-exchange group (SEALWIRE_TLS_GROUPS), "
                                       "under the system's OpenSSL configuration",
    "exchange_tls_checked": "ssl_tcp_send_msg over TLS, resumed, with and without the server check (server key RSA 2048)",
    "exchange_plain_checked": "ssl_tcp_send_msg over TCP with and without a pins file of 1000 devices (one stat an exchange)",
    "exchange_plain_paired": "ssl_tcp_send_msg over TCP interleaved with a socket client, exchange by exchange",
    "serve_plain": "sealwire serve vs the bench echo server, plain TCP (client: ssl_tcp_send_msg)",
    "serve_tls": "sealwire serve vs the bench echo server, TLS with RSA 2048, sessions resumed (client: ssl_tcp_send_msg)",
    "batch_20ms": "ssl_tcp_send_msgs on one thread, 500 in flight, vs 64 threads of blocking ssl_tcp_send_msg (a device answering after 20 ms)",
    "batch_plain": "ssl_tcp_send_msgs on one thread, 64 in flight, vs one thread of blocking ssl_tcp_send_msg (plain, answered at once)",
    "batch_tls": "ssl_tcp_send_msgs on one thread, 64 in flight, vs one thread of blocking ssl_tcp_send_msg (TLS resumed, answered at once)",
    "batch_memory": "ssl_tcp_send_msgs: resident memory per plain exchange at 1,000 in flight",
}
VARIANTS = {
    "lib": "library",
    "lib_full": "library, server refusing resumption",
    "lib_full_default": "library, groups unset",
    "lib_full_x25519": "library, X25519",
    "lib_full_p384": "library, P-384",
    "lib_chain": "library, SEALWIRE_TLS_VERIFY=chain",
    "lib_pin": "library, SEALWIRE_TLS_PIN",
    "lib_pins_file": "library, SEALWIRE_TLS_PINS_FILE (1000 devices)",
    "lib_log_off": "library, SEALWIRE_LOG=off",
    "paired": "minimal socket client",
    "paired_log_off": "minimal socket client, the library under SEALWIRE_LOG=off",
    "paired_bounded": "socket client that bounds its connect and reads with socket time-outs",
    "plain": "plain code",
    "socket": "minimal socket client",
    "openssl": "minimal OpenSSL client, new context per connection",
    "lib_serve": "sealwire serve",
    "lib_serve_one_loop": "sealwire serve --loops 1",
    "lib_serve_idle": "sealwire serve holding 1,000 idle connections",
    "echo": "bench echo server",
    "blocking_64": "64 threads of blocking ssl_tcp_send_msg",
    "blocking_1": "one thread of blocking ssl_tcp_send_msg",
}


def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.0f ns" % ns


def fmt_size(case):
    m = re.match(r"^(\d+)(.*)$", case)
    if not m:
        return case
    n = int(m.group(1))
    rest = m.group(2)
    if n >= 1 << 20 and n % (1 << 20) == 0:
        s = "%d MiB" % (n >> 20)
    elif n >= 1024 and n % 1024 == 0:
        s = "%d KiB" % (n >> 10)
    else:
        s = "%d B" % n
    return s + rest


def to_ns(value, unit):
    return value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def load(paths):
    # family -> case -> variant -> record
    fams = OrderedDict()
    context = None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        spreads = {}  # run name -> the repetitions' standard deviations
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") == "stddev":
                spreads[b["run_name"]] = b
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") not in (None, "median"):
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if b.get("error_occurred"):
                continue
            parts = [p for p in b["run_name"].split("/")
                     if p != "real_time" and not p.startswith("min_time:")]
            if len(parts) < 3:
                continue
            family, variant = parts[0], parts[1]
            # Interleaved rows carry their own ratios: a family of their own.
            paired = variant.startswith("paired")
            if paired:
                family += "_paired"
            case = "/".join(parts[2:])
            m = re.search(r"/threads:(\d+)$", case)
            if m:
                n = int(m.group(1))
                case = case[: m.start()] + ", %d thread%s" % (n, "" if n == 1 else "s")
            rec = {"ns": to_ns(b["real_time"], b["time_unit"])}
            if "items_per_second" in b:
                rec["rate"] = b["items_per_second"]
            else:
                rec["rate"] = 1e9 / rec["ns"] if rec["ns"] > 0 else 0
            for counter in ("median_us", "p99_us", "idle_lost", "rss_kb_per_exchange",
                            "heap_kb_per_exchange", "threads_made"):
                if counter in b:
                    rec[counter] = b[counter]
            if paired:
                spread = spreads.get(b["run_name"], {})
                for counter in PAIRED_COUNTERS:
                    rec[counter] = b.get(counter, 0)
                    rec[counter + "_sd"] = spread.get(counter, 0)
            fams.setdefault(family, OrderedDict()).setdefault(case, OrderedDict())[variant] = rec
    # Random interleaving mixes the order: families as listed above, cases
    # by size, then by thread count.
    def case_order(case):
        nums = [int(x) for x in re.findall(r"\d+", case)]
        return nums or [0]

    order = list(TITLES)
    sorted_fams = OrderedDict()
    for family in sorted(fams, key=lambda f: (order.index(f) if f in order else len(order), f)):
        sorted_fams[family] = OrderedDict(sorted(fams[family].items(), key=lambda kv: case_order(kv[0])))
    return sorted_fams, context or {}


PAIRED_COUNTERS = ("rate_ratio", "median_ratio", "p99_ratio", "lib_median_us", "lib_p99_us",
                   "socket_median_us", "socket_p99_us")


def paired_table(cases):
    head = ["case", "library against", "rate ratio", "median latency ratio", "p99 latency ratio",
            "library: median, p99", "client: median, p99"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    order = ("paired", "paired_log_off", "paired_bounded")
    for case, recs in cases.items():
        for v, r in sorted(recs.items(), key=lambda kv: order.index(kv[0]) if kv[0] in order else len(order)):
            lines.append("| %s | %s | %.3f ± %.3f | %.3f ± %.3f | %.3f ± %.3f | %.0f µs, %.0f µs | %.0f µs, %.0f µs |" % (
                fmt_size(case), VARIANTS.get(v, v), r["rate_ratio"], r["rate_ratio_sd"],
                r["median_ratio"], r["median_ratio_sd"], r["p99_ratio"], r["p99_ratio_sd"],
                r["lib_median_us"], r["lib_p99_us"], r["socket_median_us"], r["socket_p99_us"]))
    return "\n".join(lines)


def table(family, cases):
    if family.endswith("_paired"):
        return paired_table(cases)
    variants = []
    for c in cases.values():
        for v in c:
            if v not in variants:
                variants.append(v)
    libs = sorted((v for v in variants if v.startswith("lib")), key=lambda v: (v != "lib", v))
    others = [v for v in variants if not v.startswith("lib")]
    ordered = libs + others
    exchange = family.startswith(("exchange", "serve", "batch"))
    head = ["case"]
    for v in ordered:
        head.append("%s: %s" % (VARIANTS.get(v, v), "exchanges/s" if exchange else "time per call"))
        if exchange:
            head.append("%s: median latency" % VARIANTS.get(v, v))
            head.append("%s: p99 latency" % VARIANTS.get(v, v))
    for lib in libs:
        for o in others:
            head.append("ratio %s / %s" % (lib, o))
    # Exchanges: the first library variant over each other one.
    lib_pairs = [(libs[0], v) for v in libs[1:]] if exchange else []
    for a, b in lib_pairs:
        head.append("ratio %s / %s" % (a, b))
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for case, recs in cases.items():
        row = [fmt_size(case)]
        for v in ordered:
            r = recs.get(v)
            if r is None:
                row += ["–", "–", "–"] if exchange else ["–"]
                continue
            if exchange:
                row.append("%.0f" % r["rate"])
                for counter in ("median_us", "p99_us"):
                    row.append("%.0f µs" % r[counter] if counter in r else "–")
            else:
                row.append(fmt_time(r["ns"]))
        pairs = [(lib, o) for lib in libs for o in others] + lib_pairs
        for a, b in pairs:
            ra, rb = recs.get(a), recs.get(b)
            row.append("%.2f" % (ra["rate"] / rb["rate"]) if ra and rb and rb["rate"] else "–")
        lines.append("| " + " | ".join(row) + " |")
    for case, recs in cases.items():
        for v, r in recs.items():
            if "rss_kb_per_exchange" in r:
                lines.append("\n%s, %s: %.2f KB of resident memory (%.2f KB of heap) per exchange "
                             "in flight, %d threads made."
                             % (VARIANTS.get(v, v), fmt_size(case), r["rss_kb_per_exchange"],
                                r.get("heap_kb_per_exchange", 0), r.get("threads_made", 0)))
            if "idle_lost" in r:
                lines.append("\n%s, %s: %.0f of the 1,000 idle connections lost during the run."
                             % (VARIANTS.get(v, v), fmt_size(case), r["idle_lost"]))
    return "\n".join(lines)


# The summary at the top: one line per group of tables, by family prefix.
SUMMARY_GROUPS = [
    ("Buffer exports (AES, DES, MD5, Base64)", ("aes_", "des_", "md5", "base64_"), "the plain OpenSSL code"),
    ("RSA (2048 bits)", ("rsa_",), "a per-call EVP_PKEY_CTX"),
    ("Packets", ("packet_",), "framing by hand"),
    ("Exchanges", ("exchange_",), "the minimal clients"),
]


def ratios(cases, lib="lib"):
    """The lib variant's rate over every other non-library variant's, per case."""
    out = []
    for recs in cases.values():
        a = recs.get(lib)
        for v, b in recs.items():
            if not v.startswith("lib") and a and b and b["rate"]:
                out.append(a["rate"] / b["rate"])
    return out


def span(values):
    lo, hi = min(values), max(values)
    return "%.2f" % lo if "%.2f" % lo == "%.2f" % hi else "%.2f to %.2f" % (lo, hi)


def summary(fams):
    """One line per group of tables and one for the server check (how to read
    them follows in the text below)."""
    lines = []
    for title, prefixes, other in SUMMARY_GROUPS:
        members = [f for f in fams if f.startswith(prefixes)]
        values = [r for f in members for r in ratios(fams[f])]
        if not values:
            lines.append("- %s: not measured in this run." % title)
            continue
        if prefixes == ("exchange_",):
            # Per kind of exchange, resumed and full handshakes apart.
            parts = []
            for f in members:
                libs = sorted({v for c in fams[f].values() for v in c if v.startswith("lib")},
                              key=lambda v: (v != "lib", v))
                for lib in libs:
                    r = ratios(fams[f], lib)
                    if r:
                        if lib != "lib":
                            how = " (%s)" % VARIANTS.get(lib, lib).replace("library, ", "")
                        else:
                            how = " (resumed)" if "lib_full" in libs else ""
                        parts.append("%s%s %s" % (f[len(prefixes[0]):].replace("_", " "), how, span(r)))
            lines.append("- %s per second, the library's over %s: %s." % (title, other, "; ".join(parts)))
            continue
        median = sorted(values)[len(values) // 2]
        lines.append("- %s: the library's rate is %s times that of %s (median %.2f over %d case%s)."
                     % (title, span(values), other, median, len(values), "" if len(values) == 1 else "s"))
    paired = fams.get("exchange_plain_paired")
    if paired:
        parts = []
        for case, recs in paired.items():
            on, off, bounded = recs.get("paired"), recs.get("paired_log_off"), recs.get("paired_bounded")
            if not (case.startswith("64, ") and on):
                continue
            part = "%s: rate %.3f ± %.3f, p99 latency %.3f ± %.3f" % (
                case[len("64, "):], on["rate_ratio"], on["rate_ratio_sd"], on["p99_ratio"], on["p99_ratio_sd"])
            if off:
                part += ", with SEALWIRE_LOG=off rate %.3f" % off["rate_ratio"]
            if bounded:
                part += ", against a client that bounds its waits as the library must rate %.3f" % (
                    bounded["rate_ratio"])
            parts.append(part)
        if parts:
            lines.append("- Plain exchange, 64 B, the library (log on) interleaved exchange by exchange with "
                         "the minimal socket client (rate: above 1 the library is faster; p99 latency: at or "
                         "below 1 it is no slower; ± the repetitions' standard deviation): %s."
                         % "; ".join(parts))
    plain = fams.get("exchange_plain")
    if plain:
        parts = []
        for case, recs in plain.items():
            lib, off = recs.get("lib"), recs.get("lib_log_off")
            if case.startswith("64, ") and lib and off and lib["rate"]:
                parts.append("%s %.2f" % (case[len("64, "):], off["rate"] / lib["rate"]))
        if parts:
            lines.append("- Plain exchange, 64 B, separate rows, SEALWIRE_LOG=off over on: %s."
                         % "; ".join(parts))
    checked = fams.get("exchange_tls_checked")
    if checked:
        parts = []
        for v in ("lib_chain", "lib_pin", "lib_pins_file"):
            r = [c["lib"]["rate"] / c[v]["rate"] for c in checked.values()
                 if "lib" in c and v in c and c[v]["rate"]]
            if r:
                parts.append("%s %s" % (VARIANTS[v].replace("library, ", ""), span(r)))
        plain_checked = fams.get("exchange_plain_checked") or {}
        r = [c["lib"]["rate"] / c["lib_pins_file"]["rate"] for c in plain_checked.values()
             if "lib" in c and "lib_pins_file" in c and c["lib_pins_file"]["rate"]]
        if r:
            parts.append("pins file on plain exchanges %s" % span(r))
        if parts:
            lines.append("- Server check: resumed TLS exchanges without it over with it (above 1: "
                         "what the check costs): %s." % "; ".join(parts))
    return "\n".join(lines) + "\n"


# Counted with `perf stat -e 'syscalls:sys_enter_*' -p PID` on the serve of
# serve_bench's plain rows for 2 s of its 32 clients, over the exchanges
# done meanwhile; not measured by ./scripts/bench, so kept here as text.
SERVE_SYSCALLS = """
`sealwire serve`'s side of one plain exchange, counted with `perf stat -e
'syscalls:sys_enter_*'` on the server for 2 s of the 32-client row, over the
exchanges done meanwhile (105,454): a request that came with its connection
is read at once and answered, and the socket never enters epoll; the log
writer is woken once per batch of lines.

| system call | per exchange |
|---|---|
| accept4 | 1.04 |
| recvfrom | 1.13 |
| sendto | 1.00 |
| shutdown | 1.00 |
| close | 1.00 |
| epoll_wait | 1.09 |
| epoll_ctl | 0.10 |
| futex | 0.06 |

Before, by its code: one epoll_ctl per connection (it was added before it
was read), at least two recvfrom (the head, then the body), a futex wake of
the log writer per line, and an accept4 that found nothing on most
wake-ups (counted: 1.43 accept4 per exchange, with a socket per loop).
"""

# Counted by scripts/exchange-syscalls (strace -f -c over N and 2N plain
# exchanges with a 64-byte body against `sealwire serve`, the difference over
# N); not measured by ./scripts/bench, so kept here as text.
SYSCALLS = """Per exchange, by `./scripts/exchange-syscalls` (`strace -f -c` of N and 2N
plain exchanges with a 64-byte body against `sealwire serve` in another
process; the difference over N), the library with its log on:

| system call | ssl_tcp_send_msg | minimal socket client |
|---|---|---|
| `setsockopt` | 6 | 4 |
| `recvfrom` | 1 | 2 |
| `write` | 2 | – |
| `close` | 1 | 1 |
| `connect` | 1 | 1 |
| `sendto` | 1 | 1 |
| `socket` | 1 | 1 |
| all | 13 | 10 |

The library's fifth `setsockopt` is the send time-out that bounds its
blocking `connect` (Linux applies `SO_SNDTIMEO` to it); its sixth is the
receive time-out of the head wait's blocking read (50 ms, half an attempt:
the kernel times it in scheduler ticks, so an attempt that stays empty waits
its other half with an exact `poll`, and every attempt still lasts 100 ms);
the two `write`s are its INFO lines ("ZRT_Send len", "ZRT_Recv len"), which
`SEALWIRE_LOG=off` or `error` drops (11 calls), with no `getpid` either way
(the process id is read once). Its one `recvfrom` takes the head and a small
body together. Before this was cut, one exchange made 19: a non-blocking
`connect` with three `fcntl`, a `poll` for writable and a
`getsockopt(SO_ERROR)`, a second `poll` before the head, and a `getpid` per
log line; later the head wait's `poll` before its read, whose timer costs
more in a virtual machine than the socket's own time-out (a quarter of the
CPU samples of the head wait at 8 threads).

So with its log on the library makes three calls more than the minimal
client, and one more with it off; none of them can go while the lines stay
and both waits stay bounded (a connect and a read without a time-out wait
for ever on a peer that never answers). The interleaved table shows what
they cost: the row against the client that sets the same two time-outs
leaves those out, and the row under `SEALWIRE_LOG=off` the two writes.

What exchanging threads share, per exchange: one atomic addition (the
process-wide sequence number of the request head) and, in the kernel, the
one standard-error file the INFO lines are written to. The log takes no
lock per line (a change of output waits on per-line counters spread over 16
cache lines), and the TLS settings are read from a reference each thread
keeps until a start loads new ones.

Under Wine, `./scripts/bench-wine` runs the 32-bit DLL beside a minimal
blocking Winsock client against `sealwire serve` on Linux (not run by
`./scripts/bench`; figures of one session, medians of 5 rounds, three runs
each). Its paired mode interleaves the two exchange by exchange, as the
rows above do. The library's rate over the client's: 0.985-0.987 at 1
thread and 0.994-0.999 at 8 with its log on, 1.071-1.079 and 1.031-1.043
with `SEALWIRE_LOG=off`; p99 latency 0.995-1.019 of the client's with the
log on. `./scripts/bench-wine --trace` counts the calls: the library makes
`WSASocketW`, four `setsockopt`, one `ioctlsocket(FIONBIO)`, a non-blocking
`connect` and one `select` (Winsock does not bound a blocking `connect` by
`SO_SNDTIMEO`), `send`, one `recv` for head and body and `closesocket`
(20.5 wineserver requests); the client `socket`, four `setsockopt`, a
blocking `connect`, `send`, two `recv` and `closesocket` (21.6 requests).
With its log on the library adds one `OutputDebugStringA` per INFO line,
which costs about 80 µs under Wine with no debugger attached (almost all of
it looking up a debug monitor's buffer that nobody made): that is the
difference. With `SEALWIRE_LOG_FILE` instead the rate was 1.044 at 1 thread
and 1.013 at 8.
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", default="./scripts/bench")
    ap.add_argument("--build-type", default="RelWithDebInfo")
    ap.add_argument("results", nargs="+")
    args = ap.parse_args()
    fams, context = load(args.results)
    out = []
    out.append("# Performance\n")
    out.append(summary(fams))
    out.append("Figures of `%s`, written by `scripts/bench_report.py`. Each table pairs the "
               "library with the plain code a user would otherwise write, measured side by "
               "side in one run; every figure is the median of the repetitions, which ran "
               "interleaved in random order. A ratio is the library's rate over the other "
               "code's: above 1 the library is faster. The machine is shared and noisy: read "
               "differences of a few per cent as equal.\n" % args.command)
    out.append("## What is compared\n")
    out.append(
        "- Buffer exports: the plain code is what a user writes with OpenSSL 3 alone: a context "
        "per call, the algorithm by its `EVP_*()` getter (OpenSSL fetches it again at every "
        "init; the library fetches once), the result in a `new[]` buffer. RSA: a per-call "
        "`EVP_PKEY_CTX` on the same 2048-bit key, block by block. Packets: the same bytes framed "
        "or read by hand, MD5 through `EVP_Digest`.\n"
        "- Exchanges: one loopback echo device server per kind (16 threads; it answers each "
        "request with its own bytes). The minimal socket client sets the library's socket "
        "options, frames each request by hand (MD5 included), uses blocking calls and buffers "
        "made once per thread. The minimal OpenSSL client also makes a new `SSL_CTX` per "
        "connection, loads no trust store and resumes nothing. \"library\" TLS rows resume the "
        "session of the previous exchange; \"server refusing resumption\" rows run against a "
        "server that issues session tickets and accepts none, so each exchange runs a full "
        "handshake. The \"server check\" table runs resumed exchanges against one more server, "
        "with the library started without settings, with `SEALWIRE_TLS_VERIFY=chain` (the "
        "server's self-signed certificate as `SEALWIRE_TLS_CA_FILE`) and with `SEALWIRE_TLS_PIN` "
        "of its key, and with `SEALWIRE_TLS_PINS_FILE` naming a file of 1000 devices with it "
        "among them (each exchange stats the file, nothing is parsed again; the plain table "
        "shows that cost alone); a ratio above 1 there is the cost of the check. Exchanges/s come from the "
        "mean time per exchange of each repetition, the median latency from single exchanges. The library's debug log goes to `/dev/null`.\n"
        "- Interleaved plain exchanges: separate rows of the library and of the socket client, "
        "run seconds apart, differ from run to run by more than the two differ (up to a third "
        "at 1 thread on this machine). So every iteration of these rows makes one exchange "
        "through the library and one through a socket client, in turns of order, each timed on "
        "its own; with 8 threads each thread does so and their latencies are pooled. The rate "
        "ratio is the client's total time over the library's. Against the minimal client (the "
        "goal: the library should not lose to it); with the library under "
        "`SEALWIRE_LOG=off` against the same client; and against a client that bounds its "
        "connect and its reads with a send and a receive time-out, as the library must (two "
        "more `setsockopt` than the minimal one).\n"
        "- `sealwire serve`: the command's reference server in its own process, as it starts by "
        "default (one event loop per CPU, all accepting from one listening socket, TLS "
        "handshakes run in the loops, `--threads 4` for packets over 16 KiB, its exchange log "
        "to `/dev/null`), and "
        "once with `--loops 1`, against an echo server of 32 threads, each blocking on one "
        "connection (the device server a user writes first), all answering ssl_tcp_send_msg "
        "with 64-byte bodies from 1, 8 and 32 client threads; the ratio is serve's rate over the "
        "echo server's. The row \"holding 1,000 idle connections\" runs the 32 clients against "
        "a serve that holds 1,000 connections that send nothing (from 50 other loopback "
        "addresses; `--max-connections 4096` and hour-long deadlines, so that none is due to go), "
        "and says how many of them it lost. The small plain exchange takes no lock in serve "
        "beyond the loop's own and the log queue: a client's count is one atomic word.\n")
    out.append("## System calls of one plain exchange\n")
    out.append(SYSCALLS)
    out.append(SERVE_SYSCALLS)
    out.append("## Machine\n")
    out.append("| | |\n|---|---|")
    out.append("| CPUs (`nproc`) | %s |" % run(["nproc"]))
    out.append("| CPU model | %s |" % cpu_model())
    out.append("| OpenSSL | %s |" % run(["openssl", "version"]))
    out.append("| kernel | %s |" % platform.release())
    out.append("| sealwire build | %s |" % args.build_type)
    out.append("")
    out.append("Reproduce with `%s` from the repository root.\n" % args.command)
    for family, cases in fams.items():
        out.append("## %s\n" % TITLES.get(family, family))
        out.append(table(family, cases))
        out.append("")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
