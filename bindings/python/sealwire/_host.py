"""Settings and the log: what a host configures and hears through exports."""
import logging
import threading
from typing import Callable, List, Optional

from . import _native
from ._crypto import refused
from ._native import c_text, lib, ssl_log_fn

LOG_ERROR = 0
LOG_INFO = 1

LogCallback = Callable[[int, str, int, str], None]

_lock = threading.Lock()
# The ctypes thunk the library holds. A replaced one may still be running on
# another thread, so every thunk ever set is kept (one per on_log call).
_thunk: Optional[object] = None
_retired: List[object] = []


def set_option(name: str, value: Optional[str]) -> None:
    """Sets one of the library's settings by its environment name (for
    example ``"SEALWIRE_TLS_PIN"``); ``None`` restores its default. A value the
    library does not understand raises :class:`SealwireError` and keeps the
    previous value. Exchanges that start afterwards use it."""
    _native.require("ssl_set_option")
    lib.SetLastDetailError(0, 0, 0)
    rc = lib.ssl_set_option(c_text(name, "name"), c_text(value, "value"))
    if rc != 0:
        raise refused("ssl_set_option(%s)" % name, rc)


def detail_text() -> str:
    """The calling thread's last failure as one line of text ("" when it has
    none): what the exceptions of this package carry as their message."""
    _native.require("ssl_get_detail_text")
    return _native.detail_text() or ""


def _thunk_for(callback: LogCallback) -> object:
    def deliver(_user: object, level: int, function: Optional[bytes], line: int,
                message: Optional[bytes]) -> None:
        # ctypes reports an exception raised here as unraisable and returns:
        # nothing unwinds into the library.
        callback(level, (function or b"").decode("utf-8", "replace"), line,
                 (message or b"").decode("utf-8", "replace"))
    return ssl_log_fn(deliver)


def on_log(callback: Optional[LogCallback]) -> None:
    """Routes every log line the library's level filter passes to
    ``callback(level, function, line, message)`` instead of its configured
    output; ``None`` restores that output. The callback runs on the thread that
    logs, possibly on several threads at once, and may call the library."""
    global _thunk
    _native.require("ssl_set_log_callback")
    with _lock:
        thunk = _thunk_for(callback) if callback is not None else None
        fn = thunk if thunk is not None else ssl_log_fn()
        rc = lib.ssl_set_log_callback(fn, None)
        if rc != 0:
            raise refused("ssl_set_log_callback", rc)
        if _thunk is not None:
            _retired.append(_thunk)
        _thunk = thunk


def log_to_logging(logger: Optional[logging.Logger] = None) -> None:
    """Sends the library's lines to Python's logging (the ``sealwire`` logger
    by default): ERROR lines as errors, INFO lines as info."""
    target = logger or logging.getLogger("sealwire")

    def to_logging(level: int, function: str, line: int, message: str) -> None:
        target.log(logging.ERROR if level == LOG_ERROR else logging.INFO, "<%s> <%d> %s",
                   function, line, message)

    on_log(to_logging)


def stop_log() -> None:
    """At exit: no callback into a finishing interpreter."""
    global _thunk
    with _lock:
        if _thunk is not None and "ssl_set_log_callback" not in _native.missing:
            lib.ssl_set_log_callback(ssl_log_fn(), None)
            _retired.append(_thunk)
            _thunk = None
