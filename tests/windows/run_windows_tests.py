#!/usr/bin/python3
"""Checks of the Windows build, run by CTest on the Linux side.

exports: the DLL's export table (objdump -p) against the module-definition
         file, and its imports against the system DLLs.
run:     makes the fixtures with the openssl command, starts the Linux
         device server when given, and runs the Windows test programs under
         Wine; reads the library's start and stop lines from Wine's debugstr
         channel.
"""
import argparse
import ast
import os
import re
import shutil
import subprocess
import sys
import tempfile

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
    if len(def_names) != 32 or len(set(def_names)) != 32:
        errors.append("the module-definition file must list 32 distinct names")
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


def wine_env(prefix, debug="-all"):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG=debug,
               WINEDLLOVERRIDES="mscoree,mshtml=")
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


def run_programs(args):
    prefix = os.path.abspath(args.prefix)
    env = wine_env(prefix)
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        os.makedirs(prefix, exist_ok=True)
        subprocess.run(["wineboot", "--init"], env=env, capture_output=True, timeout=300)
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
        ws = wineserver()
        if ws:
            subprocess.run([ws, "-k"], env=env, timeout=60)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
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
    args = ap.parse_args()
    if args.cmd == "exports":
        check_exports(args)
    else:
        run_programs(args)


if __name__ == "__main__":
    main()
