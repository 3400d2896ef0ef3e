#!/usr/bin/python3
"""The release zip as a Windows user gets it, checked on the Linux side.

Unpacks dist/sealwire-<version>-<win32|win64>.zip into the C: drive of a
fresh Wine folder of that architecture and checks what it holds (the file
list, the stripped DLL and its debug-info file, the imports named in
README-windows.txt). Checks with clang-cl in the MSVC ABI that the header's
ssl_msg has the layout the DLL was built with and that every _fn type is
its export's type. Then builds two hosts from the zip's header and import
library as an MSVC user would: clang-cl for the MSVC ABI (/TC /W4 /WX),
lld-link (/SAFESEH on x86):

  link_host.exe  linked against lib/sealwire.lib
  load_host.exe  links nothing of sealwire: LoadLibraryA and GetProcAddress

and runs both from the unpacked bin folder under Wine, against the Linux
device server (`sealwire serve`) that the other Windows tests use.

No Windows SDK and no MSVC C runtime exist here, so the hosts are
freestanding (own entry point, /NODEFAULTLIB, /GS- for want of the runtime's
stack cookie) and reach the system through an import library of the few
kernel32 functions they call, made with llvm-dlltool from kernel32.def.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

import fixtures
import run_windows_tests as wintests

EXPECTED_FILES = ("LICENSE-OpenSSL.txt", "LICENSE.txt", "README-windows.txt",
                  "bin/sealwire.dll", "debug/sealwire.dll.debug", "debug/sealwire.map",
                  "doc/sealwire.3.html", "doc/sealwire.3.txt",
                  "include/sealwire.h", "lib/libsealwire.dll.a", "lib/sealwire.def",
                  "lib/sealwire.lib")
STDCALL_FILES = ("bin/sealwire_std.dll", "include/sealwire.bas")  # win32 only
HOST_CMDS = {"link_host": 0x5EA1, "load_host": 0x5EA2}  # as the hosts send them
# What each architecture builds with; the layout of ssl_msg (size, and the
# offsets of cmd, buf, buf_len, extra) that the DLL was built with, as
# function_types_test.cpp checks it on the mingw side.
ARCHES = {
    "win32": {"target": "i686-pc-windows-msvc", "machine": "x86", "dlltool": "i386",
              "link": ["/safeseh"], "ssl_msg": (16, 0, 4, 8, 12)},
    "win64": {"target": "x86_64-pc-windows-msvc", "machine": "x64", "dlltool": "i386:x86-64",
              "link": [], "ssl_msg": (24, 0, 8, 16, 20)},
}


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    if p.returncode != 0:
        fail("%s\n%s%s" % (" ".join(cmd), p.stdout, p.stderr))
    return p.stdout


def dotnet_files(folder):
    """bindings/dotnet's files by their relative names: the zip's dotnet/."""
    return sorted(os.path.relpath(os.path.join(top, f), folder).replace(os.sep, "/")
                  for top, _, files in os.walk(folder) for f in files)


def unpack(zip_path, drive_c, version, arch, dotnet):
    top = "sealwire-%s-%s" % (version, arch)
    with zipfile.ZipFile(zip_path) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))  # files only
        expected = sorted("%s/%s" % (top, f) for f in
                          EXPECTED_FILES + tuple("dotnet/" + n for n in dotnet_files(dotnet)) +
                          (STDCALL_FILES if arch == "win32" else ()))
        if names != expected:
            fail("the zip holds %s\n  expected %s" % (names, expected))
        z.extractall(drive_c)
    return os.path.join(drive_c, top)


def check_contents(root, args):
    errors = []
    same = (("include/sealwire.h", args.header), ("lib/sealwire.def", args.def_file),
            ("LICENSE.txt", args.license)) + tuple(
                ("dotnet/" + n, os.path.join(args.dotnet, n)) for n in dotnet_files(args.dotnet))
    for name, source in same:
        with open(os.path.join(root, name), "rb") as a, open(source, "rb") as b:
            if a.read() != b.read():
                errors.append("%s differs from %s" % (name, source))
    openssl = "OpenSSL %s " % args.openssl_version
    with open(os.path.join(root, "LICENSE-OpenSSL.txt")) as f:
        text = f.read(300)
        if "Apache License" not in text:
            errors.append("LICENSE-OpenSSL.txt is not OpenSSL's Apache licence")
        if not text.startswith(openssl):
            errors.append("LICENSE-OpenSSL.txt does not name %r first" % openssl)
    with open(os.path.join(root, "README-windows.txt")) as f:
        if "is linked into the DLL: " + openssl not in " ".join(f.read().split()) + " ":
            errors.append("README-windows.txt does not name %r" % openssl)

    dll = os.path.join(root, "bin", "sealwire.dll")
    debug = os.path.join(root, "debug", "sealwire.dll.debug")
    sections = re.findall(r"^\s*\d+\s+(\S+)\s", run([args.objdump, "-h", dll]), re.M)
    if any(s.startswith(".debug") for s in sections) or ".rsrc" not in sections:
        errors.append("bin/sealwire.dll: sections %s (stripped, with resources?)" % sections)
    if ".debug_info" not in run([args.objdump, "-h", debug]):
        errors.append("debug/sealwire.dll.debug has no .debug_info")
    # The debug link names the debug file and carries its CRC-32.
    dump = run([args.objdump, "-s", "-j", ".gnu_debuglink", dll])
    # Lines of "address word word ...  text": the words before the two blanks.
    raw = bytes.fromhex("".join("".join(line[1:].split("  ")[0].split()[1:])
                                for line in dump.splitlines() if re.match(r"^ [0-9a-f]+ ", line)))
    name = raw.split(b"\0", 1)[0]
    with open(debug, "rb") as f:
        crc = zlib.crc32(f.read())
    if name != b"sealwire.dll.debug" or int.from_bytes(raw[-4:], "little") != crc:
        errors.append("the DLL's debug link (%r) does not name the debug file" % name)

    # The linker map names objects by relative paths only.
    with open(os.path.join(root, "debug", "sealwire.map"), errors="replace") as f:
        linker_map = f.read()
    for build in args.build_path:
        for form in {build.rstrip("/"), os.path.realpath(build)}:
            if form in linker_map:
                errors.append("debug/sealwire.map names %s %d times" % (
                    form, linker_map.count(form)))
    if "openssl/lib/libcrypto.a" not in linker_map or "(lifecycle.cpp.obj)" not in linker_map:
        errors.append("debug/sealwire.map names no objects of OpenSSL and sealwire")

    imports = re.findall(r"DLL Name: (\S+)", run([args.objdump, "-p", dll]))
    with open(os.path.join(root, "README-windows.txt")) as f:
        readme = f.read()
    if "imports only %s," % ", ".join(imports) not in " ".join(readme.split()):
        errors.append("README-windows.txt does not name the imports %s" % imports)
    for needed in ("__cdecl", "LoadLibrary", "ROOT store", "SSL_CERT_FILE", "SSL_CERT_DIR",
                   "OutputDebugStringA", "SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_CA_FILE",
                   "SEALWIRE_TLS_PIN", "SetEnvironmentVariableW", "FreeLibrary", "DllImport",
                   "0x%x" % image_base(args.objdump, dll)):
        if needed not in readme:
            errors.append("README-windows.txt says nothing of %s" % needed)
    if "does not check the server's certificate" in " ".join(readme.split()):
        errors.append("README-windows.txt says the exchange checks no certificate")
    # What it says of the Load Config directory is what the DLL has.
    load_config = re.search(r"^Entry a ([0-9a-f]+) ([0-9a-f]+) Load Configuration Directory",
                            run([args.objdump, "-p", dll]), re.M)
    has_load_config = load_config is not None and int(load_config.group(1), 16) != 0
    if has_load_config == ("has no Load Config directory" in " ".join(readme.split())):
        errors.append("README-windows.txt misstates the Load Config directory (the DLL %s one)"
                      % ("has" if has_load_config else "has no"))
    # The reference, made from sealwire(3): every export named, plain text
    # with Windows line ends (no escape sequences or overstrikes) and HTML.
    with open(os.path.join(root, "doc", "sealwire.3.txt"), "rb") as f:
        text = f.read()
    with open(os.path.join(root, "doc", "sealwire.3.html"), encoding="utf-8") as f:
        html = f.read()
    plain = text.decode("utf-8", "replace")
    unnamed = [n for n in wintests.names_of(args.exports) if n not in plain or n not in html]
    if unnamed or b"\x1b" in text or b"\x08" in text or text.count(b"\n") != text.count(b"\r\n"):
        errors.append("doc/sealwire.3.txt or .html: names missing %s, or escapes, overstrikes, "
                      "Unix line ends" % unnamed)
    if "<html" not in html.lower() or "CreationDate" in html:
        errors.append("doc/sealwire.3.html is not dateless HTML")
    if args.arch == "win32":
        # One Declare of sealwire_std.dll per export, and that DLL exports them all.
        with open(os.path.join(root, "include", "sealwire.bas"), newline="") as f:
            bas = f.read()
        declared = re.findall(r'^Public Declare (?:Sub|Function) (\w+) Lib "sealwire_std\.dll" \(',
                              bas, re.M)
        names = wintests.names_of(args.exports)
        if sorted(declared) != sorted(names) or "\n" in bas.replace("\r\n", ""):
            errors.append("include/sealwire.bas declares %s (CRLF lines?), the exports are %s"
                          % (sorted(declared), sorted(names)))
        std = run([args.objdump, "-p", os.path.join(root, "bin", "sealwire_std.dll")])
        table = std[std.find("[Ordinal/Name Pointer] Table"):]
        std_exports = re.findall(r"^\s+\[\s*\d+\]\s+(\S+)$", table, re.M)
        if sorted(std_exports) != sorted(names):
            errors.append("bin/sealwire_std.dll exports %s" % sorted(std_exports))
        if "sealwire_std.dll" not in readme:
            errors.append("README-windows.txt says nothing of sealwire_std.dll")
    if errors:
        fail("\n".join(errors))
    print("zip contents ok; sealwire.dll imports %s" % " ".join(imports))


def kernel32_lib(src, arch, work):
    """The hosts' import library of kernel32; x64 names carry no @<bytes>."""
    with open(os.path.join(src, "kernel32.def")) as f:
        text = f.read()
    if arch["machine"] == "x64":
        text = re.sub(r"@\d+$", "", text, flags=re.M)
    definition = os.path.join(work, "kernel32.def")
    with open(definition, "w") as f:
        f.write(text)
    lib = os.path.join(work, "kernel32.lib")
    return definition, lib


def check_types(root, args, arch, work):
    """clang-cl in the MSVC ABI, the zip's header only: each export taken as
    its _fn type (a different convention or argument is an error under /WX),
    and ssl_msg's size and offsets."""
    names = wintests.names_of(args.exports)
    size, *offsets = arch["ssl_msg"]
    lines = ["#include <stddef.h>", '#include "sealwire.h"',
             "_Static_assert(sizeof(ssl_msg) == %d, \"sizeof(ssl_msg)\");" % size]
    for field, at in zip(("cmd", "buf", "buf_len", "extra"), offsets):
        lines.append("_Static_assert(offsetof(ssl_msg, %s) == %d, \"offset of %s\");" % (
            field, at, field))
    lines.append("int types_agree(void);")
    lines.append("int types_agree(void) {")
    lines += ["    %s_fn f_%s = &%s;" % (n, n, n) for n in names]
    lines.append("    return " + " && ".join("f_%s != 0" % n for n in names) + ";")
    lines.append("}")
    source = os.path.join(work, "types_check.c")
    with open(source, "w") as f:
        f.write("\n".join(lines) + "\n")
    run([args.clang_cl, "--target=" + arch["target"], "/nologo", "/TC", "/W4", "/WX", "/Zs",
         "/I" + os.path.join(root, "include"), "--", source])
    print("MSVC ABI (%s): sizeof(ssl_msg) %d, offsets %s; %d _fn types are their exports' types"
          % (arch["machine"], size, offsets, len(names)))


def build_hosts(root, args, arch, work):
    """The two hosts, from the zip's include/ and lib/ only, into bin/."""
    src = os.path.abspath(args.hosts)
    definition, kernel32 = kernel32_lib(src, arch, work)
    run([args.dlltool, "-m", arch["dlltool"], "-k", "-d", definition, "-l", kernel32])
    compile_flags = [args.clang_cl, "--target=" + arch["target"], "/nologo", "/TC", "/W4",
                     "/WX", "/O2", "/GS-", "/Zl", "/c", "/I" + os.path.join(root, "include"),
                     "/I" + src]
    objects = {}
    for name in ("host_runtime", "link_host", "load_host"):
        obj = os.path.join(work, name + ".obj")
        run(compile_flags + ["/Fo" + obj, "--", os.path.join(src, name + ".c")])
        objects[name] = obj
    exes = {}
    for host, libs in (("link_host", [os.path.join(root, "lib", "sealwire.lib")]),
                       ("load_host", [])):
        exe = os.path.join(root, "bin", host + ".exe")
        run([args.lld_link, "/nologo"] + arch["link"] +
            ["/nodefaultlib", "/entry:host_main", "/subsystem:console",
             "/machine:" + arch["machine"], "/out:" + exe, objects[host],
             objects["host_runtime"], kernel32] + libs)
        exes[host] = exe
    # What the loader binds: sealwire.dll for the one host only.
    for host, wanted in (("link_host", ["kernel32.dll", "sealwire.dll"]),
                         ("load_host", ["kernel32.dll"])):
        got = sorted(d.lower() for d in
                     re.findall(r"DLL Name: (\S+)", run([args.objdump, "-p", exes[host]])))
        if got != wanted:
            fail("%s imports %s, expected %s" % (host, got, wanted))
    return exes


def fields(text):
    out = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        out.setdefault(name, []).append(value)
    return out


def check_host(host, stdout, root, args):
    got = fields(stdout)
    errors = []
    module = "C:\\%s\\bin\\sealwire.dll" % os.path.basename(root)
    if [m.lower() for m in got.get("module", [])] != [module.lower()]:
        errors.append("loaded %s, expected the unpacked %s" % (got.get("module"), module))
    if got.get(host) != ["ok"]:
        errors.append("did not finish: %s" % got.get("FAILED"))
    if got.get("exchange_result") != ["0"] or got.get("exchange_cmd") != [str(HOST_CMDS[host])]:
        errors.append("exchange: %s" % got.get("exchange_result"))
    if host == "link_host":
        if got.get("md5") != ["f96b697d7cb7938d525a2f31aaf161d0"]:
            errors.append("MD5 of 'message digest': %s" % got.get("md5"))
    else:
        if got.get("md5") != ["900150983cd24fb0d6963f7d28e17f72"]:
            errors.append("MD5 of 'abc': %s" % got.get("md5"))
        if got.get("detail_text") != ["SEALWIRE_TLS_VERIFY='hots' is not one of none, chain, host"]:
            errors.append("detail text of a refused option: %s" % got.get("detail_text"))
        if sorted(got.get("resolved", [])) != sorted(wintests.names_of(args.exports)):
            errors.append("resolved %s" % got.get("resolved"))
        errors += check_crash_recipe(got, root, args)
        with open(args.license) as f:
            copyright_line = re.search(r"^Copyright .*$", f.read(), re.M).group(0)
        version = {"FileVersion": args.version, "ProductVersion": args.version,
                   "ProductName": "sealwire", "OriginalFilename": "sealwire.dll",
                   "CompanyName": "sealwire", "LegalCopyright": copyright_line}
        for name, value in version.items():
            if got.get(name) != [value]:
                errors.append("version resource %s: %s, expected %s" % (name, got.get(name), value))
        comments = got.get("Comments", [""])[0]
        if not comments.startswith("OpenSSL %s " % args.openssl_version):
            errors.append("version resource Comments: %r names no OpenSSL %s"
                          % (comments, args.openssl_version))
    return errors


def image_base(objdump, dll):
    return int(re.search(r"^ImageBase\s+([0-9a-f]+)", run([objdump, "-p", dll]), re.M).group(1), 16)


def check_crash_recipe(got, root, args):
    """README-windows's recipe on an address as a crash report gives it, of
    a DLL moved off its preferred base: the address less the base the DLL
    was loaded at, plus the preferred base, named by addr2line from the
    debug file."""
    try:
        base = int(got["module_base"][0], 16)
        address = int(got["address_ssl_md5_digest"][0], 16)
    except (KeyError, ValueError):
        return ["load_host told no module base and address"]
    dll = os.path.join(root, "bin", "sealwire.dll")
    preferred = image_base(args.objdump, dll)
    if base == preferred:
        return ["the DLL was loaded at its preferred base 0x%x, which the host had taken" % base]
    rebased = address - base + preferred
    addr2line = re.sub(r"objdump$", "addr2line", args.objdump)
    named = run([addr2line, "-f", "-e", os.path.join(root, "debug", "sealwire.dll.debug"),
                 hex(rebased)])
    print("crash recipe: 0x%x at base 0x%x is 0x%x: %s" % (address, base, rebased,
                                                           " ".join(named.split())))
    if not named.startswith("ssl_md5_digest\n") or "md5.cpp:" not in named:
        return ["addr2line names %r for ssl_md5_digest's address" % named]
    return []


def main():
    ap = argparse.ArgumentParser()
    for name in ("zip", "prefix", "hosts", "clang-cl", "lld-link", "dlltool", "objdump",
                 "exports", "header", "license", "version", "openssl-version",
                 "dotnet"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--def", dest="def_file", required=True)
    ap.add_argument("--arch", choices=sorted(ARCHES), default="win32")
    ap.add_argument("--tool", default="")
    ap.add_argument("--build-path", action="append", default=[],
                    help="a folder of the build machine, which nothing in the zip may name")
    args = ap.parse_args()
    arch = ARCHES[args.arch]
    for tool in (args.clang_cl, args.lld_link, args.dlltool):
        if not os.access(tool, os.X_OK):
            fail("needed to build the MSVC-style hosts: %r (scripts/build-windows --test "
                 "installs clang-tools-14, lld-14 and llvm-14)" % tool)
    if not args.tool or not os.access(args.tool, os.X_OK):
        fail("the Linux sealwire command is needed for the exchanges: %r" % args.tool)

    # A fresh Wine folder each run, as on a machine that never saw sealwire.
    prefix = os.path.abspath(args.prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    env = wintests.wine_env(prefix, arch=args.arch)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):  # only what Windows would see
        env.pop(name, None)
    subprocess.run(["wineboot", "--init"], env=env, capture_output=True, timeout=300)
    drive_c = os.path.join(prefix, "drive_c")
    if not os.path.isdir(drive_c):
        fail("wineboot made no %s" % drive_c)

    work = tempfile.mkdtemp(prefix="sealwire-package-")
    server = None
    try:
        root = unpack(args.zip, drive_c, args.version, args.arch, args.dotnet)
        check_contents(root, args)
        check_types(root, args, arch, work)
        exes = build_hosts(root, args, arch, work)
        print("built with clang-cl and lld-link %s: %s" % (
            " ".join(["/machine:" + arch["machine"]] + arch["link"]), " ".join(sorted(exes))))
        os.makedirs(os.path.join(work, "out"))
        server = fixtures.start_servers(args.tool, work)
        env.update(server.environment())
        # load_host takes the DLL's preferred base before it loads the DLL.
        env["SEALWIRE_DLL_IMAGE_BASE"] = hex(image_base(args.objdump,
                                                        os.path.join(root, "bin", "sealwire.dll")))
        errors = []
        for host in sorted(exes):
            p = subprocess.run(["wine", exes[host]], cwd=os.path.dirname(exes[host]), env=env,
                               capture_output=True, text=True, timeout=240)
            print("=== %s (exit %d)\n%s" % (host, p.returncode, p.stdout), end="", flush=True)
            if p.returncode != 0:
                errors.append("%s exited %d: %s" % (host, p.returncode, p.stderr[-2000:]))
            errors += ["%s: %s" % (host, e) for e in check_host(host, p.stdout, root, args)]
        log = server.log_text("plain")
        for host, cmd in sorted(HOST_CMDS.items()):
            if not re.search(r"^exchange \d+ .*tls=no cmd=%d aes=no .*result=ok" % cmd, log, re.M):
                errors.append("sealwire serve shows no exchange of %s:\n%s" % (host, log))
        if errors:
            fail("\n".join(errors))
        print("both hosts ran from the unpacked zip")
    finally:
        if server:
            server.stop()
        ws = wintests.wineserver()
        if ws:
            subprocess.run([ws, "-k"], env=env, timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
