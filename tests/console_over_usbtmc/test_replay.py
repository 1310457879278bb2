"""instrument-sim --replay: a session recorded with the wire trace, played
back as an instrument, gives the console what the recording did, byte for
byte, on every personality; a program that departs from the recording is
told where. Each recorded/*.trace, with the lines typed (.in) and what the
console showed (.out), is a session played back as a test: a user's trace
becomes one by being put there."""
import glob
import os
import subprocess

import pytest

from device_sessions import IDENTITY
from harness import dump
from testbed import RUN_TIMEOUT_SECONDS, environment_for, run_on_testbed

RECORDED = os.path.join(os.path.dirname(__file__), "recorded")
SHORT_TIMEOUT = {"INSTRUMENT_USB_TIMEOUT_MS": "300"}
# A session that asks for a short reply, a long one over many packets, and
# sends a command, then asks again: what each personality bends shows.
SESSION = b"*IDN?\n:WAV:POIN 3000;:WAV:DATA?\n:CHAN1:SCAL 2\n*IDN?\n"


def personalities(options):
    text = subprocess.run([options.harness, "--help"], capture_output=True, text=True, check=True).stdout
    section = text.split("departs from USBTMC:\n", 1)[1]
    return [line.strip() for line in section.splitlines() if line.startswith("  ") and not line.startswith("    ")]


def record(options, tmp_path, stdin, *device_options):
    trace = tmp_path / "session.trace"
    got = run_on_testbed(options, tmp_path, ["--device", *device_options], [options.console], stdin=stdin,
                         environment={**SHORT_TIMEOUT, "INSTRUMENT_USB_TRACE": str(trace)})
    return got[:3], trace


def replay(options, tmp_path, trace, stdin):
    return run_on_testbed(options, tmp_path, ["--replay", str(trace)], [options.console], stdin=stdin,
                          environment=SHORT_TIMEOUT)[:3]


def test_every_personality_played_back_gives_the_console_the_same_session(options, tmp_path):
    names = personalities(options)
    assert len(names) > 20 and "textbook" in names
    for name in names:
        recorded, trace = record(options, tmp_path, SESSION, "--personality", name)
        assert replay(options, tmp_path, trace, SESSION) == recorded, name
        trace.unlink()


def test_a_program_that_departs_from_the_recording_is_told_where(options, tmp_path):
    recorded, trace = record(options, tmp_path, b"*IDN?\n:CHAN1:SCAL 2\n")
    departing = [number for number, line in enumerate(trace.read_text().splitlines(), 1)
                 if "msg=DEV_DEP_MSG_OUT" in line][2]  # *IDN? at start-up, *IDN?, then ":CHAN1:SCAL 2"
    stdout, stderr, status = replay(options, tmp_path, trace, b"*IDN?\n:CHAN1:SCAL 3\n*IDN?\n")
    assert stdout == recorded[0] and status == 0
    assert stderr == (b"instrument-sim: replay: the program departs from the recording at line %d of the trace: "
                      b"it sent other bytes on Bulk-OUT than the recording has; answered with a stall from here on\n"
                      b"write usb failed\nwrite usb failed\n" % departing)


@pytest.mark.parametrize("text,error", [
    ("not a trace\n", "line 1: no \"device opened\" line: not a wire trace of instrument-console's library"),
    ("# instrument-console wire trace: device opened; interface 0, Bulk-OUT 0x01, Bulk-IN 0x82, packets 512/512, "
     "high speed\n# device closed\n",
     "line 2: no \"# device\" line: the trace was made by an older library, which did not record the device"),
])
def test_a_file_that_is_no_trace_is_said_and_nothing_runs(options, tmp_path, text, error):
    trace = tmp_path / "given.trace"
    trace.write_text(text)
    done = subprocess.run([options.harness, "--replay", str(trace), "--", "true"], capture_output=True,
                          env=environment_for(options, tmp_path), timeout=RUN_TIMEOUT_SECONDS)
    assert (done.stderr.decode(), done.returncode) == (f"instrument-sim: --replay {trace}: {error}\n", 2)


@pytest.mark.parametrize("name", sorted(os.path.basename(path)[:-6]
                                        for path in glob.glob(os.path.join(RECORDED, "*.trace"))))
def test_a_recorded_session_plays_back_as_it_was_recorded(options, tmp_path, name):
    def recorded(extension):
        with open(os.path.join(RECORDED, name + extension), "rb") as file:
            return file.read()
    stdout, _, status = replay(options, tmp_path, os.path.join(RECORDED, name + ".trace"), recorded(".in"))
    assert (stdout, status) == (recorded(".out"), 0)


def test_instrument_sim_without_umockdev_s_preload_library_says_what_to_install(options, tmp_path):
    # The loader skips a preload it cannot find and goes on: instrument-sim
    # must not run a program that would see no bus.
    env = environment_for(options, tmp_path, {"LD_PRELOAD": "/nonexistent/libumockdev-preload.so.0"})
    done = subprocess.run([options.harness, "--device", "--", "true"], capture_output=True, env=env,
                          timeout=RUN_TIMEOUT_SECONDS)
    assert done.returncode == 2
    assert done.stderr.decode().endswith("instrument-sim: umockdev's preload library (libumockdev-preload.so.0) is "
                                         "not installed: apt-get install umockdev\n")
