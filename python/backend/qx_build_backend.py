"""Build backend for the qx package (PEP 517), standard library only.

``pip install .`` (in this folder) calls build_wheel: the camera library is
built with CMake from the repository around this folder (or from the copy an
sdist carries under ``native/``) and packed into the wheel as
``qx/libqx_api.so.1`` beside the Python modules. The wheel is tagged for this
platform and any Python 3, as it holds no extension module.

Settings (environment or ``--config-settings``):
    QX_CMAKE_BUILD_DIR / build-dir  CMake build directory to use (default
        build/cmake in this folder, kept between builds so rebuilding is quick)
    QX_PREBUILT_LIBRARY / library   pack this already built libqx_api.so.1
        instead of building one
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sysconfig
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent.parent  # the folder holding pyproject.toml
PACKAGE = "qx"
LIBRARY = "libqx_api.so.1"
SUMMARY = "Ethernet 3D time-of-flight cameras from Python: frames as numpy arrays"
# Repository parts an sdist needs to build the library.
# Folders the top-level CMakeLists.txt needs even with tests, benchmarks and
# components switched off; those missing in a checkout are left out.
NATIVE_PARTS = ("CMakeLists.txt", "cmake", "API/QX_API", "API/QX_API_internal", "Applications/QXExample",
                "Test/QXEmulator", "docs")


def _version() -> str:
    text = (HERE / PACKAGE / "__init__.py").read_text()
    match = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    if not match:
        raise RuntimeError("qx/__init__.py has no __version__")
    return match.group(1)


def _dist_info_name() -> str:
    return f"{PACKAGE}-{_version()}.dist-info"


def _metadata() -> str:
    return (f"Metadata-Version: 2.1\nName: {PACKAGE}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.9\nRequires-Dist: numpy\n")


def _tag() -> str:
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"py3-none-{platform}"


def _setting(config_settings: Optional[Dict], key: str, env: str) -> Optional[str]:
    if config_settings and config_settings.get(key):
        return str(config_settings[key])
    return os.environ.get(env) or None


def _native_source() -> Path:
    for candidate in (HERE.parent, HERE / "native"):
        if (candidate / "API" / "QX_API" / "qx_api.h").exists() and (candidate / "CMakeLists.txt").exists():
            return candidate
    raise RuntimeError(f"qx: no library sources found beside {HERE}")


def _build_library(config_settings: Optional[Dict]) -> Path:
    prebuilt = _setting(config_settings, "library", "QX_PREBUILT_LIBRARY")
    if prebuilt:
        return Path(prebuilt).resolve()
    build_dir = Path(_setting(config_settings, "build-dir", "QX_CMAKE_BUILD_DIR") or HERE / "build" / "cmake")
    configure = ["cmake", "-S", str(_native_source()), "-B", str(build_dir),
                 "-DCMAKE_BUILD_TYPE=Release", "-DQX_BUILD_TESTS=OFF", "-DQX_BUILD_BENCH=OFF",
                 "-DQX_BUILD_COMPONENTS=OFF"]
    if not (build_dir / "CMakeCache.txt").exists():
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(configure, check=True)
    jobs = str(max(1, min(os.cpu_count() or 1, 4)))
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "qx_api", "-j", jobs], check=True)
    return (build_dir / LIBRARY).resolve()


def _package_files() -> List[Tuple[str, Path]]:
    files = sorted((HERE / PACKAGE).glob("*.py")) + [HERE / PACKAGE / "py.typed"]
    return [(f"{PACKAGE}/{path.name}", path) for path in files]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_dist_info(directory: Path) -> str:
    info = directory / _dist_info_name()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata())
    return info.name


def _zip_write(archive: zipfile.ZipFile, name: str, data: bytes, mode: int = 0o644) -> None:
    entry = zipfile.ZipInfo(name, date_time=time.localtime(time.time())[:6])
    entry.external_attr = (0o100000 | mode) << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(entry, data)


# -- PEP 517 hooks ---------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[Dict] = None) -> str:
    return _write_dist_info(Path(metadata_directory))


def build_wheel(wheel_directory: str, config_settings: Optional[Dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    library = _build_library(config_settings)
    if not library.is_file():
        raise RuntimeError(f"qx: the library build left no {library}")
    dist_info = _dist_info_name()
    contents: List[Tuple[str, bytes, int]] = [(name, path.read_bytes(), 0o644) for name, path in _package_files()]
    contents.append((f"{PACKAGE}/{LIBRARY}", library.read_bytes(), 0o755))
    contents.append((f"{dist_info}/METADATA", _metadata().encode(), 0o644))
    contents.append((f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: qx_build_backend\n"
                                           f"Root-Is-Purelib: false\nTag: {_tag()}\n").encode(), 0o644))
    contents.append((f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode(), 0o644))
    record = [_record_line(name, data) for name, data, _ in contents] + [f"{dist_info}/RECORD,,"]
    wheel_name = f"{PACKAGE}-{_version()}-{_tag()}.whl"
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w") as archive:
        for name, data, mode in contents:
            _zip_write(archive, name, data, mode)
        _zip_write(archive, f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode())
    return wheel_name


def build_sdist(sdist_directory: str, config_settings: Optional[Dict] = None) -> str:
    """The Python package with the library's sources under native/."""
    base = f"{PACKAGE}-{_version()}"
    name = f"{base}.tar.gz"
    source = _native_source()

    def skip_built(info: tarfile.TarInfo) -> Optional[tarfile.TarInfo]:
        parts = Path(info.name).parts
        return None if "__pycache__" in parts or any(p.startswith("build")
                                                     for p in parts[1:]) else info

    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    with tarfile.open(Path(sdist_directory) / name, "w:gz") as archive:
        for item in ("pyproject.toml", "backend", PACKAGE):
            archive.add(HERE / item, f"{base}/{item}", filter=skip_built)
        if source != HERE / "native":
            for part in NATIVE_PARTS:
                if (source / part).exists():
                    archive.add(source / part, f"{base}/native/{part}", filter=skip_built)
        else:
            archive.add(source, f"{base}/native", filter=skip_built)
        pkg_info = _metadata().encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(pkg_info)
        entry.mtime = int(time.time())
        archive.addfile(entry, io.BytesIO(pkg_info))
    return name
