"""End-to-end tests: the real console against the scripted instrument library.

    pytest tests/e2e --console "build/instrument-console" \
                     --scripted-lib build/lib/instrument_usb_scripted

--console is the command that starts the console (it may have a prefix such
as an emulator); --scripted-lib is the directory of the scripted build of
libInstrumentUsb, which is put in front of the console's own through
LD_LIBRARY_PATH.
"""
import shlex

import pytest

from harness import Console


def pytest_addoption(parser):
    parser.addoption("--console", required=True, help="command that starts the console")
    parser.addoption("--scripted-lib", required=True, help="directory of the scripted libInstrumentUsb")


@pytest.fixture
def console(request, tmp_path):
    options = request.config.option
    return Console(shlex.split(options.console), options.scripted_lib, tmp_path)
