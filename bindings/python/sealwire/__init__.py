"""sealwire for Python: the library's exports through ctypes.

The library is started when this package is imported and stopped when the
interpreter exits. Functions take and give bytes; a call the library refuses
raises :class:`SealwireError` (an exchange :class:`ExchangeError`) with the
library's result, its detail error and its reason. The library is
thread-safe, and every call releases the GIL.
"""
import atexit

from . import _host, _native
from ._crypto import (aes_decrypt, aes_encrypt, b64decode, b64encode, des_decrypt,
                      des_encrypt, md5_hex, random_key)
from ._errors import RESULT_NAMES, ExchangeError, SealwireError
from ._exchange import MAX_BODY, Job, Reply, exchange, exchange_many
from ._handles import (SSL_FILE_ASN1, SSL_FILE_PEM, RsaKey, TlsConnection, TlsContext)
from ._host import LOG_ERROR, LOG_INFO, detail_text, log_to_logging, on_log, set_option

__version__ = "1.0.0"

__all__ = [
    "md5_hex", "aes_encrypt", "aes_decrypt", "des_encrypt", "des_decrypt", "b64encode",
    "b64decode", "random_key", "exchange", "exchange_many", "Job", "Reply", "MAX_BODY",
    "SealwireError", "ExchangeError", "RESULT_NAMES", "set_option", "on_log",
    "log_to_logging", "LOG_ERROR", "LOG_INFO", "RsaKey", "TlsContext", "TlsConnection",
    "SSL_FILE_PEM", "SSL_FILE_ASN1", "library_path", "detail_text",
]

library_path: str = _native.lib._name

_native.lib.ssl_init()


@atexit.register
def _stop() -> None:
    _host.stop_log()
    _native.running = False
    _native.lib.ssl_uninit()
