#!/usr/bin/python3
"""The manual pages and the bash completion, as installed.

Installs the build tree into a temporary prefix, renders sealwire(1) and
sealwire(3) there with `man --warnings -l` (any warning fails), and checks
that they cover what exists: every export of src/exports.txt, every result
and detail code of sealwire.h and every SEALWIRE_* setting the library reads
in sealwire(3); every command and option of the tool's --help in its section
of sealwire(1), and no option there that the tool lacks; and all of them in
the completion script, which must complete them.

Arguments: <build dir> <source dir> <sealwire command>
"""
import os
import re
import subprocess
import sys
import tempfile

errors = []


def check(ok, message):
    if not ok:
        errors.append(message)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def render(page):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    r = run(["man", "--warnings", "-l", page], env=env)
    check(r.returncode == 0, "%s: man exited %d" % (page, r.returncode))
    check(r.stderr.strip() == "", "%s: warnings:\n%s" % (page, r.stderr))
    check(len(r.stdout) > 1000, "%s: renders to almost nothing" % page)
    return r.stdout


def roff_text(path):
    with open(path) as f:
        return f.read().replace("\\-", "-").replace("\\e", "\\")


def sections(roff, macro):
    """{title: body} for each .SH or .SS of a roff source."""
    parts = re.split(r"^\.%s (.*)$" % macro, roff, flags=re.M)
    return {parts[i].strip('"'): parts[i + 1] for i in range(1, len(parts), 2)}


def tool_help(tool, *cmd):
    r = run([tool] + list(cmd) + ["--help"])
    check(r.returncode == 0, "sealwire %s --help exited %d" % (" ".join(cmd), r.returncode))
    return r.stdout


def options_of(help_text):
    opts = set()
    in_options = False
    for line in help_text.splitlines():
        if line.startswith("Options:"):
            in_options = True
            continue
        if in_options and line and not line.startswith(" "):
            break
        m = re.match(r"^  (\S+)", line)
        if in_options and m:
            opts.update(o for o in m.group(1).split(",") if o.startswith("--"))
    return opts - {"--help"}


def subcommands_of(help_text):
    subs = []
    in_subs = False
    for line in help_text.splitlines():
        if line.startswith("Subcommands:"):
            in_subs = True
            continue
        if in_subs:
            m = re.match(r"^  (\S+)\s", line)
            if not m:
                break
            subs.append(m.group(1))
    return subs


def complete(completion, line):
    """What the completion script offers for the words of `line`."""
    words = line.split(" ")
    script = (
        "source %s\n"
        "COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}\n"
        "_sealwire\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n"
        % (completion, " ".join("'%s'" % w for w in words), len(words) - 1, "'%s'" % line))
    r = run(["bash", "--norc", "--noprofile", "-c", script])
    check(r.returncode == 0, "completion of %r failed: %s" % (line, r.stderr))
    return set(r.stdout.split())


def main():
    build, source, tool = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as prefix:
        r = run(["cmake", "--install", build, "--prefix", prefix])
        check(r.returncode == 0, "cmake --install failed: %s" % r.stderr)
        man1 = os.path.join(prefix, "share/man/man1/sealwire.1")
        man3 = os.path.join(prefix, "share/man/man3/sealwire.3")
        completion = os.path.join(prefix, "share/bash-completion/completions/sealwire")
        for f in (man1, man3, completion):
            check(os.path.isfile(f), "not installed: %s" % os.path.relpath(f, prefix))
        if errors:
            return
        # Found by name under the installed tree, as `man 3 sealwire` finds it.
        r = run(["man", "-M", os.path.join(prefix, "share/man"), "-w", "3", "sealwire"])
        check(r.stdout.strip() == man3, "man -M <prefix> 3 sealwire finds %r" % r.stdout.strip())

        # sealwire(3)
        text3 = render(man3)
        roff3 = roff_text(man3)
        sh3 = sections(roff3, "SH")
        with open(os.path.join(source, "src/exports.txt")) as f:
            exports = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        check(len(exports) == 37, "src/exports.txt lists %d names" % len(exports))
        for name in exports:
            check(re.search(r"\b%s\(" % name, sh3.get("SYNOPSIS", "")),
                  "sealwire(3) SYNOPSIS lacks %s" % name)
            check(re.search(r"^\.B[RI]? .*\b%s\b" % name, sh3.get("DESCRIPTION", ""), re.M),
                  "sealwire(3) DESCRIPTION does not describe %s" % name)
        with open(os.path.join(source, "include/sealwire.h")) as f:
            header = f.read()
        for const, value in re.findall(r"\b(SSL_(?:TCP|DETAIL|PACKET)_\w+) = (-?\d+)", header):
            where = sh3.get("ERRORS", "") if "DETAIL" in const else sh3.get("RETURN VALUE", "") + sh3.get("DESCRIPTION", "")
            check(re.search(r"\b%s\s+\"?\s*\(%s[):]" % (const, value), where),
                  "sealwire(3) lacks %s (%s)" % (const, value))
        settings = set()
        for root, _, files in os.walk(os.path.join(source, "src")):
            for fn in files:
                with open(os.path.join(root, fn), errors="replace") as f:
                    # The environment reads and the rows of the settings' table.
                    settings.update(re.findall(r"(?:(?:ZRT_GetEnv|values\.get|values\.value)\(|\{)\s*\"(SEALWIRE_\w+)\"", f.read()))
        check("SEALWIRE_LOG" in settings, "no SEALWIRE_LOG read found in src/")
        for s in sorted(settings):
            check(re.search(r"^\.BR? (?:%s$|%s \")" % (s, s), sh3.get("ENVIRONMENT", ""), re.M)
                  or re.search(r"^\.BR .*\" %s$" % s, sh3.get("ENVIRONMENT", ""), re.M),
                  "sealwire(3) ENVIRONMENT lacks %s" % s)
        check("ssl_tcp_send_msg" in text3, "sealwire(3) rendered text")

        # sealwire(1) against the tool's own help.
        render(man1)
        roff1 = roff_text(man1)
        ss1 = sections(roff1, "SS")
        top = tool_help(tool)
        commands = subcommands_of(top)
        check(len(commands) >= 9, "the tool lists %d commands" % len(commands))
        with open(completion) as f:
            completion_text = f.read()
        offered = complete(completion, "sealwire ")
        for opt in options_of(top):
            check(opt in sections(roff1, "SH").get("GLOBAL OPTIONS", ""),
                  "sealwire(1) GLOBAL OPTIONS lacks %s" % opt)
            check(opt in offered, "completion does not offer %s" % opt)
        pairs = []
        for cmd in commands:
            subs = subcommands_of(tool_help(tool, cmd))
            pairs += [(cmd, s) for s in subs] if subs else [(cmd,)]
            check(cmd in offered, "completion does not offer the command %s" % cmd)
        for words in pairs:
            name = " ".join(words)
            section = [body for title, body in ss1.items()
                       if title.split(" ")[:len(words)] == list(words)
                       or (len(words) == 1 and words[0] in title.split(" ")[0].split("|"))]
            check(section, "sealwire(1) has no section for %s" % name)
            body = section[0] if section else ""
            offered_here = complete(completion, "sealwire %s --" % name)
            # Options the section describes (the tag lines after .TP) must exist.
            tags = re.findall(r"^\.TP\n(.*)$", body, re.M)
            described = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", " ".join(tags)))
            for opt in sorted(described - options_of(tool_help(tool, *words))):
                check(False, "sealwire(1) section %s describes %s, which the tool lacks" % (name, opt))
            extra = {o for o in offered_here if o.startswith("--")} - options_of(tool_help(tool, *words))
            # --quiet falls through from the top: it is offered after every command.
            check("--quiet" in offered_here, "completion of 'sealwire %s --' lacks --quiet" % name)
            check(extra <= {"--help", "--quiet"},
                  "completion of 'sealwire %s --' offers %s, which the tool lacks"
                  % (name, " ".join(sorted(extra - {"--help", "--quiet"}))))
            for opt in sorted(options_of(tool_help(tool, *words))):
                check(re.search(r"(^|\s)%s\b" % re.escape(opt), body),
                      "sealwire(1) section %s lacks %s" % (name, opt))
                check(opt in offered_here, "completion of 'sealwire %s --' lacks %s" % (name, opt))
        check("complete -F _sealwire sealwire" in completion_text, "completion not registered")


if __name__ == "__main__":
    main()
    if errors:
        print("FAILED:\n  " + "\n  ".join(errors))
        sys.exit(1)
    print("manual pages and completion ok")
