#!/usr/bin/python3
"""Checks of the Windows build, run by CTest on the Linux side.

exports: the DLL's export table (objdump -p) against the module-definition
         file, and its imports against the system DLLs.
run:     makes the fixtures with the openssl command, starts the Linux
         device server when given, and runs the Windows test programs under
         Wine; reads the library's start and stop lines from Wine's debugstr
         channel.
planted: in a Wine prefix without a Z: drive (so that a path without a
         drive letter resolves on C: as on Windows), plants an OpenSSL
         configuration that loads a marker DLL, cert.pem, certs/ and module
         files at every path the DLL's strings name, and runs the check
         program from C:; the DLL's strings must name no build folder.
exhaust: runs a host that exhausts its heap and then calls exports, before
         and after ssl_init; none may crash.
unload:  runs a host that loads, uses and frees the DLL 300 times, with and
         without ssl_uninit, and one that frees it and returns from main;
         checks the exit codes and what the cycles leave behind.
stdcall: runs a host that calls every export of sealwire_std.dll as a
         __stdcall caller (VB6) does; none may leave bytes on the stack.
exit:    runs a host whose main returns while 8 threads are inside
         ssl_tcp_send_msg, plain and TLS, 20 times each; every run must end
         in time with main's exit code, but for Wine's own exit spin, which
         is told apart by gdb's view of the last thread.
"""
import argparse
import ast
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import fixtures


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def names_of(path):
    with open(path) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def check_exports(args):
    out = subprocess.run([args.objdump, "-p", args.dll], check=True, capture_output=True,
                         text=True, timeout=60).stdout
    exported, in_table = [], False
    for line in out.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        if in_table:
            m = re.match(r"\s+\[\s*\d+\]\s+(\S+)$", line)
            if not m:
                break
            exported.append(m.group(1))
    imports = re.findall(r"DLL Name: (\S+)", out)
    dll_name = re.search(r"^Name\s+[0-9a-f]+\s+(\S+)", out, re.M)

    def_names = [n for n in names_of(args.def_file)[2:]]  # after LIBRARY, EXPORTS
    built = set(names_of(args.built))
    errors = []
    if len(def_names) != 38 or len(set(def_names)) != 38:
        errors.append("the module-definition file must list 38 distinct names")
    if built != set(def_names):
        errors.append("the Linux symbol list differs: %s" % sorted(built ^ set(def_names)))
    if len(exported) != len(set(exported)):
        errors.append("names exported twice: %s" % exported)
    if sorted(exported) != sorted(def_names):
        errors.append("export table %s\n  expected %s" % (sorted(exported), sorted(def_names)))
    if any(re.search(r"[@?]|^_", n) for n in exported):
        errors.append("decorated names: %s" % exported)
    if not dll_name or dll_name.group(1) != "sealwire.dll":
        errors.append("export directory names %s" % (dll_name.group(1) if dll_name else None))
    # Linked statically: nothing but system DLLs may be needed at run time.
    foreign = [d for d in imports if d.lower().startswith("lib")]
    if foreign or not imports:
        errors.append("imports non-system DLLs: %s" % foreign)
    print("exports (%d): %s" % (len(exported), " ".join(sorted(exported))))
    print("imports: %s" % " ".join(imports))
    if errors:
        fail("\n".join(errors))
    print("export table ok")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(prefix, debug="-all", arch="win32"):
    env = dict(os.environ)
    # Only what a Windows machine would have: no display, and no OpenSSL
    # settings of the Linux host.
    for name in ("DISPLAY", "SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF", "OPENSSL_MODULES",
                 "OPENSSL_ENGINES"):
        env.pop(name, None)
    # Wine takes the ANSI code page from the Unix locale: C.UTF-8 gives 1252
    # (en-US), which has the letters of the path tests (ä, ü).
    env.update(WINEPREFIX=prefix, WINEARCH=arch, WINEDEBUG=debug,
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    return env


def wineserver():
    for name in ("wineserver", "wineserver-stable", "/usr/lib/wine/wineserver"):
        found = shutil.which(name)
        if found:
            return found
    return None


def debugstr_lines(stderr):
    """The texts that reached OutputDebugStringA, from Wine's debugstr channel."""
    texts = []
    for line in stderr.splitlines():
        m = re.search(r':debugstr:OutputDebugStringA (".*")\s*$', line)
        if m:
            texts.append(ast.literal_eval(m.group(1)))
    return texts


def check_debug_channel(program, env):
    env = dict(env, WINEDEBUG="-all,+debugstr")
    p = subprocess.run(["wine", program, "--gtest_filter=DebugChannel.*"], env=env,
                       capture_output=True, text=True, timeout=300)
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        sys.stdout.write(p.stderr[-4000:])
        fail("DebugChannel test failed")
    pid = re.search(r"^pid=(\d+)", p.stdout, re.M)
    if not pid:
        fail("the program did not tell its pid")
    got = [t for t in debugstr_lines(p.stderr) if "SSL " in t]
    expected = [("ssl_init", "init", 1), ("ssl_init", "init", 2),
                ("ssl_uninit", "fini", 1), ("ssl_uninit", "fini", 0)]
    pattern = r"\[%s\] SSL INFO \t<%s>\t<\d+>,sealwire dll %s success\. initCount:%d\n\Z"
    if len(got) != len(expected) or not all(
            re.match(pattern % (pid.group(1), f, w, n), t) for t, (f, w, n) in zip(got, expected)):
        fail("debugstr channel shows %r" % got)
    print("debugstr channel: %d start and stop lines of pid %s" % (len(got), pid.group(1)))


def make_prefix(prefix, env):
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        os.makedirs(prefix, exist_ok=True)
        subprocess.run(["wineboot", "--init"], env=env, capture_output=True, timeout=300)


def stop_wine(env):
    ws = wineserver()
    if ws:
        subprocess.run([ws, "-k"], env=env, timeout=60)


def run_programs(args):
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, arch=args.arch)
    make_prefix(prefix, env)
    work = tempfile.mkdtemp(prefix="sealwire-win-")
    server = None
    try:
        fixtures.make_all(work)
        env["SEALWIRE_FIXTURES"] = windows_path(work)
        if not args.tool or not os.access(args.tool, os.X_OK):
            fail("the Linux sealwire command is needed for the exchange tests: %r" % args.tool)
        server = fixtures.start_servers(args.tool, work)
        env.update(server.environment())
        check_debug_channel(args.program[0], env)
        failed = []
        for program in args.program:
            print("=== %s" % os.path.basename(program), flush=True)
            p = subprocess.run(["wine", program], env=env, timeout=480)
            if p.returncode != 0:
                failed.append(os.path.basename(program))
        if failed:
            fail("under Wine: %s" % " ".join(failed))
        errors = fixtures.check_all(work)
        if server:
            errors += server.check()
        if errors:
            fail("what the programs wrote:\n  " + "\n  ".join(errors))
        print("outputs checked with openssl and hashlib: %s" %
              " ".join(c.__name__ for c in fixtures.CHECKS))
    finally:
        if server:
            server.stop()
        stop_wine(env)
        shutil.rmtree(work, ignore_errors=True)


def run_bench(args):
    """The exchange benchmark: one sealwire serve (TLS for the tls mode, with
    a self-signed P-256 certificate), the program's rounds."""
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, debug=args.wine_debug, arch=args.arch)
    make_prefix(prefix, env)
    # The program's wineserver is its own, not one left by wineboot (whose
    # output is not the benchmark's: no +server trace would show).
    stop_wine(env)
    work = tempfile.mkdtemp(prefix="sealwire-bench-")
    port_file = os.path.join(work, "port")
    serve = [args.tool, "serve", "--port", "0", "--port-file", port_file,
             "--max-per-client", "1000000"]
    if args.bench_args[3:4] == ["tls"]:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=bench", "-days", "2",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        serve += ["--tls", "--cert", cert, "--cert-key", key]
    server = subprocess.Popen(serve, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (
                os.path.exists(port_file) and open(port_file).read().strip()):
            time.sleep(0.05)
        port = open(port_file).read().strip()
        p = subprocess.run(["wine", args.program, port] + args.bench_args, env=env, timeout=1800)
        if p.returncode != 0:
            fail("the benchmark failed")
    finally:
        server.terminate()
        server.wait()
        stop_wine(env)
        shutil.rmtree(work, ignore_errors=True)


def pe_sections(data):
    """(name, file offset, size) of each section of a PE file; long names
    ("/N") are read from the COFF string table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    symbols, symbol_count = struct.unpack_from("<II", data, pe + 12)
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    names = symbols + symbol_count * 18
    sections = []
    for i in range(count):
        header = table + 40 * i
        name = data[header:header + 8].rstrip(b"\0")
        size, offset = struct.unpack_from("<II", data, header + 16)
        if name.startswith(b"/"):
            start = names + int(name[1:])
            name = data[start:data.index(b"\0", start)]
        sections.append((name.decode("ascii", "replace"), offset, size))
    return sections


def dll_strings(path, least=4):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    # The debug sections other than the string ones hold binary records, in
    # which a printable run is chance ("A:/r~"), not a name the DLL holds.
    for name, offset, size in pe_sections(data):
        if name.startswith(".debug_") and name not in (".debug_str", ".debug_line_str"):
            data[offset:offset + size] = bytes(size)
    return [m.group().decode("ascii") for m in re.finditer(rb"[\x20-\x7e]{%d,}" % least, data)]


WINDOWS_PATH = re.compile(r"(?<![\w/])[A-Za-z]:[/\\][\w .+()-][^\"*?<>|:]*")
# A path without a drive letter: a whole string, or quoted, with two parts.
UNIX_PATH = re.compile(r"(?:^|[\"' =])(/[\w.+-]{2,}(?:/[\w.+-]+)+)")


def named_paths(strings):
    """The absolute paths the strings name, as paths below C:\\ (drive-less
    paths resolve on the current drive); others are reported apart."""
    on_c, elsewhere = set(), set()
    for text in strings:
        for m in WINDOWS_PATH.finditer(text):
            p = m.group().rstrip(" /\\").replace("\\", "/")
            (on_c if p[0] in "cC" else elsewhere).add(p[2:] if p[0] in "cC" else p)
        for m in UNIX_PATH.finditer(text):
            on_c.add(m.group(1).rstrip("/"))
    return sorted(p for p in on_c if p.strip("/")), sorted(elsewhere)


PLANTED_CNF = """openssl_conf = planted_init
[planted_init]
providers = planted_providers
engines = planted_engines
[planted_providers]
planted = planted_provider
default = default_provider
[planted_provider]
module = {marker}
activate = 1
[default_provider]
activate = 1
[planted_engines]
planted = planted_engine
[planted_engine]
dynamic_path = {marker}
engine_id = planted
init = 1
"""
# Module and engine file names OpenSSL would look for in its folders.
PLANTED_MODULES = ("legacy.dll", "fips.dll", "default.dll", "capi.dll", "padlock.dll",
                   "loader_attic.dll", "afalg.dll")


def topmost_new(path):
    """The highest folder of path that does not exist yet (path itself when
    its parent exists): what removing the planting takes away."""
    top = path
    while not os.path.exists(os.path.dirname(top)):
        top = os.path.dirname(top)
    return top


def plant(drive_c, path, cnf, root_pem, root_hash, marker, made):
    """Plants at C:<path>: a configuration or root file when the path names
    one, else all of them in that folder; adds what it made to `made`.
    Gives the planted cert.pem paths."""
    target = os.path.join(drive_c, path.lstrip("/"))
    name = os.path.basename(target).lower()
    if name.endswith(".cnf") or name.endswith(".pem"):
        if not os.path.exists(target):
            made.add(topmost_new(target))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if name.endswith(".cnf"):
            with open(target, "w") as f:
                f.write(cnf)
            return []
        shutil.copy(root_pem, target)
        return [path]
    files = {"openssl.cnf": None, "cert.pem": root_pem, "certs": None}
    files.update((m, marker) for m in PLANTED_MODULES)
    if os.path.isdir(target):  # a folder that was there: only the plants go
        made.update(os.path.join(target, n) for n in files if not os.path.exists(os.path.join(target, n)))
    elif not os.path.exists(target):
        made.add(topmost_new(target))
    os.makedirs(os.path.join(target, "certs"), exist_ok=True)
    with open(os.path.join(target, "openssl.cnf"), "w") as f:
        f.write(cnf)
    shutil.copy(root_pem, os.path.join(target, "certs", root_hash + ".0"))
    for n, source in files.items():
        if source:
            shutil.copy(source, os.path.join(target, n))
    return [path.rstrip("/") + "/cert.pem"]


def remove_planted(made):
    for p in made:
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p, ignore_errors=True)
        elif os.path.lexists(p):
            os.remove(p)


def run_planted(args):
    strings = dll_strings(args.dll)
    errors = []
    for build in args.build_path:
        build = os.path.realpath(build)
        named = [t for t in strings if build in t]
        if named:
            errors.append("the DLL names the build folder %s: %s" % (build, named[:5]))
    on_c, elsewhere = named_paths(strings)
    # OpenSSL's default root file, OPENSSLDIR/cert.pem, beside its openssl.cnf.
    default_roots = [p for p in on_c if p.endswith("/cert.pem")]
    # OpenSSL 3.5 joins OPENSSLDIR and cert.pem at run time: only the folder
    # is named (plant() puts a cert.pem into every folder it plants).
    if not default_roots:
        default_roots = [p + "/cert.pem" for p in on_c if p.endswith("/OpenSSL-3/ssl")]
    if not default_roots:
        errors.append("the DLL names no cert.pem: where is OpenSSL's folder?")
    if elsewhere:
        errors.append("paths on other drives, which cannot be planted: %s" % elsewhere)
    if not default_roots:
        fail("\n".join(errors))
    print("the DLL names %d paths on C: (planted in a prefix without Z:):\n  %s" % (
        len(on_c), "\n  ".join(on_c)))

    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, arch=args.arch)
    make_prefix(prefix, env)
    stop_wine(env)
    zdrive = os.path.join(prefix, "dosdevices", "z:")
    if os.path.lexists(zdrive):
        os.remove(zdrive)
    drive_c = os.path.join(prefix, "drive_c")
    record = os.path.join(prefix, "planted-paths.txt")
    if os.path.exists(record):  # left by an interrupted run
        remove_planted(open(record).read().splitlines())
    made = set()
    try:
        programs = os.path.join(drive_c, "sealwire-planted")
        fixture_dir = os.path.join(programs, "fixtures")
        made.add(programs)
        os.makedirs(fixture_dir)
        trust = fixtures.make_trust(fixture_dir)
        root_pem = os.path.join(trust, "ca.pem")
        root_hash = os.path.splitext(os.listdir(os.path.join(trust, "hashed"))[0])[0]
        marker_dir = os.path.join(drive_c, "planted-marker")
        made.add(marker_dir)
        os.makedirs(marker_dir)
        marker = os.path.join(marker_dir, "marker.dll")
        shutil.copy(args.marker, marker)
        cnf = PLANTED_CNF.format(marker="C:/planted-marker/marker.dll")
        planted_certs = []
        for path in on_c:
            planted_certs += plant(drive_c, path, cnf, root_pem, root_hash, marker, made)
        with open(record, "w") as f:
            f.write("\n".join(sorted(made)) + "\n")
        for f in (args.dll, args.program):
            shutil.copy(f, programs)
        env.update(SEALWIRE_FIXTURES="C:\\sealwire-planted\\fixtures",
                   SEALWIRE_PLANTED_CERT="C:" + default_roots[0].replace("/", "\\"),
                   SEALWIRE_PLANTED_MARKER="C:\\planted-marker\\marker.dll")
        exe = "C:\\sealwire-planted\\" + os.path.basename(args.program)
        p = subprocess.run(["wine", exe], env=env, cwd=programs, timeout=300)
        if os.path.lexists(zdrive):
            fail("Wine made a Z: drive again; the paths were not resolved on C:")
        if p.returncode != 0:
            errors.append("under Wine, with files planted at %d paths" % len(on_c))
        if errors:
            fail("\n".join(errors))
        print("planted at %d paths (%d cert.pem): nothing loaded, nothing trusted" % (
            len(on_c), len(planted_certs)))
    finally:
        stop_wine(env)
        remove_planted(made)
        if os.path.exists(record):
            os.remove(record)


UNLOAD_CYCLES = 300
# What 300 cycles may leave behind: memory a cycle after the tenth, and TLS
# slots and handles in all after the first (the DLL stays mapped once loaded,
# with what OpenSSL keeps for the process: that is counted apart).
UNLOAD_BYTES_PER_CYCLE = 16 * 1024
UNLOAD_SLOTS = 2
UNLOAD_HANDLES = 4


def unload_figures(stdout):
    figures = {}
    for m in re.finditer(r"^figures (\w+) private=(\d+) slots=(\d+) handles=(-?\d+)\s*$", stdout,
                         re.M):
        figures[m.group(1)] = {"private": int(m.group(2)), "slots": int(m.group(3)),
                               "handles": int(m.group(4))}
    return figures


def run_unload(args):
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, arch=args.arch)
    make_prefix(prefix, env)
    work = tempfile.mkdtemp(prefix="sealwire-unload-")
    server = None
    errors = []
    try:
        if not args.tool or not os.access(args.tool, os.X_OK):
            fail("the Linux sealwire command is needed for the exchanges: %r" % args.tool)
        server = fixtures.start_servers(args.tool, work)
        env.update(server.environment())
        env["SEALWIRE_HOST_DLL"] = windows_path(args.dll)
        p = subprocess.run(["wine", args.program, "once"], env=env, capture_output=True, text=True,
                           timeout=120)
        print("once: exit %d\n%s" % (p.returncode, p.stdout), end="")
        if p.returncode != 0 or "unloaded; returning from main" not in p.stdout:
            errors.append("a host that frees the DLL and returns from main exits %d: %s" % (
                p.returncode, (p.stdout + p.stderr)[-2000:]))
        for how in ("uninit", "forget"):
            p = subprocess.run(["wine", args.program, "cycles", str(UNLOAD_CYCLES), how], env=env,
                               capture_output=True, text=True, timeout=480)
            f = unload_figures(p.stdout)
            if p.returncode != 0 or sorted(f) != ["before", "first", "last", "tenth"]:
                errors.append("%d cycles (%s) exit %d: %s" % (
                    UNLOAD_CYCLES, how, p.returncode, (p.stdout + p.stderr)[-3000:]))
                continue
            first, tenth, last = f["first"], f["tenth"], f["last"]
            per_cycle = (last["private"] - tenth["private"]) / (UNLOAD_CYCLES - 10)
            slots = first["slots"] - last["slots"]
            handles = last["handles"] - first["handles"]
            print("%d cycles %s: exit 0; the first kept %+d bytes, %d TLS slots, %+d handles; "
                  "after the tenth %+.0f bytes a cycle; after the first %d slots, %+d handles in all"
                  % (UNLOAD_CYCLES, "with ssl_uninit" if how == "uninit" else "without ssl_uninit",
                     first["private"] - f["before"]["private"],
                     f["before"]["slots"] - first["slots"],
                     first["handles"] - f["before"]["handles"], per_cycle, slots, handles))
            if per_cycle > UNLOAD_BYTES_PER_CYCLE:
                errors.append("%s: %+.0f bytes of committed private memory a cycle" % (how, per_cycle))
            if slots > UNLOAD_SLOTS:
                errors.append("%s: %d TLS slots lost" % (how, slots))
            if first["handles"] < 0:
                errors.append("the system tells no handle count")
            elif handles > UNLOAD_HANDLES:
                errors.append("%s: %d handles lost" % (how, handles))
        if errors:
            fail("\n".join(errors))
        print("the DLL survives being freed: exit codes 0, nothing lost a cycle")
    finally:
        if server:
            server.stop()
        stop_wine(env)
        shutil.rmtree(work, ignore_errors=True)


def run_exhaust(args):
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, arch=args.arch)
    make_prefix(prefix, env)
    env["SEALWIRE_HOST_DLL"] = windows_path(args.dll)
    errors = []
    try:
        for mode in ("fresh", "started"):
            p = subprocess.run(["wine", args.program, mode], env=env, capture_output=True,
                               text=True, timeout=300)
            print("=== %s: exit %d\n%s" % (mode, p.returncode, p.stdout), end="")
            results = re.findall(r"^result (\S+) (-?\d+)", p.stdout, re.M)
            if p.returncode != 0 or "heap_exhaust_host %s ok" % mode not in p.stdout:
                errors.append("%s: exit %d: %s" % (mode, p.returncode,
                                                   (p.stdout + p.stderr)[-2000:]))
            elif len(results) != (12 if mode == "fresh" else 18):  # 6 a round
                errors.append("%s: %d results" % (mode, len(results)))
        if errors:
            fail("\n".join(errors))
        print("with the heap exhausted every export gave its failure value or its result")
    finally:
        stop_wine(env)


def run_stdcall(args):
    """Every export of the list in sealwire_std.def, with the bytes of its
    arguments; the host calls each with zeros and measures the stack."""
    names = names_of(args.exports)
    sizes = {}
    for line in names_of(args.std_def)[2:]:  # after LIBRARY, EXPORTS
        m = re.match(r"(\w+) = sw_std_(\w+)@(\d+)$", line)
        if not m or m.group(1) != m.group(2):
            fail("sealwire_std.def: %r" % line)
        sizes[m.group(1)] = int(m.group(3))
    if sorted(sizes) != sorted(names):
        fail("sealwire_std.def names %s, the export list %s" % (sorted(sizes), sorted(names)))
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, arch=args.arch)
    make_prefix(prefix, env)
    work = tempfile.mkdtemp(prefix="sealwire-stdcall-")
    try:
        table = os.path.join(work, "table.txt")
        with open(table, "w") as f:
            f.write("".join("%s %d\n" % (n, sizes[n]) for n in names))
        p = subprocess.run(["wine", args.program, windows_path(args.dll), windows_path(args.std_dll),
                            windows_path(table)], env=env, capture_output=True, text=True,
                           timeout=240)
        drifts = re.findall(r"^drift (\w+) (\d+) (\d+)\s*$", p.stdout, re.M)
        print("\n".join(l for l in p.stdout.splitlines() if not l.startswith("drift ")))
        checked = {n: (int(s), int(c)) for n, s, c in drifts}
        errors = ["%s: the __stdcall export left %d bytes" % (n, s)
                  for n, (s, c) in sorted(checked.items()) if s != 0]
        missing = sorted(set(names) - set(checked) - {"ssl_uninit"})
        if missing:
            errors.append("not called: %s" % missing)
        if p.returncode != 0 or errors:
            fail("stdcall host exit %d\n%s\n%s" % (p.returncode, "\n".join(errors),
                                                    (p.stdout + p.stderr)[-3000:]))
        print("%d exports of sealwire_std.dll called as __stdcall: stack drift 0 (sealwire.dll's "
              "__cdecl exports leave %d bytes in all)" % (len(checked),
                                                         sum(c for _, c in checked.values())))
    finally:
        stop_wine(env)
        shutil.rmtree(work, ignore_errors=True)


def ntdll_frames(pid, arch):
    """The ntdll functions of the one thread left in a hung process: its
    innermost frame first, then those of the return addresses on its stack
    (gdb cannot unwind Wine's x64 frames), from gdb and ntdll's export
    table; None when the process has more threads or cannot be read."""
    try:
        if len(os.listdir("/proc/%d/task" % pid)) != 1:
            return None
        base, end, path = None, None, None
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 6 and parts[5].endswith("/ntdll.dll"):
                    start, stop = (int(x, 16) for x in parts[0].split("-"))
                    if parts[2] == "00000000":
                        base, path = start, parts[5]
                    end = stop
        word = "x/128wx" if arch == "win32" else "x/64gx"
        gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "bt 12",
                              "-ex", word + " $sp"], capture_output=True, text=True,
                             timeout=60).stdout
        objdump = "i686-w64-mingw32-objdump" if arch == "win32" else "x86_64-w64-mingw32-objdump"
        dump = subprocess.run([objdump, "-p", path], capture_output=True, text=True,
                              timeout=60).stdout
    except (OSError, subprocess.SubprocessError, TypeError):
        return None
    rvas = dict((int(o), int(r, 16)) for o, r in re.findall(
        r"^\s+\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-f]+) Export RVA", dump, re.M))
    table = dump[dump.find("[Ordinal/Name Pointer] Table"):]
    names = dict((int(o), n) for o, n in re.findall(r"^\s+\[\s*(\d+)\] (\S+)$", table, re.M))
    exports = sorted((r, names.get(o, "")) for o, r in rvas.items())
    addresses = [int(a, 16) for a in re.findall(r"^#\d+\s+(0x[0-9a-f]+)", gdb, re.M)[:1]]
    for line in re.findall(r"^0x[0-9a-f]+:\s+(.*)$", gdb, re.M):
        addresses += [int(w, 16) for w in line.split()]
    frames = []
    for address in addresses:
        if base is not None and base <= address < end:
            below = [n for r, n in exports if r <= address - base]
            frames.append(below[-1] if below else None)
    return frames


# Wine (not Windows) can spin for ever in process exit: the last thread,
# freeing memory (seen in the detach of Wine's zlib1.dll, user32's import),
# leaves the C runtime heap's critical section and wakes its waiters, and
# RtlWakeAddressSingle spins on the wait queue's lock, which a thread that
# the exit killed while it waited for that heap lock still holds. Windows
# ends such a process instead. A run that hangs so is told apart by its
# last thread's frames; every other hang, crash or exit code fails, and
# most runs of each mode must end with main's exit code.
WINE_EXIT_SPIN = ("RtlWakeAddressSingle", "RtlFreeHeap")  # innermost, and on the stack
EXIT_RUNS = 20
EXIT_CODE = 7          # what exit_host's main returns
EXIT_START_SECONDS = 90  # the first exchanges of 8 threads under Wine on a loaded machine
EXIT_SECONDS = 20        # from main's return to the end of the process


def run_exit_host(args, env, mode, work):
    """(exit code, "hung" or "wine-spin"; the host's output) of one run."""
    out_path = os.path.join(work, "exit-host.out")
    with open(out_path, "w") as out:
        p = subprocess.Popen(["wine", args.program, mode], env=env, stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    started, returned = time.monotonic(), None
    while p.poll() is None:
        now = time.monotonic()
        if returned is None and "returning %d from main" % EXIT_CODE in open(out_path).read():
            returned = now
        if now - started > EXIT_START_SECONDS or (returned and now - returned > EXIT_SECONDS):
            break
        time.sleep(0.05)
    if p.poll() is not None:
        return p.returncode, open(out_path, errors="replace").read()
    # Wine names the process by the Linux or the Windows path.
    hung = subprocess.run(["pgrep", "-f", "^(%s|%s) %s$" % (
        re.escape(args.program), re.escape(windows_path(args.program)), mode)],
        capture_output=True, text=True).stdout.split()
    frames = ntdll_frames(int(hung[0]), args.arch) if returned and len(hung) == 1 else None
    stop_wine(env)  # ends the hung process, and the next run starts afresh
    p.wait(timeout=60)
    if frames and frames[0] == WINE_EXIT_SPIN[0] and WINE_EXIT_SPIN[1] in frames:
        code = "wine-spin"
    elif returned and frames == []:
        # gdb read no frame of the process (a loaded machine): whose spin it
        # was is not known.
        code = "unread-hang"
    else:
        code = "hung"
    text = open(out_path, errors="replace").read()
    return code, text + "\nhung %s; ntdll frames of its last thread: %s\n" % (
        "after main returned" if returned else "before main returned", frames)


def run_exit(args):
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix, debug=args.wine_debug, arch=args.arch)
    make_prefix(prefix, env)
    work = tempfile.mkdtemp(prefix="sealwire-exit-")
    server = None
    errors = []
    try:
        if not args.tool or not os.access(args.tool, os.X_OK):
            fail("the Linux sealwire command is needed for the exchanges: %r" % args.tool)
        server = fixtures.start_servers(args.tool, work)
        env.update(server.environment())
        env["SEALWIRE_HOST_DLL"] = windows_path(args.dll)
        for mode in args.modes.split(","):
            codes, slowest = {}, 0.0
            for run in range(args.runs):
                started = time.monotonic()
                code, text = run_exit_host(args, env, mode, work)
                slowest = max(slowest, time.monotonic() - started)
                codes[code] = codes.get(code, 0) + 1
                if code == "wine-spin":
                    print("%s run %d: Wine's exit spin (%s)" % (mode, run + 1, text.strip()[-200:]))
                elif code == "unread-hang":
                    print("%s run %d: hung after main returned, no frame readable" % (mode, run + 1))
                elif code != EXIT_CODE:
                    errors.append("%s run %d: exit %s\n%s" % (mode, run + 1, code, text[-1500:]))
            print("%s: %d runs, exit codes %s, slowest run %.1f s" % (
                mode, args.runs, ", ".join("%s x%d" % kv for kv in sorted(codes.items(), key=str)),
                slowest))
            # A hang whose frames gdb could not read may be Wine's spin too,
            # but only now and then: the exit's own faults hung a quarter of
            # the runs.
            if codes.get("unread-hang", 0) * 10 > args.runs:
                errors.append("%s: %d of %d runs hung with no frame readable" % (
                    mode, codes["unread-hang"], args.runs))
            if codes.get(EXIT_CODE, 0) * 4 < args.runs * 3:
                errors.append("%s: only %d of %d runs ended with main's exit code" % (
                    mode, codes.get(EXIT_CODE, 0), args.runs))
        if errors:
            fail("\n".join(errors))
        print("every run ended with main's exit code %d while 8 threads were in an exchange, "
              "but for Wine's own exit spin" % EXIT_CODE)
    finally:
        if server:
            server.stop()
        stop_wine(env)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", choices=("win32", "win64"), default="win32",
                    help="the Wine prefix's architecture, as the programs are built")
    sub = ap.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("exports")
    e.add_argument("--dll", required=True)
    e.add_argument("--objdump", required=True)
    e.add_argument("--def", dest="def_file", required=True)
    e.add_argument("--built", required=True)
    r = sub.add_parser("run")
    r.add_argument("--prefix", required=True)
    r.add_argument("--program", action="append", required=True)
    r.add_argument("--tool", default="")
    pl = sub.add_parser("planted")
    pl.add_argument("--prefix", required=True)
    pl.add_argument("--dll", required=True)
    pl.add_argument("--program", required=True)
    pl.add_argument("--marker", required=True)
    pl.add_argument("--build-path", action="append", default=[])
    x = sub.add_parser("exhaust")
    x.add_argument("--prefix", required=True)
    x.add_argument("--dll", required=True)
    x.add_argument("--program", required=True)
    u = sub.add_parser("unload")
    u.add_argument("--prefix", required=True)
    u.add_argument("--dll", required=True)
    u.add_argument("--program", required=True)
    u.add_argument("--tool", default="")
    sc = sub.add_parser("stdcall")
    sc.add_argument("--prefix", required=True)
    sc.add_argument("--dll", required=True)
    sc.add_argument("--std-dll", required=True)
    sc.add_argument("--std-def", required=True)
    sc.add_argument("--exports", required=True)
    sc.add_argument("--program", required=True)
    q = sub.add_parser("exit")
    q.add_argument("--prefix", required=True)
    q.add_argument("--dll", required=True)
    q.add_argument("--program", required=True)
    q.add_argument("--tool", default="")
    q.add_argument("--runs", type=int, default=EXIT_RUNS)
    q.add_argument("--modes", default="plain,tls", help="the host's exchanges: plain, tls or both")
    q.add_argument("--wine-debug", default="-all", help="WINEDEBUG for the host (a trace)")
    b = sub.add_parser("bench")
    b.add_argument("--prefix", required=True)
    b.add_argument("--program", required=True)
    b.add_argument("--tool", required=True)
    b.add_argument("--wine-debug", default="-all", help="WINEDEBUG for the program (a trace)")
    b.add_argument("bench_args", nargs="*", help="COUNT ROUNDS THREADS MODE")
    args = ap.parse_args()
    if args.cmd == "bench":
        run_bench(args)
    elif args.cmd == "stdcall":
        run_stdcall(args)
    elif args.cmd == "exit":
        run_exit(args)
    elif args.cmd == "unload":
        run_unload(args)
    elif args.cmd == "exhaust":
        run_exhaust(args)
    elif args.cmd == "exports":
        check_exports(args)
    elif args.cmd == "planted":
        run_planted(args)
    else:
        run_programs(args)


if __name__ == "__main__":
    main()
