"""The library's handles as context managers: RSA keys, TLS contexts and
connections. Each owns its handle and gives it back once, at close()."""
import ctypes
import os
import socket
import threading
from typing import Any, Callable, Optional, TypeVar, Union

from . import _native
from ._crypto import Data, _call_out, refused
from ._errors import SealwireError
from ._native import c_text, lib

SSL_RSA_PUBLIC = 1
SSL_RSA_PRIVATE = 2
SSL_FILE_PEM = 1
SSL_FILE_ASN1 = 2
SSL_MODE_CLIENT = 0
SSL_MODE_SERVER = 1

PathLike = Union[str, "os.PathLike[str]"]
T = TypeVar("T", bound="_Handle")


class _Handle:
    """One library handle and the export that releases it."""
    _release: Callable[[Any], int]

    def __init__(self, handle: Optional[int]) -> None:
        self._handle = handle
        self._lock = threading.Lock()

    @property
    def handle(self) -> int:
        h = self._handle
        if h is None:
            raise ValueError("%s is closed" % type(self).__name__)
        return h

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Releases the handle; later calls do nothing."""
        with self._lock:
            h, self._handle = self._handle, None
        if h is not None:
            type(self)._release(h)

    def __enter__(self: T) -> T:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A handle left open is still given back, unless the interpreter is
        # going down (the library may be stopped by then).
        if getattr(self, "_handle", None) is not None and _native.running:
            try:
                self.close()
            except Exception:
                pass


def _path(p: PathLike) -> bytes:
    return c_text(os.fsdecode(p), "path")  # type: ignore[return-value]


class RsaKey(_Handle):
    """An RSA key read from one PEM file: public (``private=False``: encrypts)
    or private (decrypts; ``encrypt`` signs raw blocks)."""
    _release = staticmethod(lambda h: lib.ssl_destory_rsa_ctx(h))

    def __init__(self, path: PathLike, private: bool = False,
                 passphrase: Optional[str] = None) -> None:
        kind = SSL_RSA_PRIVATE if private else SSL_RSA_PUBLIC
        lib.SetLastDetailError(0, 0, 0)
        super().__init__(lib.ssl_create_rsa_ctx(_path(path), c_text(passphrase, "passphrase"),
                                                kind))
        if self._handle is None:
            raise refused("ssl_create_rsa_ctx")
        if lib.ssl_get_rsa_type(self._handle) != kind:
            self.close()
            raise SealwireError("ssl_create_rsa_ctx: no %s RSA key in %s"
                                % ("private" if private else "public", os.fsdecode(path)))

    @property
    def private(self) -> bool:
        return lib.ssl_get_rsa_type(self.handle) == SSL_RSA_PRIVATE

    def encrypt(self, data: Data) -> bytes:
        raw = bytes(data)
        return _call_out("ssl_rsa_encrypt", lib.ssl_rsa_encrypt, self.handle, raw, len(raw))

    def decrypt(self, data: Data) -> bytes:
        raw = bytes(data)
        return _call_out("ssl_rsa_decrypt", lib.ssl_rsa_decrypt, self.handle, raw, len(raw))


SocketLike = Union[socket.socket, int]


class TlsConnection(_Handle):
    """A TLS connection over a socket that stays the caller's: close() sends
    the close alert and releases the connection, not the socket."""
    _release = staticmethod(lambda h: lib.ssl_close(h))

    def __init__(self, handle: int, sock: SocketLike, context: "TlsContext") -> None:
        super().__init__(handle)
        # Kept so that neither is collected while the connection runs.
        self.socket = sock
        self.context = context

    def send(self, data: Data) -> int:
        """Writes up to len(data) bytes; returns how many (0: a non-blocking
        socket would block)."""
        raw = bytes(data)
        lib.SetLastDetailError(0, 0, 0)
        n = lib.ssl_send(self.handle, raw, len(raw))
        if n < 0:
            raise refused("ssl_send", n)
        return n

    def sendall(self, data: Data) -> None:
        view = memoryview(bytes(data))
        while view:
            n = self.send(view)
            if n == 0:
                raise BlockingIOError("ssl_send: the socket would block")
            view = view[n:]

    def recv(self, n: int) -> bytes:
        """Reads up to ``n`` bytes; b"" when a non-blocking socket has
        nothing yet. A closed peer raises (the library tells it as a failure)."""
        buf = ctypes.create_string_buffer(max(n, 1))
        lib.SetLastDetailError(0, 0, 0)
        got = lib.ssl_recv(self.handle, buf, n)
        if got < 0:
            raise refused("ssl_recv", got)
        return buf.raw[:got]

    def peer_subject(self) -> Optional[str]:
        """The peer certificate's subject (/C=../CN=..), or None without one."""
        buf = ctypes.create_string_buffer(1024)
        if lib.ssl_get_peer_subject(self.handle, buf, len(buf)) != 0:
            return None
        return buf.value.decode("utf-8", "replace")

    def verify_cert(self, subject: str, issuer: str) -> bool:
        """True only when the peer's certificate has exactly these names and
        its chain verified."""
        return lib.ssl_verify_cert(self.handle, c_text(subject, "subject"),
                                   c_text(issuer, "issuer")) == 0


def _fd(sock: SocketLike) -> int:
    if isinstance(sock, int):
        return sock
    # A Python socket with a time-out is non-blocking underneath, and the
    # library's handshake would fail on its first wait.
    if sock.gettimeout() is not None:
        raise ValueError("the socket must be blocking for the handshake: settimeout(None)")
    return sock.fileno()


class TlsContext(_Handle):
    """A TLS context, client (default) or ``server``; its connections run
    over sockets the caller connected or accepted."""
    _release = staticmethod(lambda h: lib.ssl_destroy(h))

    def __init__(self, server: bool = False) -> None:
        lib.SetLastDetailError(0, 0, 0)
        super().__init__(lib.ssl_create(SSL_MODE_SERVER if server else SSL_MODE_CLIENT))
        if self._handle is None:
            raise refused("ssl_create")

    def set_cert(self, cert_file: PathLike, key_file: PathLike, cert_type: int = SSL_FILE_PEM,
                 key_type: int = SSL_FILE_PEM) -> None:
        lib.SetLastDetailError(0, 0, 0)
        if lib.ssl_set_cert(self.handle, _path(cert_file), cert_type, _path(key_file),
                            key_type) != 0:
            raise refused("ssl_set_cert")

    def set_client_ca(self, ca_file: PathLike) -> None:
        lib.SetLastDetailError(0, 0, 0)
        if lib.ssl_set_client_ca(self.handle, _path(ca_file)) != 0:
            raise refused("ssl_set_client_ca")

    def connect(self, sock: SocketLike) -> TlsConnection:
        """The client handshake over a connected socket (blocks; the GIL is
        released)."""
        lib.SetLastDetailError(0, 0, 0)
        h = lib.ssl_connect(self.handle, _fd(sock))
        if h is None:
            raise refused("ssl_connect")
        return TlsConnection(h, sock, self)

    def accept(self, sock: SocketLike) -> TlsConnection:
        """The server handshake over an accepted socket."""
        lib.SetLastDetailError(0, 0, 0)
        h = lib.ssl_accept(self.handle, _fd(sock))
        if h is None:
            raise refused("ssl_accept")
        return TlsConnection(h, sock, self)
