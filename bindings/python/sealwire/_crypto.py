"""MD5, Base64, DES, AES and random keys: bytes in, bytes or text out."""
import ctypes
from ctypes import POINTER, c_int, c_ubyte
from typing import Callable, Union

from . import _native
from ._errors import SealwireError
from ._native import c_text, lib

Data = Union[bytes, bytearray, memoryview]
Key = Union[str, bytes]


def refused(function: str, result: int = -1) -> SealwireError:
    """The exception for an export that failed, read on the failing thread
    (whose detail error was cleared before the call)."""
    detail = _native.detail_error()
    text = _native.detail_text()
    if text:
        why = text
    elif detail != (0, 0, 0):
        why = "detail %d, OpenSSL error 0x%x, system error %d" % (
            detail[0], detail[1] & 0xFFFFFFFF, detail[2])
    else:
        why = "refused (the library's log says why)"
    return SealwireError("%s failed: %s" % (function, why), result, detail)


def _call_out(function: str, call: Callable[..., int], *args: object) -> bytes:
    lib.SetLastDetailError(0, 0, 0)
    out = POINTER(c_ubyte)()
    n = c_int()
    rc = call(*args, ctypes.byref(out), ctypes.byref(n))
    if rc != 0:
        raise refused(function, rc)
    return _native.take_out(out, n.value)


def md5_hex(data: Data) -> str:
    """The 32 lowercase hex digits of the MD5 of ``data`` (not empty: the
    library refuses an empty input)."""
    raw = bytes(data)
    digest = ctypes.create_string_buffer(33)
    n = c_int()
    lib.SetLastDetailError(0, 0, 0)
    rc = lib.ssl_md5_digest(raw, len(raw), digest, ctypes.byref(n))
    if rc != 0:
        raise refused("ssl_md5_digest", rc)
    return digest.raw[:n.value].decode("ascii")


def b64encode(data: Data) -> str:
    """Base64 as one unbroken line."""
    raw = bytes(data)
    if not raw:
        return ""
    out = POINTER(c_ubyte)()
    n = c_int()
    lib.SetLastDetailError(0, 0, 0)
    rc = lib.ssl_base64_encodeEx(raw, len(raw), ctypes.byref(out), ctypes.byref(n), 0)
    if rc != 0:
        raise refused("ssl_base64_encodeEx", rc)
    return _native.take_out(out, n.value).decode("ascii")


def b64decode(text: Union[str, bytes]) -> bytes:
    """Decodes Base64; characters outside the alphabet (line breaks) are
    skipped, bad padding is refused."""
    raw = text.encode("ascii") if isinstance(text, str) else bytes(text)
    if not raw:
        return b""
    return _call_out("ssl_base64_decodeEx", lib.ssl_base64_decodeEx, raw, len(raw))


def _cipher(function: str, key: Key, data: Data) -> bytes:
    raw = bytes(data)
    return _call_out(function, getattr(lib, function), c_text(key, "key"), raw, len(raw))


def _decrypt(block: int, encrypt: str, decrypt: str, key: Key, data: Data) -> bytes:
    # The library hands back the ciphertext's length with zero bytes after
    # the plaintext. Encrypting the candidate lengths again finds the one
    # the padding made: the fixed IV makes the cipher deterministic, and
    # only the true length gives back this last block.
    raw = bytes(data)
    plain = _cipher(decrypt, key, raw)
    # (The library encrypts no empty input: the shortest plaintext is 1.)
    shortest = max(len(plain.rstrip(b"\0")), len(raw) - block, 1)
    for n in range(shortest, len(raw)):
        if _cipher(encrypt, key, plain[:n])[-block:] == raw[-block:]:
            return plain[:n]
    raise SealwireError("%s: the decrypted data matches no padding" % decrypt)


def aes_encrypt(key: Key, data: Data) -> bytes:
    """AES-128-CBC as the packet body uses it (the key string's first 16
    bytes, zero-filled when shorter; PKCS#7)."""
    return _cipher("ssl_aes_encrypt", key, data)


def aes_decrypt(key: Key, data: Data) -> bytes:
    """The plaintext of :func:`aes_encrypt`'s output, of its own length."""
    return _decrypt(16, "ssl_aes_encrypt", "ssl_aes_decrypt", key, data)


def des_encrypt(key: Key, data: Data) -> bytes:
    """Single DES in CBC mode (the key string's first 8 bytes; PKCS#7)."""
    return _cipher("ssl_des_encrypt", key, data)


def des_decrypt(key: Key, data: Data) -> bytes:
    """The plaintext of :func:`des_encrypt`'s output, of its own length."""
    return _decrypt(8, "ssl_des_encrypt", "ssl_des_decrypt", key, data)


def random_key(n: int) -> bytes:
    """``n`` (1 to 255) random bytes from OpenSSL's generator."""
    buf = ctypes.create_string_buffer(max(n, 1))
    lib.SetLastDetailError(0, 0, 0)
    rc = lib.ssl_generate_key(buf, n)
    if rc != 0:
        raise refused("ssl_generate_key", rc)
    return buf.raw[:n]
