"""Loading of ``libqx_api.so.1`` and the ctypes description of its interface.

The records mirror the packed structures of ``qx_api.h`` byte for byte; the
function prototypes are set once so that every call converts and checks its
arguments. ctypes releases the GIL for the duration of every call through a
``CDLL``, so a waiting call never holds up the other Python threads.
"""
from __future__ import annotations

import ctypes
import os
from ctypes import (POINTER, Structure, c_char, c_char_p, c_double, c_int, c_size_t, c_uint,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p, c_int16, c_int32)
from pathlib import Path
from typing import Optional

LIBRARY_NAME = "libqx_api.so.1"

# Result codes.
SUCCESS = 0x0000
FAILURE = 0x1000
BAD_HANDLE = 0x1001
BAD_PARAMETERS = 0x1002
INCORRECT_VERSION = 0x1003
INCORRECT_CALIBCONFIG = 0x1004
DEVICE_NOT_FOUND = 0x1005
DEVICE_BUSY = 0x1006
NOT_SUPPORTED = 0x1007
TOO_MANY_DEVICES = 0x1008
STREAM_NOT_RUNNING = 0x1009
STREAM_NO_IMAGES = 0x100A
TIMEOUT = 0x100B
CMD_SEND_FAILED = 0x100C
CMD_RECV_FAILED = 0x100D
NOT_INITIALIZED = 0x100E
NO_CONFIG_FILE_FOUND = 0x3000
NO_CALIB_FILE_FOUND = 0x3001
BAD_CALIB_FILE = 0x3002

# Frame bounds of the library: rows, columns and delivered bytes per pixel.
MAX_ROWS = 1280
MAX_COLS = 960
MAX_BYTES_PER_PIXEL = 14
# Largest reply a command can carry.
MAX_REPLY_BYTES = 420


class DeviceInfo(Structure):
    """``QX_DEVICE_INFO``: one camera found by enumeration."""
    _pack_ = 1
    _fields_ = [
        ("iDeviceType", c_uint32),
        ("szPath", c_char * 512),
        ("szShortName", c_char * 32),
        ("szSerial", c_char * 16),
        ("iReserved", c_uint32 * 64),
    ]


class FrameHeaderRecord(Structure):
    """``QX_FRAME_HEADER``: the 52-byte public frame header."""
    _pack_ = 1
    _fields_ = [
        ("version", c_uint16),
        ("bytesperpixel", c_uint16),
        ("nrows", c_uint16),
        ("ncols", c_uint16),
        ("framecounter", c_uint32),
        ("lasterrorframe", c_uint32),
        ("shutter", c_uint32),
        ("mode", c_uint32),
        ("reportedframerate", c_uint32),
        ("measuredframerate", c_uint32),
        ("temperature", c_int32),
        ("timestamp", c_uint32 * 3),
        ("precision_b", c_uint16),
        ("format", c_uint16),
    ]


class StreamStatsRecord(Structure):
    """``QX_STREAM_STATS``: naturally aligned, grows only at its end."""
    _fields_ = [
        ("size", c_uint32),
        ("connection_state", c_uint32),
        ("frames_completed", c_uint64),
        ("frames_dropped", c_uint64),
        ("resyncs", c_uint64),
        ("header_timeouts", c_uint64),
        ("payload_timeouts", c_uint64),
        ("frames_refused", c_uint64),
        ("bytes_received", c_uint64),
        ("counter_gaps", c_uint64),
        ("reconnects", c_uint64),
        ("last_frame_time_ns", c_uint64),
        ("frame_rate", c_double),
        ("streaming", c_uint32),
        ("reserved", c_uint32),
        ("frames_delivered", c_uint64),
        ("reconnects_refused", c_uint64),
    ]


assert ctypes.sizeof(DeviceInfo) == 820
assert ctypes.sizeof(FrameHeaderRecord) == 52
assert ctypes.sizeof(StreamStatsRecord) == 120

LOG_CALLBACK = ctypes.CFUNCTYPE(None, c_char_p, c_char_p)

_Handle = c_uint32
_Result = c_int32

# name: (argument types)
_PROTOTYPES = {
    "QX_Init": [],
    "QX_Exit": [],
    "QX_SetLogging": [c_int, c_char_p, LOG_CALLBACK],
    "QX_ReadVersionString": [c_void_p, POINTER(c_int)],
    "QX_EnumDevices2": [POINTER(DeviceInfo), POINTER(c_int)],
    "QX_GetSimpleDeviceName": [c_char_p, c_char_p, c_int],
    "QX_Open": [c_char_p, c_uint, POINTER(_Handle)],
    "QX_Close": [_Handle],
    "QX_IOCtl": [_Handle, c_uint16, c_void_p, c_int, POINTER(c_uint16), c_void_p, POINTER(c_int)],
    "QX_SetFrameDataFmt": [_Handle, c_int, c_int, c_int, c_int, c_int],
    "QX_GetFrame": [_Handle, POINTER(FrameHeaderRecord), c_void_p, POINTER(c_size_t)],
    "QX_GetFrameTimeout": [_Handle, POINTER(FrameHeaderRecord), c_void_p, POINTER(c_size_t), c_int],
    "QX_GetFrameARGB": [_Handle, POINTER(c_int), POINTER(c_int), POINTER(c_uint32), POINTER(c_uint16),
                        c_void_p, POINTER(c_size_t)],
    "QX_FrameAvailable": [_Handle],
    "QX_GetStreamStats": [_Handle, POINTER(StreamStatsRecord), c_size_t],
    "QX_GetFrameReceiveTime": [_Handle, POINTER(c_uint64), POINTER(c_uint64)],
    "QX_SetReconnect": [_Handle, c_uint32],
    "QX_OpenFrameChannel": [c_int, c_int],
    "QX_CloseFrameChannel": [c_int],
    "QX_SendFrameToChannel": [c_int, POINTER(FrameHeaderRecord), c_void_p],
    "QX_GetFrameFromChannel": [c_int, POINTER(FrameHeaderRecord), c_void_p, POINTER(c_size_t)],
}


def _candidates() -> list:
    """Where to look for the library, first choice first."""
    chosen = os.environ.get("QX_LIBRARY")
    if chosen:
        return [chosen]
    shipped = Path(__file__).resolve().parent / LIBRARY_NAME
    found = [str(shipped)] if shipped.exists() else []
    return found + [LIBRARY_NAME]


def _load() -> ctypes.CDLL:
    errors = []
    for candidate in _candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as exc:
            errors.append(f"{candidate}: {exc}")
            continue
        for name, argtypes in _PROTOTYPES.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = _Result
        return lib
    raise ImportError("qx: cannot load the camera library (" + "; ".join(errors)
                      + "); set QX_LIBRARY to the path of " + LIBRARY_NAME)


lib: ctypes.CDLL = _load()
library_path: Optional[str] = getattr(lib, "_name", None)
