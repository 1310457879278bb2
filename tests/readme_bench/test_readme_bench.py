"""Each command of README's "A bench" section, run as a user runs it: from a
folder where build/ is the build, through bash, with what the user types
fed to it in time, and what README says it shows checked. A command README
gains or changes has no row here, and fails until it has one."""
import os
import re
import shlex
import subprocess
import time
from dataclasses import dataclass, field

import pytest

from harness import PASSED_THROUGH

SECTION = "### A bench"
PYVISA_RESOURCE = "USB0::0x1209::0x0001::SIM0001::INSTR"


@dataclass
class Step:
    typed: list = field(default_factory=list)  # (seconds to wait first, text)
    stdout: list = field(default_factory=list)  # each in standard output
    counted: tuple = (b"", 0)  # bytes standard output holds this many times
    stderr: list = field(default_factory=list)  # each in standard error
    quiet: bool = False  # standard error empty
    status: int = 0
    seconds: tuple = (0, 60)  # how long it may take


def identity(serial):
    """The last bytes of *IDN?'s reply, as the dump's character column shows them."""
    return f"{serial},1.0.".encode()


STEPS = {
    "build/instrument-sim --device --device --serial SIM0002 -- build/instrument-list":
        Step(stdout=[b"INSTRUMENT_USB_DEVICE=SIM0001", b"INSTRUMENT_USB_DEVICE=SIM0002"]),
    "build/instrument-sim --device --device --serial SIM0002 -- env INSTRUMENT_USB_DEVICE=SIM0002 "
    "build/instrument-console":
        Step(typed=[(0, "*IDN?\n")], stdout=[identity("SIM0002")], quiet=True),
    "build/instrument-sim --device --unplug-on '*RST' --away 3000 -- build/instrument-console":
        Step(typed=[(0.5, "*RST\n"), (0.5, "*IDN?\n"), (4, "*IDN?\n")], counted=(identity("SIM0001"), 2),
             stderr=[b"InstrumentUsb: the instrument went away", b"InstrumentUsb: the instrument is back"],
             seconds=(5, 30)),
    "build/instrument-sim --device --held-by another-program -- build/instrument-console":
        Step(typed=[(0, "*IDN?\n")], stderr=[b"InstrumentUsb: in use by another program"]),
    "build/instrument-sim --device --personality busy-control-nak --busy-ms 3000 -- build/instrument-console":
        Step(typed=[(0, "*OPC?\n")], stdout=[b"000000: 31 0A "], quiet=True, seconds=(3, 20)),
    "INSTRUMENT_USB_TIMEOUT_MS=1000 build/instrument-sim --device --personality deaf-until-reset -- "
    "build/instrument-console":
        Step(typed=[(0, "*IDN?\n*IDN?\n")], counted=(identity("SIM0001"), 1),
             stderr=[b"read usb failed", b"it has been reset"]),
    "build/instrument-sim --device -- sh -c 'printf \"*SRE 32;*ESE 1\\n*OPC\\n\" | build/instrument-console "
    ">/dev/null; build/instrument-control wait-srq 2000'":
        Step(stdout=[b"0x60: ESB, RQS\n"], quiet=True),  # wait-srq says "no answer in time" after 2 s
    "build/instrument-sim --device -- pyvisa-shell -b py":
        Step(typed=[(0, f"list\nopen {PYVISA_RESOURCE}\nquery *IDN?\n")],
             stdout=[PYVISA_RESOURCE.encode(),
                     b"Response: instrument-console project,Simulated Instrument,SIM0001,1.0"]),
    "build/instrument-sim --device --serial SIM0001 --device --serial SIM0002 --personality clear-hangs -- bash":
        Step(typed=[(0, "build/instrument-list\n"), (0, "INSTRUMENT_USB_DEVICE=SIM0002 build/instrument-control "
                                                       "capabilities\n")],
             stdout=[b"INSTRUMENT_USB_DEVICE=SIM0001", b"INSTRUMENT_USB_DEVICE=SIM0002", b"USBTMC 1.00"]),
    "INSTRUMENT_USB_DEVICE=SIM0002 build/instrument-console-sim":
        Step(typed=[(0, "*IDN?\n")], stdout=[identity("SIM0002")],
             stderr=[b"InstrumentUsb: the simulated instrument is SIM0002, as INSTRUMENT_USB_DEVICE=SIM0002 "
                     b"chooses\n"]),
}


def bench_commands(readme, section=SECTION):
    text = open(readme, encoding="utf-8").read()
    body = text.split(section + "\n", 1)[1].split("\n#", 1)[0]
    return [line[4:] for line in body.splitlines() if line.startswith("    ")]


def environment(folder):
    """A user's: their PATH and HOME, with the test run's sanitizer options
    (the sanitize build's programs take umockdev's preload library)."""
    env = {name: os.environ[name] for name in (*PASSED_THROUGH, "LANG") if name in os.environ}
    env["TMPDIR"] = str(folder)
    return env


def run_in(folder, command, stdin):
    env = environment(folder)
    return subprocess.run(["bash", "-c", command], cwd=folder, env=env, input=stdin, capture_output=True,
                          timeout=60)


def test_every_step_of_the_section_has_a_row(options):
    assert bench_commands(options.readme) == list(STEPS)


@pytest.mark.parametrize("command", list(STEPS))
def test_a_step_shows_what_readme_says(options, tmp_path, command):
    step = STEPS[command]
    os.symlink(os.path.abspath(options.build), tmp_path / "build")
    env = environment(tmp_path)
    started = time.monotonic()
    process = subprocess.Popen(["bash", "-c", command], cwd=tmp_path, env=env, stdin=subprocess.PIPE,
                               stdout=open(tmp_path / "stdout", "wb"), stderr=open(tmp_path / "stderr", "wb"))
    try:
        for wait, text in step.typed:
            time.sleep(wait)
            process.stdin.write(text.encode())
            process.stdin.flush()
        process.stdin.close()
    except BrokenPipeError:
        pass  # it ended before all was typed: its status and output say how
    status = process.wait(timeout=60)
    elapsed = time.monotonic() - started
    stdout, stderr = (tmp_path / "stdout").read_bytes(), (tmp_path / "stderr").read_bytes()
    assert status == step.status, stderr
    for expected in step.stdout:
        assert expected in stdout, stdout
    assert stdout.count(step.counted[0]) == step.counted[1] or not step.counted[0], stdout
    for expected in step.stderr:
        assert expected in stderr, stderr
    if step.quiet:
        assert stderr == b""
    assert step.seconds[0] <= elapsed < step.seconds[1]
    assert not [name for name in os.listdir(tmp_path) if name.startswith("umockdev")]


def test_a_trace_sent_as_readme_says_plays_back_the_session(options, tmp_path):
    # The recording runs at a bench: here, beside a simulated instrument.
    record, play = bench_commands(options.readme, "### Send us your trace")
    os.symlink(os.path.abspath(options.build), tmp_path / "build")
    typed = b"*IDN?\n:WAV:POIN 2000;:WAV:DATA?\n:CHAN1:SCAL 2\n"
    at_the_bench = run_in(tmp_path, "build/instrument-sim --device -- bash -c " + shlex.quote(record), typed)
    assert (at_the_bench.returncode, at_the_bench.stderr) == (0, b"")
    assert (tmp_path / "typed.txt").read_bytes() == typed
    played = run_in(tmp_path, play, b"")
    assert (played.stdout, played.stderr, played.returncode) == (at_the_bench.stdout, b"", 0)
    assert played.stdout.count(b"SIM0001,1.0.") == 2 and len(played.stdout) > 8000  # start-up and typed
