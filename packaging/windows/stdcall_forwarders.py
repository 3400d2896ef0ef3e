#!/usr/bin/python3
"""Writes the __stdcall face of the 32-bit DLL from the export list and the
header: sealwire_std.c (one forwarder per export, calling sealwire.dll),
sealwire_std.def (the undecorated names, each bound to its forwarder's
decorated name, whose @N is the bytes of its arguments) and sealwire.bas
(Declare statements for VB6 and 32-bit VBA).

Every export of src/exports.txt must have its `<name>_fn` type in
sealwire.h, and every argument a type whose size on x86 is known: else
this fails, and with it the build, rather than ship a forwarder that pops
the wrong number of bytes.

A callback argument (a function-pointer typedef of the header) followed by
its `void *user` is forwarded through a trampoline: the library calls
callbacks __cdecl, a VB or stdcall host's function pops its own arguments.
"""
import argparse
import os
import re
import sys

SCALARS = {"int": 4, "unsigned": 4, "unsigned int": 4, "long": 4, "unsigned long": 4,
           "int32_t": 4, "uint32_t": 4, "bool": 4, "char": 4, "unsigned char": 4,
           "int64_t": 8, "uint64_t": 8, "long long": 8, "double": 8}
VB_SCALARS = {"bool": "Byte", "char": "Byte", "unsigned char": "Byte", "int64_t": "Currency",
              "uint64_t": "Currency", "long long": "Currency", "double": "Double"}
VB_RESERVED = {"type", "len", "mode", "error", "open", "close", "get", "put", "input", "print",
               "line", "name", "string", "long", "byte", "date", "end", "sub", "function",
               "option", "call", "let", "set", "on", "to", "step", "next", "for", "and", "or",
               "not", "is", "like", "mod", "xor"}


class Failure(Exception):
    pass


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", re.sub(r"/\*.*?\*/", " ", text, flags=re.S))


def split_params(text):
    text = " ".join(text.split())
    if text in ("", "void"):
        return []
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        cur += ch
    parts.append(cur.strip())
    return parts


def parse_param(text, where):
    """(type text, name) of one parameter written as `type name`."""
    m = re.match(r"^(.*?[\s*])([A-Za-z_]\w*)$", text)
    if not m or "(" in text:
        raise Failure("%s: argument %r has no name or is a bare function pointer" % (where, text))
    return " ".join(m.group(1).replace("*", " * ").split()).replace(" *", "*"), m.group(2)


def base_type(ctype):
    words = [w for w in ctype.replace("*", " ").split() if w not in ("const", "volatile")]
    return " ".join(words)


class Header:
    def __init__(self, text, exports):
        text = strip_comments(text)
        self.functions = {}  # export name -> (return type, [(type, name)])
        # Any other function-pointer typedef is a callback type.
        self.callbacks = {}  # typedef name -> (return type, [(type, name)])
        self.structs = {}    # struct name -> [(type, name)]
        for m in re.finditer(r"typedef\s+([^;()]*?)\(\s*SEALWIRE_CALL\s*\*\s*(\w+)\s*\)\s*"
                             r"\(([^;]*?)\)\s*;", text, re.S):
            ret, name, params = " ".join(m.group(1).split()), m.group(2), m.group(3)
            parsed = [parse_param(p, name) for p in split_params(params)]
            if name.endswith("_fn") and name[:-3] in exports:
                self.functions[name[:-3]] = (ret, parsed)
            else:
                self.callbacks[name] = (ret, parsed)
        for m in re.finditer(r"typedef\s+struct\s+(\w+)\s*\{([^}]*)\}\s*(\w+)\s*;", text, re.S):
            members = []
            for decl in m.group(2).split(";"):
                decl = " ".join(decl.split())
                if decl:
                    members.append(parse_param(decl, m.group(3)) if "[" not in decl else None)
            self.structs[m.group(3)] = members


def arg_bytes(ctype, header, where):
    if "*" in ctype or base_type(ctype) in header.callbacks:
        return 4
    size = SCALARS.get(base_type(ctype))
    if size is None:
        raise Failure("%s: no known x86 size for the argument type %r" % (where, ctype))
    return size


def vb_name(name):
    return name + "Arg" if name.lower() in VB_RESERVED else name


def vb_param(ctype, name, header):
    base = base_type(ctype)
    stars = ctype.count("*")
    const = ctype.startswith("const ")
    n = vb_name(name)
    if base in header.callbacks:
        return "ByVal %s As Long" % n  # AddressOf a Public Sub/Function of a module
    if stars == 0:
        return "ByVal %s As %s" % (n, VB_SCALARS.get(base, "Long"))
    if stars >= 2:
        return "ByRef %s As Long" % n  # receives an address: a buffer for ssl_free_buffer
    if base == "char":
        return "ByVal %s As String" % n  # ANSI text; room made with String$(n, 0) to receive
    if base in header.structs and vb_type(base, header) is not None:
        return "ByRef %s As %s" % (n, base)
    if base in ("int", "int32_t", "uint32_t", "long", "unsigned"):
        return "ByRef %s As Long" % n
    if base == "void" and not const:
        return "ByVal %s As Long" % n  # a handle or an address (VarPtr, StrPtr)
    return "ByRef %s As Any" % n  # bytes: the first element of a Byte array


def vb_type(struct, header):
    """The VB Type of a header struct, or None when a member has no VB form."""
    lines = []
    for member in header.structs.get(struct, [None]):
        if member is None:
            return None
        ctype, name = member
        base = base_type(ctype)
        if "*" in ctype or base in ("int", "int32_t", "uint32_t", "long", "unsigned"):
            vb = "Long"
        elif base in header.structs and vb_type(base, header) is not None:
            vb = base
        else:
            return None
        lines.append("    %s As %s" % (vb_name(name), vb))
    return "\r\n".join(["Public Type %s" % struct] + lines + ["End Type", ""])


def c_params(params):
    return ", ".join("%s %s" % p for p in params) or "void"


def generate(exports, header):
    c = ['/* Written by the build (packaging/windows/stdcall_forwarders.py) from',
         ' * src/exports.txt and sealwire.h: the __stdcall forwarders of sealwire_std.dll. */',
         '#include <stdlib.h>', '', '#include "sealwire.h"', '']
    definition = ["LIBRARY sealwire_std.dll", "EXPORTS"]
    bas = ['Attribute VB_Name = "sealwire"',
           "' Written by the build from sealwire.h: sealwire_std.dll (the __stdcall",
           "' forwarders of sealwire.dll) for VB6 and 32-bit VBA. Put both DLLs beside",
           "' the program (or give Lib the full path). Strings go as ANSI; buffers the",
           "' library hands out arrive as an address in a Long, are copied with",
           "' RtlMoveMemory and released with ssl_free_buffer.",
           "Option Explicit", ""]
    len_head = len(bas)
    types_written = set()
    vb_types = []
    missing = [n for n in exports if n not in header.functions]
    if missing:
        raise Failure("exports without a %s in sealwire.h: %s" % (
            "/".join(n + "_fn" for n in missing[:1]) + " type", ", ".join(missing)))
    for name in exports:
        ret, params = header.functions[name]
        size = sum(arg_bytes(t, header, name) for t, _ in params)
        forwarded = [p[1] for p in params]
        body = []
        callback_at = [i for i, (t, _) in enumerate(params) if base_type(t) in header.callbacks]
        for i in callback_at:
            cb_type = base_type(params[i][0])
            if i + 1 >= len(params) or params[i + 1][0].replace(" ", "") != "void*":
                raise Failure("%s: callback %s is not followed by its void *user" % (name, cb_type))
            cb_ret, cb_params = header.callbacks[cb_type]
            if not cb_params or cb_params[0][0].replace(" ", "") != "void*":
                raise Failure("%s: %s does not take the user pointer first" % (name, cb_type))
            for t, _ in cb_params:
                arg_bytes(t, header, cb_type)
            std = "sw_std_%s" % cb_type
            if std not in types_written:
                types_written.add(std)
                c += ["typedef %s(__stdcall *%s)(%s);" % (cb_ret, std, c_params(cb_params)),
                      "struct %s_slot { %s fn; void *user; };" % (std, std),
                      "static %s SEALWIRE_CALL %s_trampoline(%s) {" % (
                          cb_ret, std, c_params(cb_params)),
                      "    const struct %s_slot *slot = (const struct %s_slot *)%s;" % (
                          std, std, cb_params[0][1]),
                      "    %sslot->fn(slot->user%s);" % (
                          "" if cb_ret == "void" else "return ",
                          "".join(", " + p[1] for p in cb_params[1:])),
                      "}", ""]
            fn, user = params[i][1], params[i + 1][1]
            # A slot for each callback set, never freed: a call on another
            # thread may still be reading the one set before.
            body += ["    struct %s_slot *slot = NULL;" % std,
                     "    if (%s != NULL) {" % fn,
                     "        slot = (struct %s_slot *)malloc(sizeof *slot);" % std,
                     "        if (slot == NULL) return -1;",
                     "        slot->fn = (%s)(void (*)(void))%s;" % (std, fn),
                     "        slot->user = %s;" % user,
                     "    }"]
            if ret.strip() != "int":
                raise Failure("%s: a callback setter must return int" % name)
            forwarded[i] = "%s != NULL ? %s_trampoline : NULL" % (fn, std)
            forwarded[i + 1] = "slot"
        call = "%s(%s)" % (name, ", ".join(forwarded))
        c.append("%s __stdcall sw_std_%s(%s);" % (ret, name, c_params(params)))
        c.append("%s __stdcall sw_std_%s(%s) {" % (ret, name, c_params(params)))
        c += body
        c.append("    %s%s;" % ("" if ret == "void" else "return ", call))
        c += ["}", ""]
        definition.append("    %s = sw_std_%s@%d" % (name, name, size))
        for t, _ in params:
            base = base_type(t)
            if base in header.structs and base not in types_written:
                vb = vb_type(base, header)
                if vb:
                    types_written.add(base)
                    vb_types.append(vb)
        args = ", ".join(vb_param(t, n, header) for t, n in params)
        if ret == "void":
            bas.append('Public Declare Sub %s Lib "sealwire_std.dll" (%s)' % (name, args))
        else:
            vb_ret = "Long" if "*" in ret or base_type(ret) not in VB_SCALARS else \
                VB_SCALARS[base_type(ret)]
            bas.append('Public Declare Function %s Lib "sealwire_std.dll" (%s) As %s' % (
                name, args, vb_ret))
    return ("\n".join(c) + "\n", "\n".join(definition) + "\n",
            "\r\n".join(bas[:len_head] + vb_types + bas[len_head:]) + "\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exports", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--out-dir", required=True)
    a = ap.parse_args()
    with open(a.exports) as f:
        exports = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    with open(a.header) as f:
        header = Header(f.read(), set(exports))
    try:
        source, definition, bas = generate(exports, header)
    except Failure as e:
        sys.exit("stdcall_forwarders: %s" % e)
    os.makedirs(a.out_dir, exist_ok=True)
    for name, text, newline in (("sealwire_std.c", source, None), ("sealwire_std.def", definition, None),
                                ("sealwire.bas", bas, "")):
        path = os.path.join(a.out_dir, name)
        old = open(path, newline=newline).read() if os.path.exists(path) else None
        if old != text:  # unchanged text builds nothing again
            with open(path, "w", newline=newline) as f:
                f.write(text)


if __name__ == "__main__":
    main()
