"""qx - Python access to Ethernet-attached 3D time-of-flight cameras.

Frames arrive as numpy arrays the camera library writes into directly::

    import qx
    with qx.Camera(0) as cam:          # the first camera found
        cam.start()
        frame = cam.grab()
        print(frame.z.shape, frame.points()[:3])

Main names:
    enumerate(timeout)  -- cameras on the local networks
    Camera              -- an open camera: info, ioctl, set_format, start/stop,
                           grab, iteration, stats, set_reconnect
    Frame               -- header, array, views b/z/x/y/rz/rgb, points(), argb()
    Channel             -- frames between processes
    set_logging         -- the library's log, with an optional callback
    Error               -- base of the exceptions (Timeout, DeviceBusy, ...)

The package loads ``libqx_api.so.1``: the copy shipped inside the package,
else the one the system finds; the environment variable QX_LIBRARY names
another.
"""
from __future__ import annotations

import atexit

from ._library import library_path
from .camera import Camera, CameraInfo, StreamStats, close_all, library_version
from .channel import MAX_CHANNELS, Channel
from .discovery import CameraDescription, enumerate
from .errors import (BadCalibFile, BadHandle, BadParameters, CmdRecvFailed, CmdSendFailed,
                     DeviceBusy, DeviceNotFound, Error, Failure, IncorrectCalibConfig,
                     IncorrectVersion, NoCalibFileFound, NoConfigFileFound, NotInitialized,
                     NotSupported, StreamNoImages, StreamNotRunning, Timeout, TooManyDevices)
from .frame import (FMT_B, FMT_DEFAULT, FMT_INTERLEAVED, FMT_MIRROR, FMT_NEGATE_Y, FMT_RGB, FMT_RZ,
                    FMT_SCALE_Z, FMT_XY, FMT_YUV422, FMT_Z, Frame, FrameHeader, bytes_per_pixel)
from .log import LOG_ERROR, LOG_INFO, LOG_TRACE, LOG_WARNING, reset_logging, set_logging

__version__ = "4.1.2"

__all__ = [
    "Camera", "CameraInfo", "CameraDescription", "StreamStats", "Frame", "FrameHeader", "Channel",
    "enumerate", "library_version", "library_path", "set_logging", "reset_logging",
    "bytes_per_pixel", "close_all", "MAX_CHANNELS",
    "FMT_B", "FMT_YUV422", "FMT_Z", "FMT_XY", "FMT_RZ", "FMT_RGB", "FMT_INTERLEAVED", "FMT_MIRROR",
    "FMT_SCALE_Z", "FMT_NEGATE_Y", "FMT_DEFAULT",
    "LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_TRACE",
    "Error", "Failure", "BadHandle", "BadParameters", "IncorrectVersion", "IncorrectCalibConfig",
    "DeviceNotFound", "DeviceBusy", "NotSupported", "TooManyDevices", "StreamNotRunning",
    "StreamNoImages", "Timeout", "CmdSendFailed", "CmdRecvFailed", "NotInitialized",
    "NoConfigFileFound", "NoCalibFileFound", "BadCalibFile",
]


def _at_exit() -> None:
    # The library's threads must not call into Python while it shuts down,
    # and open cameras are stopped rather than left streaming.
    try:
        close_all()
        reset_logging()
    except Exception:  # noqa: BLE001
        pass


atexit.register(_at_exit)
