"""Files and servers for the Windows test programs, made on the Linux side
with the openssl command (and the Linux sealwire command) at test time."""
import os
import subprocess


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True,
                          timeout=120).stdout


def make_all(work):
    """Writes every fixture into work/."""
    for maker in MAKERS:
        maker(work)


MAKERS = []


def start_servers(tool, work):
    return None
