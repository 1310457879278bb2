"""The zip's own programs under wine, against the device model through the
libusb-1.0.dll stand-in: the zip unpacked once, with only libusb-1.0.dll
swapped.

    pytest tests/wine/programs --zip build-mingw/package/instrument-console-*-win64.zip \
        --standin build-mingw/libusb-standin/libusb-1.0.dll
"""
import shutil
import zipfile
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--zip", required=True, help="the Windows zip, as cpack --preset mingw packs it")
    parser.addoption("--standin", required=True, help="the libusb-1.0.dll stand-in")


@pytest.fixture(scope="session")
def folder(request, tmp_path_factory):
    """The zip's top folder, its libusb-1.0.dll replaced by the stand-in."""
    unpacked = tmp_path_factory.mktemp("zip")
    with zipfile.ZipFile(request.config.option.zip) as archive:
        archive.extractall(unpacked)
    (top,) = [path for path in unpacked.iterdir() if path.is_dir()]
    shutil.copyfile(request.config.option.standin, top / "libusb-1.0.dll")
    return top


@pytest.fixture(scope="session")
def pipe_reader(request):
    """trace-pipe-reader.exe, built beside the stand-in."""
    return Path(request.config.option.standin).parent / "trace-pipe-reader.exe"


@pytest.fixture(scope="session")
def library_caller(request):
    """library-caller.exe, built beside the stand-in."""
    return Path(request.config.option.standin).parent / "library-caller.exe"
