"""Finding and loading the shared library, and the prototypes of its exports.

The library is looked for in this order: the file SEALWIRE_LIBRARY names, a
copy next to this package, then the system's loader. Every export is called
through ctypes' CDLL: cdecl on 32-bit Windows too, as the header declares.
"""
import ctypes
import ctypes.util
import os
import sys
from typing import List, Optional

from ctypes import (CFUNCTYPE, POINTER, c_bool, c_char_p, c_int, c_int32, c_uint32, c_ubyte,
                    c_void_p)

if sys.platform == "win32":
    _NAMES = ["sealwire.dll"]
elif sys.platform == "darwin":
    _NAMES = ["libsealwire.1.dylib", "libsealwire.dylib"]
else:
    _NAMES = ["libsealwire.so.1", "libsealwire.so"]


class ssl_msg(ctypes.Structure):
    """The header's message record: cmd, buf, buf_len, extra."""
    _fields_ = [("cmd", c_uint32), ("buf", POINTER(c_ubyte)), ("buf_len", c_int32),
                ("extra", c_uint32)]


class ssl_tcp_job(ctypes.Structure):
    """One exchange of ssl_tcp_send_msgs, with its results."""
    _fields_ = [("ip", c_char_p), ("port", c_int), ("req", POINTER(ssl_msg)),
                ("rsp", POINTER(ssl_msg)), ("key", c_char_p), ("use_ssl", c_int),
                ("encrypt_type", c_int), ("timeout", c_int), ("result", c_int),
                ("error_code", c_int), ("ssl_error", c_int), ("system_error", c_int)]


ssl_log_fn = CFUNCTYPE(None, c_void_p, c_int, c_char_p, c_int, c_char_p)

_out = POINTER(POINTER(c_ubyte))
_bytes_in = c_char_p
_P_INT = POINTER(c_int)

# name: (result, argument types)
_PROTOTYPES = {
    "ssl_init": (None, []),
    "ssl_uninit": (None, []),
    "ssl_get_detail_error": (c_int, [_P_INT, _P_INT, _P_INT]),
    "SetLastDetailError": (None, [c_int, c_int, c_int]),
    "ssl_base64_encode": (c_int, [_bytes_in, c_int, _out, _P_INT]),
    "ssl_base64_decode": (c_int, [_bytes_in, c_int, _out, _P_INT]),
    "ssl_base64_encodeEx": (c_int, [_bytes_in, c_int, _out, _P_INT, c_int]),
    "ssl_base64_decodeEx": (c_int, [_bytes_in, c_int, _out, _P_INT]),
    "ssl_free_buffer": (None, [c_void_p]),
    "ssl_md5_digest": (c_int, [_bytes_in, c_int, c_char_p, _P_INT]),
    "ssl_des_encrypt": (c_int, [c_char_p, _bytes_in, c_int, _out, _P_INT]),
    "ssl_des_decrypt": (c_int, [c_char_p, _bytes_in, c_int, _out, _P_INT]),
    "ssl_aes_encrypt": (c_int, [c_char_p, _bytes_in, c_int, _out, _P_INT]),
    "ssl_aes_decrypt": (c_int, [c_char_p, _bytes_in, c_int, _out, _P_INT]),
    "ssl_generate_key": (c_int, [c_char_p, c_int]),
    "ssl_create_rsa_ctx": (c_void_p, [c_char_p, c_char_p, c_int]),
    "ssl_destory_rsa_ctx": (c_int, [c_void_p]),
    "ssl_get_rsa_type": (c_int, [c_void_p]),
    "ssl_rsa_encrypt": (c_int, [c_void_p, _bytes_in, c_int, _out, _P_INT]),
    "ssl_rsa_decrypt": (c_int, [c_void_p, _bytes_in, c_int, _out, _P_INT]),
    "ssl_create": (c_void_p, [c_int]),
    "ssl_destroy": (c_int, [c_void_p]),
    "ssl_set_cert": (c_int, [c_void_p, c_char_p, c_int, c_char_p, c_int]),
    "ssl_connect": (c_void_p, [c_void_p, c_int]),
    "ssl_accept": (c_void_p, [c_void_p, c_int]),
    "ssl_send": (c_int, [c_void_p, c_char_p, c_int]),
    "ssl_recv": (c_int, [c_void_p, c_char_p, c_int]),
    "ssl_close": (c_int, [c_void_p]),
    "ssl_verify_cert": (c_int, [c_void_p, c_char_p, c_char_p]),
    "ssl_set_client_ca": (c_int, [c_void_p, c_char_p]),
    "ssl_get_peer_subject": (c_int, [c_void_p, c_char_p, c_int]),
    "ssl_generate_packet": (c_int, [c_char_p, _P_INT, c_char_p, c_int, POINTER(ssl_msg)]),
    "ssl_parse_packet": (c_int, [c_char_p, c_int, c_char_p, c_int, POINTER(ssl_msg)]),
    "ssl_tcp_send_msg": (c_int, [c_char_p, c_int, POINTER(ssl_msg), POINTER(ssl_msg), c_char_p,
                                 c_bool, c_int, c_int]),
    # Added in 1.1: a library without them still loads, and the functions
    # that need them say which export is missing.
    "ssl_set_option": (c_int, [c_char_p, c_char_p]),
    "ssl_set_log_callback": (c_int, [ssl_log_fn, c_void_p]),
    "ssl_get_detail_text": (c_int, [c_char_p, c_int]),
    "ssl_tcp_send_msgs": (c_int, [POINTER(ssl_tcp_job), c_int, c_int]),
}
LATER_EXPORTS = ("ssl_set_option", "ssl_set_log_callback", "ssl_get_detail_text",
                 "ssl_tcp_send_msgs")


def _candidates() -> List[str]:
    named = os.environ.get("SEALWIRE_LIBRARY")
    if named:
        return [named]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, n) for n in _NAMES if os.path.exists(os.path.join(here, n))]
    system = ctypes.util.find_library("sealwire")
    return found + _NAMES + ([system] if system else [])


def _load() -> ctypes.CDLL:
    tried = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            tried.append("%s (%s)" % (path, e))
            if os.environ.get("SEALWIRE_LIBRARY"):
                break
    raise ImportError("sealwire: cannot load the library; tried " + "; ".join(tried))


lib = _load()
# False once the package has stopped the library at exit.
running = True
missing: List[str] = []
for _name, (_res, _args) in _PROTOTYPES.items():
    try:
        _f = getattr(lib, _name)
    except AttributeError:
        if _name not in LATER_EXPORTS:
            raise ImportError("sealwire: %s has no export %s" % (lib._name, _name)) from None
        missing.append(_name)
        continue
    _f.restype = _res
    _f.argtypes = _args


def require(name: str) -> None:
    """Raises when the loaded library lacks an export added after 1.0."""
    if name in missing:
        from ._errors import SealwireError
        raise SealwireError("%s: the library %s has no export %s (it is older than these "
                            "bindings)" % (name, lib._name, name))


def detail_error() -> "tuple[int, int, int]":
    code, ssl_err, sys_err = c_int(), c_int(), c_int()
    lib.ssl_get_detail_error(ctypes.byref(code), ctypes.byref(ssl_err), ctypes.byref(sys_err))
    return code.value, ssl_err.value, sys_err.value


def detail_text() -> Optional[str]:
    """The calling thread's last failure as text, or None when there is none
    (or the library cannot tell it)."""
    if "ssl_get_detail_text" in missing:
        return None
    room = 256
    while True:
        buf = ctypes.create_string_buffer(room)
        n = lib.ssl_get_detail_text(buf, room)
        if n <= 0:
            return None
        if n < room:
            return buf.value.decode("utf-8", "replace")
        room = n + 1


def take_out(ptr: "ctypes._Pointer", n: int) -> bytes:
    """Copies a buffer the library handed out and releases it."""
    try:
        return ctypes.string_at(ptr, n) if n > 0 else b""
    finally:
        lib.ssl_free_buffer(ptr)


def c_text(value: "str | bytes | None", what: str) -> Optional[bytes]:
    """A string argument as the library takes it: NUL-terminated bytes."""
    if value is None:
        return None
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in raw:
        raise ValueError("%s must not contain a zero byte" % what)
    return raw
