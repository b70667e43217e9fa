"""Frames: the public frame header and the pixel data as numpy arrays.

A :class:`Frame` holds the bytes exactly as the library delivered them in
``Frame.array`` (``uint8``, one row of the frame per array row) and offers
the components as views of that same memory: ``b``, ``z``, ``x``, ``y``,
``rz`` and ``rgb``, each shaped (rows, columns). The memory belongs to numpy,
so frames and their views stay valid after the camera is closed.
"""
from __future__ import annotations

import dataclasses
from typing import Dict, Optional, Tuple

import numpy as np

from . import _library as L

# Bits of the data-format word (Camera.set_format).
FMT_B = 0x0001           #: brightness, 16-bit signed
FMT_YUV422 = 0x0002      #: colour camera's YUV422 data (selects no output of its own)
FMT_Z = 0x0004           #: distance, 16-bit unsigned (millimetres)
FMT_XY = 0x0008          #: X and Y coordinates, 16-bit signed each (millimetres)
FMT_RZ = 0x0010          #: radial distance, 16-bit unsigned (millimetres)
FMT_RGB = 0x0020         #: 32-bit colour value 0xAARRGGBB
FMT_INTERLEAVED = 0x0100  #: pixels one after another instead of one plane per component
FMT_MIRROR = 0x0400      #: rows mirrored left to right
FMT_SCALE_Z = 0x4000     #: Z and RZ scaled from 0..5000 to 0..65535
FMT_NEGATE_Y = 0x8000    #: Y negated
FMT_DEFAULT = 0x020D     #: B, Z and XY, planar: the format of a freshly opened camera

# Components in the order they take their 16-bit word positions in a pixel:
# (name, format bit, words, dtype of the view).
_COMPONENTS = (
    ("b", FMT_B, 1, "<i2"),
    ("z", FMT_Z, 1, "<u2"),
    ("x", FMT_XY, 1, "<i2"),
    ("y", FMT_XY, 1, "<i2"),
    ("rz", FMT_RZ, 1, "<u2"),
    ("rgb", FMT_RGB, 2, "<u4"),
)

# Distances are delivered in millimetres; with FMT_SCALE_Z, 0..5000 mm are
# spread over 0..65535.
_MM_PER_SCALED_UNIT = 5000.0 / 65535.0


def component_layout(fmt: int) -> Dict[str, Tuple[int, int, str]]:
    """Word position, width in words and dtype of each component ``fmt`` selects."""
    layout: Dict[str, Tuple[int, int, str]] = {}
    position = 0
    for name, bit, words, dtype in _COMPONENTS:
        if fmt & bit:
            layout[name] = (position, words, dtype)
            position += words
    return layout


def bytes_per_pixel(fmt: int) -> int:
    """Bytes per delivered pixel for the data-format word ``fmt`` (0 to 14)."""
    return 2 * sum(words for _, words, _ in component_layout(fmt).values())


@dataclasses.dataclass(frozen=True)
class FrameHeader:
    """The public frame header (``QX_FRAME_HEADER``), one attribute per field."""

    version: int            #: camera header version
    bytesperpixel: int      #: bytes per delivered pixel
    nrows: int              #: rows delivered (the window's height, or the frame's rows)
    ncols: int              #: columns delivered
    framecounter: int       #: the camera's frame counter
    lasterrorframe: int     #: the camera's last error frame
    shutter: int            #: exposure time, 0.1 ms units
    mode: int               #: the camera's mode
    reportedframerate: int  #: frame rate the camera reports
    measuredframerate: int  #: frame rate the library measured
    temperature: int        #: camera temperature
    timestamp: Tuple[int, int, int]  #: exposure start seconds, milliseconds, exposure duration
    precision_b: int        #: brightness precision of the camera type
    format: int             #: low 16 bits of the data-format word the frame was taken with

    @classmethod
    def from_record(cls, record: L.FrameHeaderRecord) -> "FrameHeader":
        """Copies a ``QX_FRAME_HEADER`` record."""
        values = {f.name: getattr(record, f.name) for f in dataclasses.fields(cls)}
        values["timestamp"] = tuple(record.timestamp)
        return cls(**values)

    def to_record(self) -> L.FrameHeaderRecord:
        """A ``QX_FRAME_HEADER`` record with these values."""
        record = L.FrameHeaderRecord()
        for f in dataclasses.fields(self):
            if f.name != "timestamp":
                setattr(record, f.name, getattr(self, f.name))
        record.timestamp[:] = list(self.timestamp)
        return record

    @property
    def nbytes(self) -> int:
        """Bytes of pixel data that follow this header."""
        return self.nrows * self.ncols * self.bytesperpixel


class Frame:
    """One frame: header, delivered bytes and component views.

    Attributes:
        header: the public frame header.
        array: the pixel data as delivered, ``uint8`` of shape
            (rows, columns × bytes per pixel).
        receive_time_ns: when the library received the frame's last byte
            (``time.monotonic_ns()`` clock), or None when unknown.
    """

    __slots__ = ("header", "array", "receive_time_ns")

    def __init__(self, header: FrameHeader, array: np.ndarray,
                 receive_time_ns: Optional[int] = None) -> None:
        expected = (header.nrows, header.ncols * header.bytesperpixel)
        if array.dtype != np.uint8 or array.shape != expected or not array.flags.c_contiguous:
            raise ValueError(f"frame data must be C-contiguous uint8 of shape {expected}, "
                             f"not {array.dtype} {array.shape}")
        self.header = header
        self.array = array
        self.receive_time_ns = receive_time_ns

    def __repr__(self) -> str:
        h = self.header
        return (f"<qx.Frame {h.framecounter}: {h.nrows}x{h.ncols}, {h.bytesperpixel} bytes/pixel, "
                f"format 0x{h.format:04x}, components {','.join(self.components) or 'none'}>")

    @property
    def shape(self) -> Tuple[int, int]:
        """(rows, columns) of the frame."""
        return (self.header.nrows, self.header.ncols)

    @property
    def components(self) -> Tuple[str, ...]:
        """Names of the components the frame holds, in word order."""
        return tuple(component_layout(self.header.format))

    def component(self, name: str) -> np.ndarray:
        """View of component ``name`` ("b", "z", "x", "y", "rz" or "rgb"), shaped (rows, columns).

        Raises ValueError when the frame's format did not select it.
        """
        layout = component_layout(self.header.format)
        if name not in layout:
            raise ValueError(f"the frame holds no {name!r} component (format 0x{self.header.format:04x})")
        position, words, dtype = layout[name]
        rows, cols = self.shape
        first, width = 2 * position, 2 * words
        if self.header.format & FMT_INTERLEAVED:
            pixels = self.array.reshape(rows, cols, self.header.bytesperpixel)
            return pixels[:, :, first:first + width].view(dtype)[:, :, 0]
        return self.array[:, first * cols:(first + width) * cols].view(dtype)

    @property
    def b(self) -> np.ndarray:
        """Brightness, int16 (rows, columns)."""
        return self.component("b")

    @property
    def z(self) -> np.ndarray:
        """Distance, uint16 (rows, columns); millimetres unless FMT_SCALE_Z."""
        return self.component("z")

    @property
    def x(self) -> np.ndarray:
        """X coordinate, int16 (rows, columns), millimetres."""
        return self.component("x")

    @property
    def y(self) -> np.ndarray:
        """Y coordinate, int16 (rows, columns), millimetres (negated with FMT_NEGATE_Y)."""
        return self.component("y")

    @property
    def rz(self) -> np.ndarray:
        """Radial distance, uint16 (rows, columns); millimetres unless FMT_SCALE_Z."""
        return self.component("rz")

    @property
    def rgb(self) -> np.ndarray:
        """Colour, uint32 0xAARRGGBB (rows, columns)."""
        return self.component("rgb")

    def argb(self) -> np.ndarray:
        """The colour image, uint32 0xAARRGGBB of shape (rows, columns).

        Needs a frame taken with FMT_RGB; the library converts a colour
        camera's YUV422 data (and shows brightness as grey on other cameras).
        ``frame.argb().view(np.uint8).reshape(rows, columns, 4)`` gives the
        bytes blue, green, red, alpha of each pixel.
        """
        if not self.header.format & FMT_RGB:
            raise ValueError("argb() needs a frame taken with qx.FMT_RGB in its format")
        return self.rgb

    def points(self) -> np.ndarray:
        """The measured points as float32 (N, 3) X, Y, Z in metres.

        Pixels without a measurement (Z of 0) are left out. Needs a frame
        with the Z and XY components.
        """
        z = self.z
        valid = z != 0
        scale = np.float32(0.001)
        x = self.x[valid].astype(np.float32) * scale
        y = self.y[valid].astype(np.float32) * scale
        zs = z[valid].astype(np.float32)
        if self.header.format & FMT_SCALE_Z:
            zs *= np.float32(_MM_PER_SCALED_UNIT)
        zs *= scale
        return np.stack((x, y, zs), axis=1)
