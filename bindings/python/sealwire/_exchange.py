"""The request/response exchange: one at a time, or a batch on one thread."""
import ctypes
import mmap
import threading
from dataclasses import dataclass
from typing import Iterable, List, Mapping, Optional, Sequence, Union

from . import _native
from ._errors import ExchangeError, describe
from ._native import c_text, lib, ssl_msg, ssl_tcp_job

SSL_BODY_PLAIN = 0
SSL_BODY_AES = 1
# The longest body a packet head may announce: room for any reply.
MAX_BODY = 1048576


@dataclass(frozen=True)
class Reply:
    """A decoded reply: its body and head's extra, and ``cmd``, which the
    exchange hands over as the request's (ssl_tcp_send_msg leaves rsp's cmd
    as given; devices answer with the request's cmd)."""
    cmd: int
    body: bytes
    extra: int


@dataclass(frozen=True)
class Job:
    """One exchange of :func:`exchange_many`, with :func:`exchange`'s
    parameters."""
    ip: str
    port: int
    body: bytes
    cmd: int = 0
    extra: int = 0
    key: Optional[Union[str, bytes]] = None
    aes: bool = False
    tls: bool = False
    timeout_ms: int = 3000


def _new_room(size: int) -> "ctypes.Array[ctypes.c_ubyte]":
    """Room for a reply in an anonymous mapping: its pages are the system's
    zero pages until the reply reaches them, so a room of MAX_BODY costs only
    what the reply fills (ctypes' own arrays are zeroed, page by page)."""
    size = max(size, 1)
    return (ctypes.c_ubyte * size).from_buffer(mmap.mmap(-1, size))


_rooms = threading.local()


def _take_room(size: int) -> "ctypes.Array[ctypes.c_ubyte]":
    """The calling thread's room for exchange(), taken while in use: a log
    callback on this thread may run an exchange of its own meanwhile."""
    room = getattr(_rooms, "room", None)
    _rooms.room = None
    return room if room is not None and len(room) >= size else _new_room(size)


def _give_room(room: "ctypes.Array[ctypes.c_ubyte]") -> None:
    _rooms.room = room


class _Prepared:
    """A job's request, reply room and arguments in the library's types; it
    keeps every buffer alive while the library writes into them."""

    def __init__(self, job: Job, room_size: int,
                 room: "Optional[ctypes.Array[ctypes.c_ubyte]]" = None) -> None:
        if room_size < 1:
            raise ValueError("reply_room must be at least 1")
        self.job = job
        self.ip = c_text(job.ip, "ip")
        self.key = c_text(job.key, "key")
        body = bytes(job.body)
        self.body = (ctypes.c_ubyte * max(len(body), 1)).from_buffer_copy(body or b"\0")
        self.req = ssl_msg(job.cmd & 0xFFFFFFFF,
                           ctypes.cast(self.body, ctypes.POINTER(ctypes.c_ubyte)),
                           len(body), job.extra & 0xFFFFFFFF)
        self.room = room if room is not None else _new_room(room_size)
        # The exchange writes the reply's body, length and extra, and leaves
        # rsp's cmd as given: it starts as the request's.
        self.rsp = ssl_msg(job.cmd & 0xFFFFFFFF,
                           ctypes.cast(self.room, ctypes.POINTER(ctypes.c_ubyte)), room_size, 0)

    def reply(self) -> Reply:
        return Reply(self.rsp.cmd, ctypes.string_at(self.room, self.rsp.buf_len),
                     self.rsp.extra)

    def where(self) -> str:
        return "%s:%d" % (self.job.ip, self.job.port)


def exchange(ip: str, port: int, body: bytes, cmd: int = 0, extra: int = 0,
             key: Optional[Union[str, bytes]] = None, aes: bool = False, tls: bool = False,
             timeout_ms: int = 3000, reply_room: int = MAX_BODY) -> Reply:
    """Sends ``body`` as one request packet to ``ip``:``port`` (over TLS when
    ``tls``, the body AES-encrypted with ``key`` when ``aes``) and returns the
    decoded reply. Raises :class:`ExchangeError` with the library's result,
    detail and reason when it fails. The call releases the GIL: threads may
    run exchanges at once."""
    room = _take_room(reply_room)
    try:
        p = _Prepared(Job(ip, port, body, cmd, extra, key, aes, tls, timeout_ms), reply_room,
                      room)
        rc = lib.ssl_tcp_send_msg(p.ip, port, ctypes.byref(p.req), ctypes.byref(p.rsp), p.key,
                                  bool(tls), SSL_BODY_AES if aes else SSL_BODY_PLAIN, timeout_ms)
        if rc != 0:
            detail = _native.detail_error()
            text = _native.detail_text()
            raise ExchangeError(text or "%s: %s" % (p.where(), describe(rc, detail, None)), rc,
                                detail)
        return p.reply()
    finally:
        _give_room(room)


JobLike = Union[Job, Mapping[str, object]]


def exchange_many(jobs: Iterable[JobLike], max_in_flight: int = 64,
                  reply_room: int = MAX_BODY) -> List[Union[Reply, ExchangeError]]:
    """Runs every job (a :class:`Job`, or a mapping of :func:`exchange`'s
    parameters) with at most ``max_in_flight`` connections open at once, all
    on the library's side of this one call, and returns one :class:`Reply` or
    :class:`ExchangeError` per job, in order. Each job's reply room is
    ``reply_room`` bytes, of which only what the reply fills takes memory."""
    _native.require("ssl_tcp_send_msgs")
    if max_in_flight < 1:
        raise ValueError("max_in_flight must be at least 1")
    prepared = [_Prepared(j if isinstance(j, Job) else Job(**j), reply_room)  # type: ignore
                for j in jobs]
    table = (ssl_tcp_job * max(len(prepared), 1))()
    for slot, p in zip(table, prepared):
        slot.ip = p.ip
        slot.port = p.job.port
        slot.req = ctypes.pointer(p.req)
        slot.rsp = ctypes.pointer(p.rsp)
        slot.key = p.key
        slot.use_ssl = 1 if p.job.tls else 0
        slot.encrypt_type = SSL_BODY_AES if p.job.aes else SSL_BODY_PLAIN
        slot.timeout = p.job.timeout_ms
    rc = lib.ssl_tcp_send_msgs(table, len(prepared), max_in_flight)
    if rc != 0:
        detail = _native.detail_error()
        raise ExchangeError(describe(rc, detail, _native.detail_text()), rc, detail)
    results: List[Union[Reply, ExchangeError]] = []
    for slot, p in zip(table, prepared):
        if slot.result == 0:
            results.append(p.reply())
        else:
            detail = (slot.error_code, slot.ssl_error, slot.system_error)
            results.append(ExchangeError("%s: %s" % (p.where(), describe(slot.result, detail,
                                                                         None)),
                                         slot.result, detail))
    return results


__all__: Sequence[str] = ("Reply", "Job", "exchange", "exchange_many", "MAX_BODY")
