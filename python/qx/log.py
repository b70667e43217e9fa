"""The library's log: levels, standard output, a file and a Python callback."""
from __future__ import annotations

import os
import sys
import threading
from typing import Callable, Optional

from . import _library as L
from .errors import check

LOG_ERROR = 0x0001    #: error messages (E)
LOG_WARNING = 0x0002  #: warnings (W)
LOG_INFO = 0x0004     #: information (I)
LOG_TRACE = 0x0008    #: trace (T)
_TO_FILE = 0x1000
_TO_STDOUT = 0x2000

#: the callback's type: (metadata such as "E 14:03:07.123", message ending with a line feed)
LogCallback = Callable[[str, str], None]

_lock = threading.Lock()
# The C callback object must live as long as the library may call it.
_c_callback: Optional[object] = None


def _wrap(callback: LogCallback) -> object:
    def trampoline(metadata: Optional[bytes], message: Optional[bytes]) -> None:
        try:
            callback((metadata or b"").decode("utf-8", "replace"),
                     (message or b"").decode("utf-8", "replace"))
        except BaseException as exc:  # noqa: BLE001 - must not unwind into the library
            print(f"qx: log callback raised {exc!r}", file=sys.stderr)
    return L.LOG_CALLBACK(trampoline)


def set_logging(levels: int = LOG_ERROR, *, stdout: bool = True, file: Optional[str] = None,
                callback: Optional[LogCallback] = None) -> None:
    """Chooses what the library logs and where.

    Args:
        levels: LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_TRACE, any combination.
        stdout: print each line on standard output.
        file: append each line to this file.
        callback: called with (metadata, message) for each line. It runs on
            the library's threads (the GIL is taken for it) while the library
            holds its log lock, so it must be quick and must not call qx.

    Every call replaces all earlier settings. The default is errors on
    standard output.
    """
    global _c_callback
    flags = levels & 0xFFFF
    if stdout:
        flags |= _TO_STDOUT
    if file is not None:
        flags |= _TO_FILE
    elif callback is not None and not stdout:
        # The library passes lines to the callback only while some output is
        # on; a file that discards them serves as that output.
        flags |= _TO_FILE
        file = os.devnull
    with _lock:
        c_callback = _wrap(callback) if callback is not None else L.LOG_CALLBACK()
        check("QX_SetLogging", L.lib.QX_SetLogging(flags, file.encode() if file else None, c_callback))
        # Kept until the library has let go of the previous one.
        _c_callback = c_callback


def reset_logging() -> None:
    """Back to the default: errors on standard output, no file, no callback."""
    set_logging(LOG_ERROR, stdout=True)
