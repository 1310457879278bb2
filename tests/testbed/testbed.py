"""The testbed every USBTMC system suite runs on: a program (the console,
instrument-control, instrument-list, or a script that starts them) run by
instrument-sim beside the simulated instruments that umockdev
presents to libusb, with no hardware and no root.

Each suite's conftest.py takes its options and fixture from here:

    pytest tests/instrument_list --harness build-ci/instrument-sim \\
        --console build-ci/instrument-console --list build-ci/instrument-list \\
        --control build-ci/instrument-control --library-dir build-ci/lib/instrument_usb_usbtmc
"""
import os
import shutil
import subprocess
import tempfile

import pytest

from harness import PASSED_THROUGH

RUN_TIMEOUT_SECONDS = 60


def pytest_addoption(parser):
    parser.addoption("--harness", required=True, help="instrument-sim")
    parser.addoption("--console", required=True, help="the console executable")
    parser.addoption("--list", required=True, help="the instrument-list executable")
    parser.addoption("--control", required=True, help="the instrument-control executable")
    parser.addoption("--library-dir", required=True, help="directory of the USBTMC libInstrumentUsb")


@pytest.fixture
def options(request):
    return request.config.option


def environment_for(options, directory, environment=None):
    """What a program on the testbed sees: the variables passed through,
    its scratch folder, the USBTMC library, and `environment`."""
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    # The library's reason lines are tested on their own: the other tests
    # compare standard error with the console's own messages alone.
    env.update(LD_LIBRARY_PATH=options.library_dir, TMPDIR=str(directory), INSTRUMENT_USB_REASONS="off")
    env.update(environment or {})
    return env


def run_on_testbed(options, directory, harness_arguments, command, stdin=None, environment=None, log=False,
                   timeout=RUN_TIMEOUT_SECONDS):
    """Runs `command` beside the instruments that `harness_arguments`
    describe ("--device" and its options, for each). Returns standard output
    and error (bytes), the exit status, and, with `log`, the lines the
    instruments logged of what they were sent."""
    log_file = os.path.join(str(directory), "device.log")
    arguments = [*harness_arguments, "--log", log_file] if log else list(harness_arguments)
    done = subprocess.run([options.harness, *arguments, "--", *command], input=stdin, capture_output=True,
                          env=environment_for(options, directory, environment), timeout=timeout)
    device_log = []
    if log and os.path.exists(log_file):
        with open(log_file) as lines:
            device_log = lines.read().splitlines()
    return done.stdout, done.stderr, done.returncode, device_log


def run_into_a_full_disk(options, directory, command):
    """Runs `command` beside one instrument with its standard output on
    /dev/full, where every write fails. Returns standard error (text) and
    the exit status."""
    with open("/dev/full", "wb") as full:
        done = subprocess.run([options.harness, "--device", "--", *command], stdout=full, stderr=subprocess.PIPE,
                              env=environment_for(options, directory), timeout=RUN_TIMEOUT_SECONDS)
    return done.stderr.decode(), done.returncode


# Running a program as another user takes root, and setpriv.
AS_ANOTHER_USER = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                     reason="runs a program as another user, which takes root")


def run_as_nobody(options, harness_arguments, command, stdin=None, environment=None):
    """run_on_testbed, with `command` run as the user nobody. The testbed
    must be reachable by that user: it goes in a scratch folder of its own,
    not under pytest's, which only root may enter."""
    scratch = tempfile.mkdtemp(prefix="instrument-testbed-")
    os.chmod(scratch, 0o777)
    try:
        return run_on_testbed(options, scratch, harness_arguments,
                              ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command],
                              stdin=stdin, environment=environment)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
