"""The real console on the USBTMC library, through libusb, against a
simulated USBTMC instrument that answers through the SCPI simulator."""
import os
import subprocess

import pytest

from harness import dump

# A silent device costs a bulk timeout and an abort: the library under test
# is built with 300 ms timeouts. The whole run is bounded all the same.
RUN_TIMEOUT_SECONDS = 60
PASSED_THROUGH = ("PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

STATUS = bytes([0x20, 0x80, 0x00, 0x01])  # power-on status of the simulated instrument
IDENTITY = b"instrument-console project,Simulated Instrument,SIM0001,1.0\n"
STARTUP_STDOUT = dump(STATUS) + dump(IDENTITY)


def waveform(points):
    """The simulated instrument's samples: a triangle between 28 and 228."""
    samples = bytearray()
    for index in range(points):
        phase = index % 200
        samples.append(28 + (2 * phase if phase < 100 else 2 * (200 - phase)))
    return bytes(samples)


def run(options, tmp_path, stdin, *harness_options, device=True):
    log = tmp_path / "device.log"
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    env.update(LD_LIBRARY_PATH=options.library_dir, TMPDIR=str(tmp_path))
    command = [options.harness, options.device if device else "--no-device", "--log", str(log),
               *harness_options, "--", options.console]
    done = subprocess.run(command, input=stdin, capture_output=True, env=env, timeout=RUN_TIMEOUT_SECONDS)
    device_log = log.read_text().splitlines() if log.exists() else []
    return done.stdout, done.stderr, done.returncode, device_log


def test_no_usb_device(options, tmp_path):
    assert run(options, tmp_path, b"*IDN?\n", device=False)[:3] == (b"", b"no devices", 1)


def test_startup_commands_and_queries(options, tmp_path):
    stdout, stderr, status, device_log = run(
        options, tmp_path, b":CHAN2:SCAL 0.5\n:CHAN2:SCAL?\n*RST;:chan2:scal?;:TIM:SCAL?\nquit\n")
    assert stdout == STARTUP_STDOUT + dump(b"5.000000E-01\n") + dump(b"1.000000E+00;1.000000E-03\n")
    assert (stderr, status) == (b"", 0)
    assert device_log == [
        "claim, driver detached",
        'command "*IDN?"',
        'command ":CHAN2:SCAL 0.5"',
        'command ":CHAN2:SCAL?"',
        'command "*RST;:chan2:scal?;:TIM:SCAL?"',
    ]


def test_reply_spread_over_many_packets(options, tmp_path):
    # The largest waveform fills the console's 524,288-byte buffer exactly:
    # header "#9" and nine digits, 524,276 samples, a line feed.
    points = 524288 - 12
    stdout, stderr, status, _ = run(options, tmp_path, b":WAV:POIN %d\n:WAV:DATA?\n*IDN?\n" % points)
    reply = b"#9%09d" % points + waveform(points) + b"\n"
    assert len(reply) == 524288
    assert (stderr, status) == (b"", 0)
    assert stdout == STARTUP_STDOUT + dump(reply) + dump(IDENTITY)


def test_unanswered_query_times_out_and_the_next_one_works(options, tmp_path):
    stdout, stderr, status, device_log = run(options, tmp_path, b"NOSUCH?\n*IDN?\n:SYST:ERR?\n:SYST:ERR?\n")
    assert stderr == b"read usb failed\n"
    assert status == 0
    assert stdout == (STARTUP_STDOUT + dump(IDENTITY)
                      + dump(b'-113,"Undefined header"\n') + dump(b'-420,"Query UNTERMINATED"\n'))
    # The request for the silent query carried bTag 4 (after *IDN? 1 and 2, and NOSUCH? 3).
    assert device_log[2:5] == ['command "NOSUCH?"', "INITIATE_ABORT_BULK_IN tag 4", "CHECK_ABORT_BULK_IN_STATUS"]


def test_stalled_bulk_out_is_cleared(options, tmp_path):
    stdout, stderr, status, device_log = run(
        options, tmp_path, b":STALL\n*IDN?\n", "--stall-on", ":STALL")
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), b"write usb failed\n", 0)
    assert device_log[2:5] == ['stall on ":STALL"', "CLEAR_HALT bulk-out", 'command "*IDN?"']
