#!/usr/bin/python3
"""Writes sealwire-<version>-<win32|win64>.zip from the Windows build.

The DLL is stripped and linked to its separate debug-info file (GNU
debuglink); its imports are read with objdump -p, must all be system DLLs,
and are named in README-windows.txt. The zip holds one folder,
sealwire-<version>-<arch>/, with bin/, lib/, include/, debug/, dotnet/ (the C#
declarations and client of bindings/dotnet), the README and the licence
texts. Entries get a fixed date, so that equal inputs give an
equal zip.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

# DLLs that every Windows since 7 carries in System32.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll",
               "msvcrt.dll", "ntdll.dll", "ole32.dll", "secur32.dll", "shell32.dll",
               "user32.dll", "ws2_32.dll"}
ENTRY_DATE = (2000, 1, 1, 0, 0, 0)
# What README-windows.txt says of each form: its title, the mingw compiler,
# the MSVC machine and the other form.
STDCALL_FILES = """  bin\\sealwire_std.dll       the same exports as __stdcall forwarders to
                             sealwire.dll, for VB6, 32-bit VBA and C# (x86)
  include\\sealwire.bas       VB6/VBA Declare statements for sealwire_std.dll
"""
STDCALL = """VB6, 32-bit VBA and other __stdcall hosts
-----------------------------------------
Declare in VB6 and 32-bit Office VBA calls __stdcall functions, and so does
C#'s DllImport on x86 by default (CallingConvention.Winapi). Such a host
calling sealwire.dll directly loses the arguments' bytes of stack with
every call. Call bin\\sealwire_std.dll instead: it has every export under
the same name as a __stdcall function (decorated nowhere: ssl_init, not
_ssl_init@0) that calls sealwire.dll, so ship both side by side. Import
include\\sealwire.bas into the VB project for the Declare statements and
the ssl_msg Type. Strings go as ByVal String (VB hands over ANSI, see File
paths above); byte buffers as the first element of a Byte array (ByRef As
Any); a buffer the library hands out arrives as an address in a Long: copy
it with RtlMoveMemory and release it with ssl_free_buffer. use_ssl of
ssl_tcp_send_msg is a Byte, 0 or 1. A callback given to sealwire_std.dll is
called as __stdcall (AddressOf a Public function of a module).

"""
ARCHES = {
    "win32": {"@TITLE@": "32-bit Windows (x86)", "@MINGW@": "i686-w64-mingw32",
              "@MACHINE@": "x86", "@OTHER@": "sealwire-@VERSION@-win64.zip: 64-bit processes",
              "@STDCALL_FILES@\n": STDCALL_FILES, "@STDCALL@\n": STDCALL},
    "win64": {"@TITLE@": "64-bit Windows (x64)", "@MINGW@": "x86_64-w64-mingw32",
              "@MACHINE@": "x64", "@OTHER@": "sealwire-@VERSION@-win32.zip: 32-bit processes",
              "@STDCALL_FILES@\n": "", "@STDCALL@\n": ""},
}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=300).stdout


def imports_of(objdump, dll):
    return re.findall(r"DLL Name: (\S+)", run(objdump, "-p", dll))


def section_names(objdump, path):
    return re.findall(r"^\s*\d+\s+(\S+)\s", run(objdump, "-h", path), re.M)


def dotnet_files(folder):
    """The files of bindings/dotnet by their relative names, '/' between."""
    names = []
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        names += sorted(os.path.relpath(os.path.join(top, f), folder).replace(os.sep, "/")
                        for f in files)
    return names


def main():
    ap = argparse.ArgumentParser()
    for name in ("dll", "map", "msvc-lib", "mingw-lib", "header", "readme", "license",
                 "openssl-license", "openssl", "objcopy", "objdump", "version", "out",
                 "dotnet", "man", "groff"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--def", dest="def_file", required=True)
    ap.add_argument("--arch", choices=sorted(ARCHES), required=True)
    ap.add_argument("--std-dll", help="sealwire_std.dll, the __stdcall forwarders (win32)")
    ap.add_argument("--bas", help="sealwire.bas, their Declare statements (win32)")
    ap.add_argument("--path-map", action="append", default=[], metavar="FROM=TO",
                    help="a build folder and what the linker map names it by instead")
    a = ap.parse_args()

    top = "sealwire-%s-%s" % (a.version, a.arch)
    stage = tempfile.mkdtemp(prefix="sealwire-package-")
    try:
        root = os.path.join(stage, top)
        for sub in ("bin", "lib", "include", "debug", "doc"):
            os.makedirs(os.path.join(root, sub))
        dll = os.path.join(root, "bin", "sealwire.dll")
        debug = os.path.join(root, "debug", "sealwire.dll.debug")
        run(a.objcopy, "--only-keep-debug", a.dll, debug)
        run(a.objcopy, "--strip-all", "--add-gnu-debuglink=" + debug, a.dll, dll)

        errors = []
        if any(s.startswith(".debug") for s in section_names(a.objdump, dll)):
            errors.append("the stripped DLL still has debug sections")
        if ".debug_info" not in section_names(a.objdump, debug):
            errors.append("the debug-info file has no .debug_info")
        imports = imports_of(a.objdump, dll)
        foreign = [d for d in imports if d.lower() not in SYSTEM_DLLS]
        if foreign or not imports:
            errors.append("imports DLLs that are not part of Windows: %s" % foreign)
        if errors:
            sys.exit("make_zip: " + "; ".join(errors))

        if a.std_dll:
            std_dll = os.path.join(root, "bin", "sealwire_std.dll")
            run(a.objcopy, "--strip-all", a.std_dll, std_dll)
            std_imports = [d.lower() for d in imports_of(a.objdump, std_dll)]
            if "sealwire.dll" not in std_imports or any(
                    d not in SYSTEM_DLLS | {"sealwire.dll"} for d in std_imports):
                sys.exit("make_zip: sealwire_std.dll imports %s" % std_imports)
            shutil.copyfile(a.bas, os.path.join(root, "include", "sealwire.bas"))
        # sealwire(3) for a reader without man: plain text (no escape
        # sequences or overstrikes, Windows line ends) and HTML, without the
        # date groff stamps into it, so that equal inputs give an equal zip.
        # No hyphenation: a word split at a line end would not be found.
        text = run(a.groff, "-man", "-Tutf8", "-P-cbou", "-rHY=0", a.man)
        html = re.sub(r"<!-- CreationDate: [^>]*-->\n", "",
                      run(a.groff, "-man", "-Thtml", "-rHY=0", a.man))
        if "ssl_tcp_send_msg" not in text or "ssl_tcp_send_msg" not in html:
            sys.exit("make_zip: groff made no sealwire(3) from %s" % a.man)
        with open(os.path.join(root, "doc", "sealwire.3.txt"), "w", encoding="utf-8",
                  newline="\r\n") as f:
            f.write(text)
        with open(os.path.join(root, "doc", "sealwire.3.html"), "w", encoding="utf-8") as f:
            f.write(html)
        copies = ((a.msvc_lib, "lib/sealwire.lib"), (a.mingw_lib, "lib/libsealwire.dll.a"),
                  (a.def_file, "lib/sealwire.def"),
                  (a.header, "include/sealwire.h"),
                  (a.license, "LICENSE.txt"))
        for source, target in copies:
            shutil.copyfile(source, os.path.join(root, target))
        # OpenSSL's licence text, after a line naming the OpenSSL it covers.
        with open(a.openssl_license) as f:
            openssl_license = f.read()
        with open(os.path.join(root, "LICENSE-OpenSSL.txt"), "w", newline="\r\n") as f:
            f.write("%s, linked into sealwire.dll, is under this licence:\n\n%s"
                    % (a.openssl, openssl_license))
        for name in dotnet_files(a.dotnet):
            target = os.path.join(root, "dotnet", name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(a.dotnet, name), target)
        # The linker map names every object by its path: the build machine's
        # folders become relative names, as in the DLL (longest first).
        with open(a.map, encoding="utf-8", errors="surrogateescape") as f:
            linker_map = f.read()
        for old, new in sorted((m.split("=", 1) for m in a.path_map), key=lambda m: -len(m[0])):
            linker_map = linker_map.replace(old, new)
        with open(os.path.join(root, "debug", "sealwire.map"), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(linker_map)
        with open(a.readme) as f:
            readme = f.read()
        for name, value in ARCHES[a.arch].items():
            readme = readme.replace(name, value)
        image_base = re.search(r"^ImageBase\s+([0-9a-f]+)", run(a.objdump, "-p", dll), re.M)
        readme = readme.replace("@VERSION@", a.version).replace("@IMPORTS@", ", ".join(imports))
        readme = readme.replace("@OPENSSL@", a.openssl)
        readme = readme.replace("@IMAGEBASE@", "0x%x" % int(image_base.group(1), 16))
        title, rule, rest = readme.split("\n", 2)
        readme = "\n".join((title, "=" * len(title), rest))
        # Windows line ends, so that Notepad shows it too.
        with open(os.path.join(root, "README-windows.txt"), "w", newline="\r\n") as f:
            f.write(readme)

        os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
        partial = a.out + ".part"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
            for folder, dirs, files in os.walk(root):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    info = zipfile.ZipInfo(os.path.relpath(path, stage).replace(os.sep, "/"),
                                           ENTRY_DATE)
                    info.compress_type = zipfile.ZIP_DEFLATED
                    info.external_attr = 0o644 << 16
                    with open(path, "rb") as f:
                        z.writestr(info, f.read())
        os.replace(partial, a.out)
        print("wrote %s (imports: %s)" % (a.out, " ".join(imports)))
    finally:
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == "__main__":
    main()
