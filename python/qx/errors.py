"""Exceptions raised for the library's result codes.

Every failed call raises a subclass of :class:`Error` that names the call and
the result code, e.g. ``qx.Timeout: QX_GetFrameTimeout failed: QX_TIMEOUT
(0x100b)``. Where a built-in exception means the same, the class derives from
it as well, so ``except TimeoutError`` also catches :class:`Timeout`.
"""
from __future__ import annotations

from typing import Dict, Type

from . import _library as L


class Error(Exception):
    """A library call failed.

    Attributes:
        call: name of the C function that failed, e.g. ``"QX_Open"``.
        code: the library's result code, e.g. ``0x100b``.
        name: the result code's name, e.g. ``"QX_TIMEOUT"``.
    """

    #: result code of this class; 0 on the base class
    code_value: int = 0

    def __init__(self, call: str, code: int, detail: str = "") -> None:
        self.call = call
        self.code = code
        self.name = CODE_NAMES.get(code, "unknown result")
        message = f"{call} failed: {self.name} (0x{code:04x})"
        if detail:
            message += f": {detail}"
        super().__init__(message)


class Failure(Error):
    """``QX_Failure``: a general failure."""
    code_value = L.FAILURE


class BadHandle(Error):
    """``QX_BAD_HANDLE``: the device is not open, or the channel number is out of range."""
    code_value = L.BAD_HANDLE


class BadParameters(Error, ValueError):
    """``QX_BAD_PARAMETERS``: an argument is out of range or a buffer too small."""
    code_value = L.BAD_PARAMETERS


class IncorrectVersion(Error):
    """``QX_INCORRECT_VERSION``."""
    code_value = L.INCORRECT_VERSION


class IncorrectCalibConfig(Error):
    """``QX_INCORRECT_CALIBCONFIG``: the camera has no configuration or calibration."""
    code_value = L.INCORRECT_CALIBCONFIG


class DeviceNotFound(Error, ConnectionError):
    """``QX_DEVICE_NOT_FOUND``: the camera cannot be reached, or its connection was lost."""
    code_value = L.DEVICE_NOT_FOUND


class DeviceBusy(Error):
    """``QX_DEVICE_BUSY``: the camera serves another host, or the channel is in use."""
    code_value = L.DEVICE_BUSY


class NotSupported(Error):
    """``QX_NOT_SUPPORTED``: not possible in this state or with this camera."""
    code_value = L.NOT_SUPPORTED


class TooManyDevices(Error):
    """``QX_TOO_MANY_DEVICES``: more cameras answered than were asked for."""
    code_value = L.TOO_MANY_DEVICES


class StreamNotRunning(Error):
    """``QX_STREAM_NOT_RUNNING``: a frame was asked for while the camera is stopped."""
    code_value = L.STREAM_NOT_RUNNING


class StreamNoImages(Error):
    """``QX_STREAM_NO_IMAGES``: no frame is waiting."""
    code_value = L.STREAM_NO_IMAGES


class Timeout(Error, TimeoutError):
    """``QX_TIMEOUT``: nothing arrived within the wait."""
    code_value = L.TIMEOUT


class CmdSendFailed(Error):
    """``QX_CMD_SEND_FAILED``: a command could not be sent."""
    code_value = L.CMD_SEND_FAILED


class CmdRecvFailed(Error):
    """``QX_CMD_RECV_FAILED``: no valid answer to a command arrived."""
    code_value = L.CMD_RECV_FAILED


class NotInitialized(Error):
    """``QX_NOT_INITIALIZED``: the library could not be initialised."""
    code_value = L.NOT_INITIALIZED


class NoConfigFileFound(Error):
    """``QX_NO_CONFIG_FILE_FOUND``."""
    code_value = L.NO_CONFIG_FILE_FOUND


class NoCalibFileFound(Error):
    """``QX_NO_CALIB_FILE_FOUND``."""
    code_value = L.NO_CALIB_FILE_FOUND


class BadCalibFile(Error):
    """``QX_BAD_CALIB_FILE``."""
    code_value = L.BAD_CALIB_FILE


CODE_NAMES: Dict[int, str] = {
    L.SUCCESS: "QX_Success",
    L.FAILURE: "QX_Failure",
    L.BAD_HANDLE: "QX_BAD_HANDLE",
    L.BAD_PARAMETERS: "QX_BAD_PARAMETERS",
    L.INCORRECT_VERSION: "QX_INCORRECT_VERSION",
    L.INCORRECT_CALIBCONFIG: "QX_INCORRECT_CALIBCONFIG",
    L.DEVICE_NOT_FOUND: "QX_DEVICE_NOT_FOUND",
    L.DEVICE_BUSY: "QX_DEVICE_BUSY",
    L.NOT_SUPPORTED: "QX_NOT_SUPPORTED",
    L.TOO_MANY_DEVICES: "QX_TOO_MANY_DEVICES",
    L.STREAM_NOT_RUNNING: "QX_STREAM_NOT_RUNNING",
    L.STREAM_NO_IMAGES: "QX_STREAM_NO_IMAGES",
    L.TIMEOUT: "QX_TIMEOUT",
    L.CMD_SEND_FAILED: "QX_CMD_SEND_FAILED",
    L.CMD_RECV_FAILED: "QX_CMD_RECV_FAILED",
    L.NOT_INITIALIZED: "QX_NOT_INITIALIZED",
    L.NO_CONFIG_FILE_FOUND: "QX_NO_CONFIG_FILE_FOUND",
    L.NO_CALIB_FILE_FOUND: "QX_NO_CALIB_FILE_FOUND",
    L.BAD_CALIB_FILE: "QX_BAD_CALIB_FILE",
}

_BY_CODE: Dict[int, Type[Error]] = {
    cls.code_value: cls for cls in (
        Failure, BadHandle, BadParameters, IncorrectVersion, IncorrectCalibConfig, DeviceNotFound,
        DeviceBusy, NotSupported, TooManyDevices, StreamNotRunning, StreamNoImages, Timeout,
        CmdSendFailed, CmdRecvFailed, NotInitialized, NoConfigFileFound, NoCalibFileFound,
        BadCalibFile)
}


def error_for(call: str, code: int, detail: str = "") -> Error:
    """The exception for result ``code`` of ``call`` (the base class for unknown codes)."""
    return _BY_CODE.get(code, Error)(call, code, detail)


def check(call: str, code: int, detail: str = "") -> None:
    """Raises the exception for ``code`` unless it is ``QX_Success``."""
    if code != L.SUCCESS:
        raise error_for(call, code, detail)
