"""An open camera: identity, commands, data format, streaming and frames."""
from __future__ import annotations

import ctypes
import dataclasses
import struct
import threading
import time
import weakref
from typing import Iterator, Optional, Tuple, Union

import numpy as np

from . import _buffers
from . import _library as L
from .discovery import CameraDescription, enumerate as enumerate_cameras
from .errors import BadParameters, Error, check, error_for
from .frame import FMT_DEFAULT, Frame, FrameHeader, bytes_per_pixel

# Command codes used here; any other goes through Camera.ioctl.
CMD_SENSOR_START = 0x4001
CMD_SENSOR_STOP = 0x4002
CMD_SET_FPS = 0x4005
CMD_GET_UNIT_NUMBER = 0x5007
CMD_GET_DE_VERSION = 0x5009
CMD_GET_WOI_TOP = 0x500D
CMD_GET_WOI_BOTTOM = 0x500E
CMD_GET_WOI_LEFT = 0x500F
CMD_GET_WOI_RIGHT = 0x5010
CMD_API_GET_VERSION = 0x5011
CMD_GET_CA_VERSION = 0x5012
CMD_GET_PRODUCT_CODE = 0x5018
CMD_GET_DEVICE_TYPE = 0x5021

OPEN_ALLOW_NO_CALIBCONFIG = 0x0002

# Longest single wait handed to the library, so that close() and Ctrl-C are
# noticed between waits even when the caller waits without limit.
_WAIT_SLICE_MS = 1000

# While a lost connection is being reopened, how often grab() looks again.
_RECONNECT_POLL_S = 0.02

_open_cameras: "weakref.WeakSet[Camera]" = weakref.WeakSet()

Window = Tuple[int, int, int, int]


@dataclasses.dataclass(frozen=True)
class CameraInfo:
    """Identity of an open camera."""

    path: str            #: the path it was opened with
    serial: str          #: unit number
    product_code: str    #: product code
    device_type: int     #: device type code
    de_version: str      #: depth engine firmware version
    ca_version: str      #: camera firmware version
    sensor_window: Tuple[int, int, int, int]  #: (top, bottom, left, right), inclusive
    library_version: str  #: version of the library in use

    @property
    def sensor_size(self) -> Tuple[int, int]:
        """(rows, columns) of the camera's window on its sensor."""
        top, bottom, left, right = self.sensor_window
        return (bottom - top + 1, right - left + 1)


@dataclasses.dataclass(frozen=True)
class StreamStats:
    """Stream statistics of an open camera, counted since it was opened."""

    connection_state: int   #: 0 connected, 1 lost, 2 reconnecting
    frames_completed: int   #: frames received whole
    frames_dropped: int     #: frames overwritten because the reader was slower
    resyncs: int            #: searches for the next frame after damage
    header_timeouts: int    #: waits for a frame header that ran out
    payload_timeouts: int   #: frames that stopped arriving part-way
    frames_refused: int     #: frames refused as oversized or damaged
    bytes_received: int     #: bytes read from the image connection
    counter_gaps: int       #: frames the camera numbered that never arrived
    reconnects: int         #: successful reconnections
    last_frame_time_ns: int  #: monotonic time of the last complete frame (0: none yet)
    frame_rate: float       #: measured rate of complete frames, frames/s (0: unknown)
    streaming: bool         #: the stream is switched on
    frames_delivered: int = 0    #: frames handed to the application
    reconnects_refused: int = 0  #: reconnections refused: another camera answered at the address

    CONNECTED = 0
    LOST = 1
    RECONNECTING = 2


def library_version() -> str:
    """The library's version string, e.g. "qx_api v4.1.2 (x64 Aug 29 2013)"."""
    buffer = ctypes.create_string_buffer(128)
    length = ctypes.c_int(len(buffer))
    check("QX_ReadVersionString", L.lib.QX_ReadVersionString(buffer, ctypes.byref(length)))
    return buffer.value.decode("ascii", "replace")


class _Users:
    """Counts the calls in progress on a camera so that close() waits for them."""

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._count = 0
        self.closing = False

    def enter(self) -> None:
        with self._lock:
            if self.closing:
                raise ValueError("the camera is closed")
            self._count += 1

    def leave(self) -> None:
        with self._lock:
            self._count -= 1
            self._lock.notify_all()

    def close(self) -> bool:
        """Marks the camera closing and waits for the calls in progress; False if already closing."""
        with self._lock:
            if self.closing:
                return False
            self.closing = True
            while self._count:
                self._lock.wait()
            return True


class Camera:
    """An open camera.

    ``Camera(0)`` opens the first camera enumeration finds, ``Camera(2)`` the
    third, ``Camera("192.168.1.10:1289")`` the camera at that address (the
    port defaults to 1289), and a :class:`CameraDescription` from
    :func:`qx.enumerate` the camera it describes. Use it as a context manager
    or call :meth:`close`::

        with qx.Camera(0) as cam:
            cam.start()
            frame = cam.grab()
            print(frame.z[240, 320], "mm")

    Frames are fetched one at a time by one thread (the library supports one
    reader per camera); other methods may be called from other threads.
    ``close()`` waits for calls in progress, which give up waiting within a
    second.

    Args:
        address_or_index: camera index, "address[:port]" or a CameraDescription.
        allow_uncalibrated: open a camera that reports no configuration and
            calibration instead of raising IncorrectCalibConfig.
        enumerate_timeout: how long to look for cameras when given an index (s).
    """

    def __init__(self, address_or_index: Union[int, str, CameraDescription] = 0, *,
                 allow_uncalibrated: bool = False, enumerate_timeout: float = 1.0) -> None:
        self._handle: Optional[int] = None
        self._users = _Users()
        self._format = FMT_DEFAULT
        self._window: Optional[Window] = None
        self._frame_size: Optional[Tuple[int, int]] = None  # (rows, cols) of whole frames seen
        self._info: Optional[CameraInfo] = None
        self._reconnect_interval = 0.0
        self.path = self._resolve(address_or_index, enumerate_timeout)
        handle = ctypes.c_uint32(0)
        flags = OPEN_ALLOW_NO_CALIBCONFIG if allow_uncalibrated else 0
        check("QX_Open", L.lib.QX_Open(self.path.encode(), flags, ctypes.byref(handle)), self.path)
        self._handle = handle.value
        _open_cameras.add(self)

    @staticmethod
    def _resolve(address_or_index: Union[int, str, CameraDescription], timeout: float) -> str:
        if isinstance(address_or_index, CameraDescription):
            return address_or_index.path
        if isinstance(address_or_index, str):
            return address_or_index
        if isinstance(address_or_index, int) and not isinstance(address_or_index, bool):
            cameras = enumerate_cameras(timeout)
            if not 0 <= address_or_index < len(cameras):
                raise error_for("QX_EnumDevices2", L.DEVICE_NOT_FOUND,
                                f"camera {address_or_index} asked for, {len(cameras)} found")
            return cameras[address_or_index].path
        raise TypeError("Camera() takes an index, an address or a CameraDescription")

    # -- life cycle --------------------------------------------------------

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection time
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle {self._handle}"
        return f"<qx.Camera {self.path} ({state})>"

    @property
    def closed(self) -> bool:
        """True once close() has been called (or the open failed)."""
        return self._handle is None or self._users.closing

    @property
    def handle(self) -> int:
        """The library's device handle."""
        if self._handle is None:
            raise ValueError("the camera is not open")
        return self._handle

    def close(self) -> None:
        """Stops the camera and closes it; waits for calls in progress. Closing twice does nothing."""
        if self._handle is None or not self._users.close():
            return
        _open_cameras.discard(self)
        check("QX_Close", L.lib.QX_Close(self._handle))

    def _call(self, name: str, *args: object) -> None:
        """Calls a device function of the library, raising for any failure."""
        self._users.enter()
        try:
            check(name, getattr(L.lib, name)(self.handle, *args))
        finally:
            self._users.leave()

    # -- identity and commands ---------------------------------------------

    def ioctl(self, code: int, params: bytes = b"") -> Tuple[int, bytes]:
        """Sends command ``code`` with parameter bytes ``params`` (at most 420).

        Returns (response code, reply bytes); the response code of a camera
        that carried the command out is 0x6001.
        """
        params = bytes(params)
        if len(params) > L.MAX_REPLY_BYTES:
            raise ValueError(f"command parameters are at most {L.MAX_REPLY_BYTES} bytes, not {len(params)}")
        param_buffer = ctypes.create_string_buffer(params, len(params)) if params else None
        reply = ctypes.create_string_buffer(L.MAX_REPLY_BYTES)
        reply_length = ctypes.c_int(len(reply))
        response = ctypes.c_uint16(0)
        if code & 0xF000 != 0x5000:
            # Commands other than queries may change the frames' size.
            self._frame_size = None
        self._call("QX_IOCtl", code, param_buffer, len(params), ctypes.byref(response), reply,
                   ctypes.byref(reply_length))
        return response.value, reply.raw[:max(0, min(reply_length.value, len(reply)))]

    def _text(self, code: int) -> str:
        return self.ioctl(code)[1].split(b"\0", 1)[0].decode("ascii", "replace")

    def _int16(self, code: int) -> int:
        reply = self.ioctl(code)[1]
        return struct.unpack("<h", reply[:2])[0] if len(reply) >= 2 else 0

    @property
    def info(self) -> CameraInfo:
        """Identity and versions, asked from the camera on first use."""
        if self._info is None:
            self._info = CameraInfo(
                path=self.path,
                serial=self._text(CMD_GET_UNIT_NUMBER),
                product_code=self._text(CMD_GET_PRODUCT_CODE),
                device_type=self._int16(CMD_GET_DEVICE_TYPE),
                de_version=self._text(CMD_GET_DE_VERSION),
                ca_version=self._text(CMD_GET_CA_VERSION),
                sensor_window=tuple(self._int16(c) for c in (CMD_GET_WOI_TOP, CMD_GET_WOI_BOTTOM,
                                                             CMD_GET_WOI_LEFT, CMD_GET_WOI_RIGHT)),
                library_version=self._text(CMD_API_GET_VERSION))
        return self._info

    def set_frame_rate(self, fps: int) -> None:
        """Sets the camera's frame rate (frames/s)."""
        self.ioctl(CMD_SET_FPS, struct.pack("<h", fps))

    # -- data format ---------------------------------------------------------

    def set_format(self, flags: int, window: Optional[Window] = None) -> None:
        """Chooses the components and layout of later frames, and their window.

        ``flags`` combines the FMT_* bits (qx.FMT_DEFAULT after opening).
        ``window`` is (first column, first row, width, height) in pixels of
        the camera frame; it may reach beyond the frame, which gives zeros
        there. None delivers whole frames.
        """
        x, y, w, h = window if window is not None else (-1, -1, -1, -1)
        if window is not None and (w < 1 or h < 1):
            raise ValueError(f"a window needs a width and height of at least 1, not {w}x{h}")
        self._call("QX_SetFrameDataFmt", x, y, w, h, flags)
        self._format = flags
        self._window = window

    @property
    def format(self) -> int:
        """The data-format word in use."""
        return self._format

    @property
    def window(self) -> Optional[Window]:
        """The window in use, or None for whole frames."""
        return self._window

    @property
    def frame_shape(self) -> Optional[Tuple[int, int]]:
        """(rows, row bytes) of the next frame's ``array``, or None until known.

        Known once a window is set, or once a whole frame has been taken.
        ``np.empty(cam.frame_shape, np.uint8)`` is a fitting ``out`` for grab().
        """
        size = (self._window[3], self._window[2]) if self._window else self._frame_size
        if size is None:
            return None
        return (size[0], size[1] * bytes_per_pixel(self._format))

    def _exact_nbytes(self) -> Optional[int]:
        """Bytes of the next frame when known: with a window, or whole frames
        of the size last seen."""
        shape = self.frame_shape
        return shape[0] * shape[1] if shape is not None else None

    @staticmethod
    def _largest_nbytes(fmt: int) -> int:
        return L.MAX_ROWS * L.MAX_COLS * bytes_per_pixel(fmt)

    # -- streaming -----------------------------------------------------------

    def start(self) -> None:
        """Starts the camera's image stream."""
        self.ioctl(CMD_SENSOR_START)

    def stop(self) -> None:
        """Stops the camera's image stream."""
        self.ioctl(CMD_SENSOR_STOP)

    def grab(self, timeout: Optional[float] = 2.0, out: Optional[np.ndarray] = None) -> Frame:
        """Takes the oldest waiting frame, waiting up to ``timeout`` seconds (None: no limit).

        The library writes the frame straight into a new numpy array, or into
        ``out``: a writeable, C-contiguous uint8 array of ``frame_shape``
        (or 1-D and large enough), checked before anything is written.
        Other Python threads run while grab() waits.

        Raises Timeout when no frame came in time, StreamNotRunning when the
        camera is not started, DeviceNotFound when its connection is lost.
        """
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        shape = self.frame_shape
        record = L.FrameHeaderRecord()
        if out is not None:
            buffer = _buffers.check_out(out, self._exact_nbytes(), shape)
            self._wait_for_frame(record, buffer, deadline)
        else:
            buffer = self._grab_into_new_buffer(record, deadline)
        header = FrameHeader.from_record(record)
        if self._window is None:
            self._frame_size = (header.nrows, header.ncols)
        array = _buffers.frame_view(buffer, header.nrows, header.ncols * header.bytesperpixel)
        return Frame(header, array, self._receive_time())

    def _grab_into_new_buffer(self, record: L.FrameHeaderRecord,
                              deadline: Optional[float]) -> np.ndarray:
        """Takes a frame into a numpy array of its own: of the exact size when
        the size is known, else of the largest size, cut to the frame after."""
        exact = self._exact_nbytes()
        if exact is not None:
            buffer = _buffers.new_buffer(exact)
            try:
                self._wait_for_frame(record, buffer, deadline)
                return buffer
            except BadParameters:
                if self._window is not None:
                    raise
                # The camera's frames grew (a mode or sensor change): the
                # frame taken was refused; the next one gets room enough.
                self._frame_size = None
        buffer = _buffers.new_buffer(self._largest_nbytes(self._format))
        return _buffers.fit_buffer(buffer, self._wait_for_frame(record, buffer, deadline))

    def _wait_for_frame(self, record: L.FrameHeaderRecord, buffer: np.ndarray,
                        deadline: Optional[float]) -> int:
        """Waits for a frame and has the library write it into ``buffer``;
        returns the bytes written."""
        length = ctypes.c_size_t(0)
        address = buffer.ctypes.data
        self._users.enter()
        try:
            while True:
                left_ms = _WAIT_SLICE_MS if deadline is None else int((deadline - time.monotonic()) * 1000)
                wait_ms = max(0, min(left_ms, _WAIT_SLICE_MS))
                length.value = buffer.nbytes
                result = L.lib.QX_GetFrameTimeout(self.handle, ctypes.byref(record), address,
                                                  ctypes.byref(length), wait_ms)
                waiting_on = result == L.TIMEOUT or (result == L.DEVICE_NOT_FOUND and self._reconnect_interval > 0)
                if waiting_on and not self._users.closing and (deadline is None or time.monotonic() < deadline):
                    if result != L.TIMEOUT:
                        # Lost and being reopened: the library answers at once
                        # until the camera is back.
                        time.sleep(_RECONNECT_POLL_S)
                    continue
                check("QX_GetFrameTimeout", result)
                return length.value
        finally:
            self._users.leave()

    def _receive_time(self) -> Optional[int]:
        monotonic = ctypes.c_uint64(0)
        result = L.lib.QX_GetFrameReceiveTime(self.handle, ctypes.byref(monotonic), None)
        return monotonic.value if result == L.SUCCESS else None

    def frames(self, count: Optional[int] = None, timeout: Optional[float] = 2.0) -> Iterator[Frame]:
        """Yields ``count`` frames (None: without end), each from grab(timeout)."""
        taken = 0
        while count is None or taken < count:
            yield self.grab(timeout)
            taken += 1

    def __iter__(self) -> Iterator[Frame]:
        """Iterates over the frames of the started camera (see frames())."""
        return self.frames()

    def frame_available(self) -> bool:
        """True when a frame is waiting; False when none is (raises when not streaming)."""
        self._users.enter()
        try:
            result = L.lib.QX_FrameAvailable(self.handle)
        finally:
            self._users.leave()
        if result == L.STREAM_NO_IMAGES:
            return False
        check("QX_FrameAvailable", result)
        return True

    # -- long-running streams ------------------------------------------------

    def stats(self) -> StreamStats:
        """The stream statistics of this camera."""
        record = L.StreamStatsRecord()
        self._call("QX_GetStreamStats", ctypes.byref(record), ctypes.sizeof(record))
        filled = min(record.size, ctypes.sizeof(record))
        values = {}
        for field in dataclasses.fields(StreamStats):
            offset = getattr(L.StreamStatsRecord, field.name).offset
            size = ctypes.sizeof(dict(L.StreamStatsRecord._fields_)[field.name])
            values[field.name] = getattr(record, field.name) if offset + size <= filled else 0
        values["streaming"] = bool(values["streaming"])
        return StreamStats(**values)

    def set_reconnect(self, interval: float) -> None:
        """Reopens a lost connection every ``interval`` seconds in the background (0: off).

        The library refuses a camera with another serial number at the same
        address, keeps the format and window and restarts the stream if it
        ran; settings sent by command (mode, exposure) are not sent again.
        While the camera is away, commands raise at once and grab() goes on
        waiting, within its timeout, for the frames that follow the
        reconnection (without reconnection it raises DeviceNotFound).
        """
        if interval < 0:
            raise ValueError("the reconnection interval cannot be negative")
        self._call("QX_SetReconnect", int(round(interval * 1000)))
        self._reconnect_interval = interval


def close_all() -> None:
    """Closes every camera still open (at interpreter exit)."""
    for camera in list(_open_cameras):
        try:
            camera.close()
        except Error:
            pass
