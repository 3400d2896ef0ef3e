"""The exceptions: the library's result, detail numbers and reason."""
import os
from typing import Optional, Tuple

Detail = Tuple[int, int, int]

# The results of ssl_tcp_send_msg, as the header names them.
RESULT_NAMES = {
    0: "SSL_TCP_OK", -1: "SSL_TCP_ERR_PARAM", -2: "SSL_TCP_ERR_CONNECT",
    -3: "SSL_TCP_ERR_SEND", -4: "SSL_TCP_ERR_CLOSED", -5: "SSL_TCP_ERR_NOMEM",
    -6: "SSL_TCP_ERR_TIMEOUT", -10: "SSL_TCP_ERR_ENCODE", -11: "SSL_TCP_ERR_DECODE",
    -12: "SSL_TCP_ERR_HEAD", -13: "SSL_TCP_ERR_ROOM",
}


class SealwireError(Exception):
    """A call the library refused. ``detail`` is the calling thread's detail
    error (error_code, ssl_error, system_error) right after it, ``result`` the
    value the export returned."""

    def __init__(self, message: str, result: int = -1, detail: Detail = (0, 0, 0)) -> None:
        super().__init__(message)
        self.result = result
        self.detail = detail


class ExchangeError(SealwireError):
    """An exchange that failed: ``result`` is ssl_tcp_send_msg's result code
    (SSL_TCP_ERR_*), ``detail`` the three detail numbers, the message the
    library's detail text."""


def describe(result: int, detail: Detail, text: Optional[str]) -> str:
    """The message of a failure: the library's text when it gave one, else
    what the numbers say."""
    if text:
        return text
    code, ssl_err, sys_err = detail
    parts = ["%s (%d)" % (RESULT_NAMES.get(result, "result"), result), "detail %d" % code]
    if ssl_err:
        parts.append("OpenSSL error 0x%x" % (ssl_err & 0xFFFFFFFF))
    if sys_err:
        parts.append("system error %d (%s)" % (sys_err, os.strerror(sys_err)))
    return ", ".join(parts)
