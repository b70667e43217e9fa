"""Frame memory: numpy-owned buffers the library writes into directly."""
from __future__ import annotations

import ctypes
from typing import Optional, Tuple

import numpy as np


def new_buffer(capacity: int) -> np.ndarray:
    """An uninitialised numpy-owned byte buffer for one frame."""
    return np.empty(max(capacity, 1), dtype=np.uint8)


def fit_buffer(buffer: np.ndarray, nbytes: int) -> np.ndarray:
    """``buffer`` cut to ``nbytes`` without copying.

    Shrinking a numpy-owned array in place gives the unused tail back to the
    allocator (realloc to a smaller size keeps the data where it is), so a
    frame does not hold the largest possible frame's memory for its life.
    Only for buffers sized before the frame's size was known: the allocator
    serves such large blocks with fresh pages, which makes them slow, and
    buffers of the exact size are reused from frames already freed.
    """
    if nbytes == buffer.size or nbytes == 0:
        return buffer[:nbytes]
    try:
        buffer.resize(nbytes, refcheck=False)
        return buffer
    except ValueError:
        return buffer[:nbytes]


def check_out(out: object, needed: Optional[int], shape: Optional[Tuple[int, int]]) -> np.ndarray:
    """Checks a caller's array before the library may write into it.

    ``needed`` is the byte count of the next frame when known, ``shape`` its
    (rows, row bytes). Raises ValueError for anything the library must not
    write into: not an ndarray, not uint8, not C-contiguous, read-only, a 2-D
    array of another shape, or fewer bytes than the frame needs.
    """
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out must be a numpy array, not {type(out).__name__}")
    if out.dtype != np.uint8:
        raise ValueError(f"out must have dtype uint8, not {out.dtype}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    if out.ndim not in (1, 2):
        raise ValueError(f"out must be 1-D or (rows, row bytes), not {out.ndim}-D")
    if shape is not None and out.ndim == 2 and out.shape != shape:
        raise ValueError(f"out has shape {out.shape}; frames of this format are {shape}")
    if needed is not None and out.nbytes < needed:
        raise ValueError(f"out holds {out.nbytes} bytes; frames of this format need {needed}")
    return out


def frame_view(buffer: np.ndarray, rows: int, row_bytes: int) -> np.ndarray:
    """The first rows × row_bytes bytes of ``buffer`` as a (rows, row_bytes) view."""
    if buffer.ndim == 2 and buffer.shape == (rows, row_bytes):
        return buffer
    return buffer.reshape(-1)[:rows * row_bytes].reshape(rows, row_bytes)


def address_of(buffer: np.ndarray) -> int:
    """Address of the array's first byte, for the library."""
    return buffer.ctypes.data


def size_t(value: int) -> ctypes.c_size_t:
    return ctypes.c_size_t(value)
