"""instrument-list against simulated instruments under umockdev: one line
each, with what to put in INSTRUMENT_USB_DEVICE, and why a device cannot be
used where it cannot."""
import os
import re
import subprocess

import pytest

from testbed import AS_ANOTHER_USER, run_as_nobody, run_into_a_full_disk, run_on_testbed
IDENTITY = "instrument-console project | Simulated USBTMC Instrument"
KERNEL_DRIVER = "  (bound to the kernel usbtmc driver: it will be detached)"
DEFAULT_SETTINGS = ("device 0: 1-1  (INSTRUMENT_USB_DEVICE unset: the first)\n"
                    "timeout: 5000 ms  (INSTRUMENT_USB_TIMEOUT_MS unset)\n"
                    "trace: off  (INSTRUMENT_USB_TRACE unset)\n")
NO_TRACE = "trace: off  (INSTRUMENT_USB_TRACE unset)\n"


def list_instruments(options, tmp_path, *device_options, environment=None):
    stdout, stderr, status, _ = run_on_testbed(options, tmp_path, device_options, [options.list],
                                               environment=environment)
    return stdout.decode(), stderr.decode(), status


def test_two_instruments(options, tmp_path):
    stdout, stderr, status = list_instruments(
        options, tmp_path, "--device", "--device", "--serial", "SIM0002", "--held-by", "nobody")
    assert (stderr, status) == ("", 0)
    assert stdout == (
        "1-1  1209:0001  " + IDENTITY + " | SIM0001  INSTRUMENT_USB_DEVICE=SIM0001" + KERNEL_DRIVER + "\n"
        "1-2  1209:0001  " + IDENTITY + " | SIM0002  INSTRUMENT_USB_DEVICE=SIM0002\n" + DEFAULT_SETTINGS)


# The settings in force, and what of them cannot be used: the console's
# standard error has room for its three messages only, so instrument-list
# says it.
@pytest.mark.parametrize("environment,settings,stderr", [
    ({"INSTRUMENT_USB_DEVICE": "SIM0002", "INSTRUMENT_USB_TIMEOUT_MS": "30000"},
     "device 0: 1-2  (INSTRUMENT_USB_DEVICE=SIM0002)\ntimeout: 30000 ms  (INSTRUMENT_USB_TIMEOUT_MS=30000)\n"
     + NO_TRACE, ""),
    ({"INSTRUMENT_USB_DEVICE": "", "INSTRUMENT_USB_TIMEOUT_MS": "", "INSTRUMENT_USB_TRACE": ""}, DEFAULT_SETTINGS, ""),
    ({"INSTRUMENT_USB_DEVICE": "SIM0003"},
     "device 0: none  (INSTRUMENT_USB_DEVICE=SIM0003)\ntimeout: 5000 ms  (INSTRUMENT_USB_TIMEOUT_MS unset)\n"
     + NO_TRACE,
     'instrument-list: INSTRUMENT_USB_DEVICE=SIM0003 names none of the instruments attached: '
     'instrument-console says "no devices"\n'),
    ({"INSTRUMENT_USB_TRACE": "/proc/no-such-folder/trace.txt"},
     DEFAULT_SETTINGS.replace(NO_TRACE, "trace: off  (INSTRUMENT_USB_TRACE=/proc/no-such-folder/trace.txt: it cannot "
                                        "be made in /proc/no-such-folder: No such file or directory)\n"),
     "instrument-list: INSTRUMENT_USB_TRACE=/proc/no-such-folder/trace.txt is not used: it cannot be made in "
     "/proc/no-such-folder: No such file or directory, so there is no trace\n"),
] + [
    ({"INSTRUMENT_USB_TIMEOUT_MS": value},
     "device 0: 1-1  (INSTRUMENT_USB_DEVICE unset: the first)\ntimeout: 5000 ms  (INSTRUMENT_USB_TIMEOUT_MS=%s)\n"
     % value + NO_TRACE,
     "instrument-list: INSTRUMENT_USB_TIMEOUT_MS=%s is not used: not a whole number of milliseconds from 1 to "
     "3600000; the timeout is 5000 ms\n" % value)
    for value in ("60s", "0", "10000000", "30 000")
])
def test_settings_in_force(options, tmp_path, environment, settings, stderr):
    stdout, errors, status = list_instruments(
        options, tmp_path, "--device", "--device", "--serial", "SIM0002", environment=environment)
    assert (errors, status) == (stderr, 0)
    assert stdout.splitlines(keepends=True)[2:] == settings.splitlines(keepends=True)


def test_a_trace_file_that_can_be_written(options, tmp_path):
    trace = tmp_path / "trace.txt"
    stdout, errors, status = list_instruments(options, tmp_path, "--device",
                                              environment={"INSTRUMENT_USB_TRACE": str(trace)})
    assert (errors, status) == ("", 0)
    assert stdout.splitlines()[-1] == "trace: appended to %s  (INSTRUMENT_USB_TRACE=%s)" % (trace, trace)
    assert not trace.exists()  # instrument-list makes no trace file


def test_the_same_serial_twice_is_told_apart_by_port(options, tmp_path):
    # (Ports behind a hub, 1-4.2 say, need the hub in the testbed too; their
    # parsing and matching are unit-tested.)
    stdout, _, status = list_instruments(options, tmp_path, "--device", "--port", "4", "--device", "--port", "3")
    assert status == 0
    assert [line.split("INSTRUMENT_USB_DEVICE=")[1].split()[0] for line in stdout.splitlines()[:2]] == ["1-3", "1-4"]


def test_twins_are_marked_and_chosen_by_port(options, tmp_path):
    # Two of one model with one serial number, and one without any.
    stdout, stderr, status = list_instruments(options, tmp_path, "--device", "--held-by", "nobody", "--device",
                                              "--held-by", "nobody", "--device", "--serial", "", "--held-by", "nobody")
    assert (stderr, status) == ("", 0)
    assert stdout.splitlines()[:3] == [
        "1-1  1209:0001  " + IDENTITY + " | SIM0001  INSTRUMENT_USB_DEVICE=1-1  (twin of 1-2: the same serial "
        "number; only the port tells them apart)",
        "1-2  1209:0001  " + IDENTITY + " | SIM0001  INSTRUMENT_USB_DEVICE=1-2  (twin of 1-1: the same serial "
        "number; only the port tells them apart)",
        "1-3  1209:0001  " + IDENTITY + " | (no serial number)  INSTRUMENT_USB_DEVICE=1-3"]


def test_what_a_device_or_a_setting_says_is_shown_harmless(options, tmp_path):
    # Escape sequences that would erase the screen and retitle the window,
    # in a serial number and in a setting echoed back: shown, not acted on.
    # Such a serial number cannot be typed: the port is offered instead.
    stdout, stderr, status = list_instruments(
        options, tmp_path, "--device", "--serial", "SIM\x1b[2J\x1b]0;owned\x07", "--held-by", "nobody",
        environment={"INSTRUMENT_USB_TIMEOUT_MS": "\x1b[8m"})
    assert "\x1b" not in stdout + stderr and "\x07" not in stdout + stderr
    assert stdout.splitlines()[0] == (
        "1-1  1209:0001  " + IDENTITY + " | SIM\\x1B[2J\\x1B]0;owned\\x07  INSTRUMENT_USB_DEVICE=1-1")
    assert stdout.splitlines()[2] == "timeout: 5000 ms  (INSTRUMENT_USB_TIMEOUT_MS=\\x1B[8m)"
    assert stderr == ("instrument-list: INSTRUMENT_USB_TIMEOUT_MS=\\x1B[8m is not used: not a whole number of "
                      "milliseconds from 1 to 3600000; the timeout is 5000 ms\n")


def test_none_attached(options, tmp_path):
    assert list_instruments(options, tmp_path) == ("", "instrument-list: no USBTMC instruments attached\n", 1)


def test_arguments(options, tmp_path):
    assert subprocess.run([options.list, "--help"], capture_output=True).stdout.startswith(b"usage: instrument-list")
    done = subprocess.run([options.list, "-x"], capture_output=True)
    assert (done.stdout, done.stderr, done.returncode) == (
        b"", b"instrument-list: unknown argument -x (it takes none)\n", 2)


@AS_ANOTHER_USER
def test_devices_a_user_cannot_use_say_why(options):
    stdout, stderr, status, _ = run_as_nobody(
        options, ["--device", "--held-by", "nobody", "--device", "--serial", "SIM0002", "--node-mode", "0600",
                  "--device", "--serial", "SIM0003", "--held-by", "another-program"], [options.list])
    stdout, stderr = stdout.decode(), stderr.decode()
    assert (stderr, status) == ("", 0)
    assert stdout == (
        "1-1  1209:0001  " + IDENTITY + " | SIM0001  INSTRUMENT_USB_DEVICE=SIM0001\n"
        "1-2  1209:0001  (permission denied: the udev rule lets in the person at the seat and the plugdev group: "
        "install it, or join plugdev and log in again)"
        "  INSTRUMENT_USB_DEVICE=1-2\n"
        "1-3  1209:0001  " + IDENTITY + " | SIM0003  INSTRUMENT_USB_DEVICE=SIM0003  (in use by another program)\n"
        + DEFAULT_SETTINGS)


def test_strings_whose_length_counts_a_nul_terminator(options, tmp_path):
    stdout, stderr, status = list_instruments(
        options, tmp_path, "--device", "--personality", "odd-descriptors", "--held-by", "nobody")
    assert (stdout, stderr, status) == (
        "1-1  1209:0001  " + IDENTITY + " | SIM0001  INSTRUMENT_USB_DEVICE=SIM0001\n" + DEFAULT_SETTINGS, "", 0)


@pytest.mark.parametrize("what,problem", [
    ("a directory", "it is a directory"),
    ("a file in a folder that is a file", "it cannot be written: Not a directory"),
])
def test_a_trace_the_library_cannot_open_is_said_to_be_off(options, tmp_path, what, problem):
    (tmp_path / "plain").write_text("")
    path = {"a directory": str(tmp_path), "a file in a folder that is a file": str(tmp_path / "plain" / "t")}[what]
    stdout, errors, status = list_instruments(options, tmp_path, "--device", environment={"INSTRUMENT_USB_TRACE": path})
    assert status == 0
    assert stdout.splitlines()[-1] == "trace: off  (INSTRUMENT_USB_TRACE=%s: %s)" % (path, problem)
    assert errors == "instrument-list: INSTRUMENT_USB_TRACE=%s is not used: %s, so there is no trace\n" % (path, problem)


def test_the_udev_rule_lets_in_whom_the_advice_names():
    # The advice for permission denied names the seat and the plugdev
    # group: the rule that ships must grant exactly those.
    rules = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "70-instrument-console-usbtmc.rules")
    with open(rules) as text:
        (rule,) = [line for line in text.read().splitlines() if line and not line.startswith("#")]
    assignments = set(re.findall(r'(\w+)(\+?=)"([^"]*)"', rule))
    assert {("TAG", "+=", "uaccess"), ("GROUP", "=", "plugdev"), ("MODE", "=", "0660")} <= assignments


def test_a_list_that_cannot_be_written_is_a_failure(options, tmp_path):
    assert run_into_a_full_disk(options, tmp_path, [options.list]) == (
        "instrument-list: standard output cannot be written: No space left on device\n", 2)
