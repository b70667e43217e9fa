"""Frame channels: numbered one-way links that carry frames between processes.

Channel n (0 to 19) uses TCP port 5000 + n on the local host. The receiving
end opens first and waits (about 10 s) for the sender; the sending end then
connects (within 5 s)::

    # process A                          # process B
    rx = qx.Channel(3, "receive")        tx = qx.Channel(3, "send")
    frame = rx.receive()                 tx.send(cam.grab())
"""
from __future__ import annotations

import ctypes
from typing import Optional

import numpy as np

from . import _buffers
from . import _library as L
from .errors import check
from .frame import Frame, FrameHeader

_CHANNEL_SEND = 0x1
_CHANNEL_RECV = 0x2
MAX_CHANNELS = 20
#: largest frame a receiving end takes without an ``out`` array
MAX_FRAME_BYTES = L.MAX_ROWS * L.MAX_COLS * L.MAX_BYTES_PER_PIXEL


class Channel:
    """One end of frame channel ``number``; ``mode`` is "send" or "receive".

    Opening blocks until the other end is there (receive: up to about 10 s,
    send: up to 5 s) and raises qx.Timeout when it is not, qx.DeviceBusy when
    this process already has the channel open, qx.BadHandle for a number
    outside 0 to 19. Use it as a context manager or call close().
    """

    def __init__(self, number: int, mode: str) -> None:
        if mode not in ("send", "receive"):
            raise ValueError(f"mode must be 'send' or 'receive', not {mode!r}")
        self.number = number
        self.mode = mode
        self._open = False
        check("QX_OpenFrameChannel",
              L.lib.QX_OpenFrameChannel(number, _CHANNEL_SEND if mode == "send" else _CHANNEL_RECV),
              f"channel {number}")
        self._open = True

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection time
            pass

    def __repr__(self) -> str:
        return f"<qx.Channel {self.number} {self.mode}{'' if self._open else ' (closed)'}>"

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return not self._open

    def close(self) -> None:
        """Closes this end; closing twice does nothing."""
        if self._open:
            self._open = False
            check("QX_CloseFrameChannel", L.lib.QX_CloseFrameChannel(self.number))

    def _require(self, mode: str) -> None:
        if not self._open:
            raise ValueError(f"channel {self.number} is closed")
        if self.mode != mode:
            raise ValueError(f"channel {self.number} is open to {self.mode}, not to {mode}")

    def send(self, frame: Frame) -> None:
        """Sends ``frame`` (its header and its array, unchanged)."""
        self._require("send")
        array = frame.array
        if not isinstance(array, np.ndarray) or not array.flags.c_contiguous or \
                array.nbytes != frame.header.nbytes:
            raise ValueError(f"frame data must be C-contiguous and hold the header's "
                             f"{frame.header.nbytes} bytes")
        record = frame.header.to_record()
        address = array.ctypes.data if array.nbytes else ctypes.addressof(record)
        check("QX_SendFrameToChannel",
              L.lib.QX_SendFrameToChannel(self.number, ctypes.byref(record), address))

    def receive(self, out: Optional[np.ndarray] = None) -> Frame:
        """Receives the next frame, waiting up to 5 s for each part of it.

        The frame goes straight into a new numpy array, or into ``out`` (a
        writeable C-contiguous uint8 array). A frame larger than ``out`` (or
        than MAX_FRAME_BYTES) is skipped and raises BadParameters; the
        channel stays in step. A frame that does not arrive raises Failure.
        """
        self._require("receive")
        if out is not None:
            buffer = _buffers.check_out(out, None, None)
        else:
            buffer = _buffers.new_buffer(MAX_FRAME_BYTES)
        record = L.FrameHeaderRecord()
        length = ctypes.c_size_t(buffer.nbytes)
        check("QX_GetFrameFromChannel",
              L.lib.QX_GetFrameFromChannel(self.number, ctypes.byref(record), buffer.ctypes.data,
                                           ctypes.byref(length)))
        header = FrameHeader.from_record(record)
        if out is None:
            buffer = _buffers.fit_buffer(buffer, length.value)
        return Frame(header, _buffers.frame_view(buffer, header.nrows, header.ncols * header.bytesperpixel))
