"""End-to-end tests: the real console against the scripted instrument library.

    pytest tests/console --console "build-ci/instrument-console" \
                     --scripted-lib build-ci/lib/instrument_usb_scripted

--console is the command that starts the console (it may have a prefix such
as an emulator); --scripted-lib is the directory of the scripted build of the
instrument library. On Linux that library is put in front of the console's
own through LD_LIBRARY_PATH. With --platform windows the console is a .exe
(--console "wine build-mingw/instrument-console.exe"): each run copies it
beside the scripted InstrumentUsb.dll, and standard output and error are
expected in text mode, every line ending in CR LF.
"""
import shlex

import pytest

from harness import Console


def pytest_addoption(parser):
    parser.addoption("--console", required=True, help="command that starts the console")
    parser.addoption("--scripted-lib", required=True, help="directory of the scripted libInstrumentUsb")
    parser.addoption("--platform", choices=("posix", "windows"), default="posix",
                     help="how the library is put in place and lines end")


@pytest.fixture
def console(request, tmp_path):
    options = request.config.option
    return Console(shlex.split(options.console), options.scripted_lib, tmp_path, options.platform)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed case shows all of the console's last run, not only the
    stream its assertion compared."""
    outcome = yield
    report = outcome.get_result()
    console = item.funcargs.get("console") if hasattr(item, "funcargs") else None
    if report.failed and console is not None and console.last_run is not None:
        run = console.last_run
        report.sections.append(("console's last run", f"status {run.status}\nstandard error {run.stderr!r}\n"
                                                      f"calls {run.calls!r}"))
