"""Finding cameras: enumeration by UDP broadcast on every local network."""
from __future__ import annotations

import ctypes
import dataclasses
import time
from typing import Dict, List

from . import _library as L
from .errors import check

_MAX_CAMERAS = 256
DEFAULT_PORT = 1289


@dataclasses.dataclass(frozen=True)
class CameraDescription:
    """One camera that answered the enumeration broadcast."""

    path: str         #: "a.b.c.d:port", what Camera() takes
    address: str      #: the camera's IPv4 address
    port: int         #: its command port
    device_type: int  #: the camera's type code
    serial: str       #: serial (unit) number
    name: str         #: simple name: the address without the port

    @classmethod
    def from_record(cls, record: L.DeviceInfo) -> "CameraDescription":
        path = record.szPath.decode("ascii", "replace")
        address, _, port = path.rpartition(":")
        if not address:
            address, port = path, str(DEFAULT_PORT)
        return cls(path=path, address=address, port=int(port) if port.isdigit() else DEFAULT_PORT,
                   device_type=record.iDeviceType,
                   serial=record.szSerial.decode("ascii", "replace"),
                   name=record.szShortName.decode("ascii", "replace"))


def _enumerate_once() -> List[CameraDescription]:
    records = (L.DeviceInfo * _MAX_CAMERAS)()
    count = ctypes.c_int(_MAX_CAMERAS)
    result = L.lib.QX_EnumDevices2(records, ctypes.byref(count))
    if result != L.TOO_MANY_DEVICES:
        check("QX_EnumDevices2", result)
    return [CameraDescription.from_record(records[i]) for i in range(min(count.value, _MAX_CAMERAS))]


def enumerate(timeout: float = 1.0) -> List[CameraDescription]:  # noqa: A001 - the SDK's word
    """Lists the cameras on all local networks.

    One enumeration listens for answers for about a second. With a longer
    ``timeout`` (seconds) enumerations repeat until it has passed, and every
    camera that answered any of them is listed once, in the order first seen.
    """
    found: Dict[str, CameraDescription] = {}
    deadline = time.monotonic() + timeout
    while True:
        for camera in _enumerate_once():
            found.setdefault(camera.path, camera)
        if time.monotonic() >= deadline:
            return list(found.values())
