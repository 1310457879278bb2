"""The real console on the USBTMC library, through libusb, against a
simulated USBTMC instrument that answers through the SCPI simulator."""
import os
import resource
import subprocess
import sys
import time

import pytest

from harness import dump
from device_sessions import (FIELD_SESSIONS, IDENTITY, STARTUP_STDOUT, STATUS, block, identity,
                             startup_stdout, waveform)
from testbed import AS_ANOTHER_USER, RUN_TIMEOUT_SECONDS, environment_for, run_as_nobody, run_on_testbed

# A silent device costs a bulk timeout and an abort: the console runs with a
# 300 ms transfer timeout. The whole run is bounded all the same.
SHORT_TIMEOUT = {"INSTRUMENT_USB_TIMEOUT_MS": "300"}


def run(options, tmp_path, stdin, *device_options, device=True, devices=None, environment=None):
    """Runs the console against one device (`device_options` describe it), or
    several (`devices`: a list of option lists), or none."""
    if devices is None:
        devices = [device_options] if device else []
    arguments = [option for one in devices for option in ["--device", *one]]
    return run_on_testbed(options, tmp_path, arguments, [options.console], stdin=stdin,
                          environment={**SHORT_TIMEOUT, **(environment or {})}, log=True)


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
        # The kernel driver gets the instrument back when the console ends.
        "release",
        "driver attached",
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


@pytest.mark.parametrize("personality,packet,stdin,after_startup,stderr", FIELD_SESSIONS,
                         ids=[session[0] for session in FIELD_SESSIONS])
def test_field_behaviour_through_libusb(options, tmp_path, personality, packet, stdin, after_startup, stderr):
    stdout, errors, status, device_log = run(
        options, tmp_path, stdin, "--personality", personality, "--packet-size", str(packet))
    assert (errors, status) == (stderr, 0)
    assert stdout == STARTUP_STDOUT + after_startup
    assert not any(line.startswith("INITIATE_CLEAR") or line == "RESET" for line in device_log)


# A reply that fills one 64-byte packet: header 12, block header 11, 40
# samples and a line feed.
ONE_PACKET_POINTS = 40


def test_small_device_stack(options, tmp_path):
    # One widely used open-source device stack at once: no alignment bytes,
    # Bulk-OUT armed only once the whole reply is read (the ZLP after a full
    # packet included), abort answers that lie about bTags of 128 or more,
    # vendor requests stalled (the start-up status reads as zeros), and a
    # command too long for its buffer. 200 replies that fill a packet go by
    # without a fault; the silent query (its request's bTag is 159) and the
    # long command fail alone.
    stdin = (b":WAV:POIN %d\n" % ONE_PACKET_POINTS + b":WAV:DATA?\n" * 200
             + b"".join(b":WAV:POIN %d\n:WAV:DATA?\n" % points for points in (41, 42, 43))
             + b"NOSUCH?\n*IDN?\n:DISP:TEXT \"" + b"x" * 300 + b"\"\n*IDN?\n")
    stdout, stderr, status, device_log = run(options, tmp_path, stdin, "--personality", "small-device-stack",
                                             "--packet-size", "64")
    assert (stderr, status) == (b"read usb failed\nwrite usb failed\n", 0)
    assert stdout == (dump(bytes(4)) + dump(IDENTITY) + dump(block(ONE_PACKET_POINTS)) * 200
                      + b"".join(dump(block(points)) for points in (41, 42, 43)) + dump(IDENTITY) * 2)
    recovery = [line for line in device_log if not line.startswith(('command "', "claim", "release", "driver"))]
    assert recovery[1:] == ["INITIATE_ABORT_BULK_IN tag 159", "INITIATE_CLEAR", "CHECK_CLEAR_STATUS",
                            "CLEAR_HALT bulk-out", "command of 313 bytes: Bulk-OUT halted", "CLEAR_HALT bulk-out"]


@pytest.mark.parametrize("size", [20, 600000, 2000000])
def test_a_reply_left_by_an_earlier_program_is_skipped(options, tmp_path, size):
    # Another program asked for it, with bTag 200, and never read it; it may
    # claim more than the console's buffer holds.
    stdout, stderr, status, device_log = run(options, tmp_path, b"*IDN?\n", "--stale-reply", str(size))
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), b"", 0)
    assert not any(line.startswith("INITIATE") for line in device_log)


@pytest.mark.parametrize("personality", ["small-device-stack", "out-armed-after-whole-reply"])
def test_a_reply_left_waiting_never_costs_the_startup_query(options, tmp_path, personality):
    # These devices take no command while a reply waits unread: it is read
    # and dropped at open, and the start-up *IDN? is answered at once.
    started = time.monotonic()
    stdout, stderr, status, device_log = run(options, tmp_path, b"*IDN?\n", "--personality", personality,
                                             "--stale-reply", "10", environment={"INSTRUMENT_USB_TIMEOUT_MS": "5000"})
    elapsed = time.monotonic() - started
    assert (stdout.split(b"\n", 1)[1], stderr, status) == (dump(IDENTITY) * 2, b"", 0)
    assert not any(line.startswith("INITIATE") for line in device_log)
    assert elapsed < 4  # no write waited out its 5 s


def test_late_first_reply_costs_only_its_own_query(options, tmp_path):
    # The instrument answers the start-up *IDN? only after the console gave
    # up on it; the late reply is skipped when the next query reads.
    stdout, stderr, status, device_log = run(
        options, tmp_path, b"*IDN?\n", "--personality", "answers-late-after-failed-abort")
    assert (stdout, stderr, status) == (dump(STATUS) + dump(IDENTITY), b"read usb failed\n", 0)
    assert device_log[1:3] == ['command "*IDN?"', "INITIATE_ABORT_BULK_IN tag 2"]


def test_continuation_parts_with_the_previous_tag(options, tmp_path):
    # The reply comes in 500-byte parts, each after the first carrying the
    # bTag of the request before; nothing is lost and no error is queued.
    stdout, stderr, status, _ = run(options, tmp_path, b":WAV:POIN 1000\n:WAV:DATA?\n:SYST:ERR?\n",
                                    "--personality", "continuation-echoes-previous-tag")
    assert (stderr, status) == (b"", 0)
    assert stdout == STARTUP_STDOUT + dump(block(1000)) + dump(b'0,"No error"\n')


def test_recovery_from_a_device_that_never_finishes_its_abort_is_bounded(options, tmp_path):
    started = time.monotonic()
    stdout, stderr, status, device_log = run(options, tmp_path, b"NOSUCH?\n*IDN?\n",
                                             "--personality", "abort-pends-with-silent-fifo")
    elapsed = time.monotonic() - started
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), b"read usb failed\n", 0)
    assert "INITIATE_CLEAR" in device_log
    # 300 ms transfer timeout: the query fails within 0.3 s + 0.3 s of
    # recovery. The margin is generous; this checks that recovery ends.
    assert elapsed < 10


def test_pyvisa_py_sees_the_same_bytes(options, tmp_path):
    # An independent USBTMC host, pyvisa-py, runs the console's session on
    # the same simulated instrument: the device must satisfy it as it is,
    # and every byte must be the same.
    points = 524288 - 12
    lines = [":CHAN2:SCAL 0.5", ":CHAN2:SCAL?", ":WAV:POIN %d" % points, ":WAV:DATA?"]
    console = run(options, tmp_path, "".join(line + "\n" for line in lines).encode())
    assert console[1:3] == (b"", 0)
    script = os.path.join(os.path.dirname(__file__), "pyvisa_session.py")
    host = run_on_testbed(options, tmp_path, ["--device"], [sys.executable, script, *lines],
                          environment={"PYTHONPATH": os.path.join(os.path.dirname(__file__), "..", "testbed")})
    assert host[1:3] == (b"", 0)
    assert host[0] == console[0]
    assert len(console[0]) > 32768 * 73  # the 524,288-byte reply is in both


TWO_INSTRUMENTS = [["--serial", "SIM0001"], ["--serial", "SIM0002"]]


@pytest.mark.parametrize("choice,chosen", [
    (None, "1"), ("", "1"), ("SIM0002", "2"), ("sim0002", "2"), ("SIM0001", "1"), ("1-2", "2"), ("1-1", "1"),
    ("1209:0001", "1"), ("1209:0001:SIM0002", "2"), ("1209:1:sim0002", "2"), ("SIM0003", None),
    ("1-3", None), ("1209:0002", None),
])
def test_choosing_among_instruments(options, tmp_path, choice, chosen):
    environment = {} if choice is None else {"INSTRUMENT_USB_DEVICE": choice}
    stdout, stderr, status, device_log = run(options, tmp_path, b"*IDN?\n", devices=TWO_INSTRUMENTS,
                                             environment=environment)
    if chosen is None:
        assert (stdout, stderr, status) == (b"", b"no devices", 1)
        assert not any("command" in line for line in device_log)
        return
    # The instrument's identification names the one chosen.
    serial = "SIM000" + chosen
    assert (stdout, stderr, status) == (startup_stdout(serial) + dump(identity(serial)), b"", 0)
    assert [line for line in device_log if "command" in line] == [
        chosen + ': command "*IDN?"', chosen + ': command "*IDN?"']


def test_serial_number_whose_length_counts_a_nul_terminator(options, tmp_path):
    stdout, stderr, status, _ = run(options, tmp_path, b"", "--personality", "odd-descriptors",
                                    environment={"INSTRUMENT_USB_DEVICE": "SIM0001"})
    assert (stdout, stderr, status) == (STARTUP_STDOUT, b"", 0)


def test_timeout_set_at_run_time(options, tmp_path):
    # The library waits 5 s for a reply; 300 ms from the environment makes a
    # query that is never answered fail within about a second.
    started = time.monotonic()
    stdout, stderr, status, _ = run(options, tmp_path, b"NOSUCH?\n*IDN?\n", environment=SHORT_TIMEOUT)
    elapsed = time.monotonic() - started
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), b"read usb failed\n", 0)
    assert elapsed < 3  # 0.3 s of waiting and 0.3 s of recovery at most, and start-up


def test_a_wire_trace_changes_nothing_the_console_prints(options, tmp_path):
    # A device that answers its first query only after the console gave up:
    # the trace shows the request, the timeout, the abort and what it
    # answered, and the late reply; the console's output is as without it.
    trace = tmp_path / "trace.txt"
    traced = run(options, tmp_path, b"*IDN?\n", "--personality", "answers-late-after-failed-abort",
                 environment={"INSTRUMENT_USB_TRACE": str(trace)})
    plain = run(options, tmp_path, b"*IDN?\n", "--personality", "answers-late-after-failed-abort")
    assert traced[:3] == plain[:3] == (dump(STATUS) + dump(IDENTITY), b"read usb failed\n", 0)
    events = [line.split(" ", 1)[1] if line.startswith("t=") else line for line in trace.read_text().splitlines()]
    assert events[0].startswith("# instrument-console wire trace: device opened; interface 0")
    # What the device is, for a replay.
    assert events[1] == ('# device 1209:0001 manufacturer "instrument-console project" '
                         'product "Simulated USBTMC Instrument" serial "SIM0001"')
    # At open: Bulk-IN not halted by an earlier program; nothing waits for a reply left unread.
    assert events[2] == "CTRL GET_STATUS type=0x82 value=0 index=0x82 len=2/2 done bytes=00 00"
    assert events[3].startswith("CTRL VENDOR type=0xC0 request=9 value=0 index=0x00 len=4/4 done bytes=20 80 00 01")
    assert "IN ep=0x82 len=0/512 timeout" in events
    assert "CTRL INITIATE_ABORT_BULK_IN type=0xA2 value=2 index=0x82 len=2/2 done bytes=80 02" in events
    assert any(event.startswith("IN ep=0x82") and "msg=DEV_DEP_MSG_IN tag=2 " in event for event in events)
    assert events[-1] == "# device closed"
    # A file that cannot be opened means no trace, and nothing else changes.
    assert run(options, tmp_path, b"*IDN?\n", environment={"INSTRUMENT_USB_TRACE": "/proc/no/trace"})[:3] == (
        STARTUP_STDOUT + dump(IDENTITY), b"", 0)


def test_one_bulk_in_transfer_a_reply_once_the_device_has_sent_a_zlp(options, tmp_path):
    # A reply of 52 bytes fills its transfer's last 64-byte packet, and the
    # device ends it with a ZLP; from then on the library reads each reply
    # in one transfer whatever its size, as pyvisa-py does. The waveform
    # replies are "#9", nine digits, the points and a line feed.
    trace = tmp_path / "trace.txt"
    queries = b":WAV:POIN 40\n:WAV:DATA?\n:WAV:POIN 200\n" + b":WAV:DATA?\n" * 20
    stdout, stderr, status, _ = run(options, tmp_path, queries, "--packet-size", "64",
                                    environment={"INSTRUMENT_USB_TRACE": str(trace)})
    assert (stderr, status) == (b"", 0)
    assert stdout == STARTUP_STDOUT + dump(b"#9%09d" % 40 + waveform(40) + b"\n") + dump(
        b"#9%09d" % 200 + waveform(200) + b"\n") * 20
    # What Bulk-IN read for each reply request, from the trace.
    reads = []
    for line in trace.read_text().splitlines():
        if "msg=REQUEST_DEV_DEP_MSG_IN" in line:
            reads.append([])
        elif " IN ep=0x82 " in line and reads:
            reads[-1].append(line.split(" len=")[1].split(" ")[0])
    assert reads[-20:] == [["224/16384"]] * 20


def test_a_trace_fifo_never_holds_the_console_up(options, tmp_path):
    # No program reads the FIFO: the console cannot open it, and runs as
    # without a trace (before, it waited for a reader before printing
    # anything). A reader that stops reading: the console goes on, its
    # output whole; the trace holds whole lines only, dropped ones counted.
    fifo = tmp_path / "trace.fifo"
    os.mkfifo(fifo)
    queries = b"*IDN?\n" * 300 + b":WAV:POIN 100000\n:WAV:DATA?\n"
    plain = run(options, tmp_path, queries)
    assert plain[1:3] == (b"", 0) and len(plain[0].splitlines()) > 6000
    assert run(options, tmp_path, queries, environment={"INSTRUMENT_USB_TRACE": str(fifo)})[:3] == plain[:3]
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        traced = run(options, tmp_path, queries, environment={"INSTRUMENT_USB_TRACE": str(fifo)})
        held = b""
        while chunk := os.read(reader, 65536):
            held += chunk
    finally:
        os.close(reader)
    assert traced[:3] == plain[:3]
    lines = held.decode().splitlines(keepends=True)
    assert lines[0].startswith("# instrument-console wire trace: device opened")
    assert all(line.endswith("\n") and (line.startswith("t=") or line.startswith("# ")) for line in lines)
    assert 60 * 1024 < len(held) <= 64 * 1024 < 300 * 3 * 100  # a full pipe: the rest was dropped


def test_an_interface_a_console_holds_is_in_use_for_another_program(options, tmp_path):
    # While the console runs, its claim is exclusive: instrument-control is
    # told the instrument is in use; once the console has ended, it is not.
    script = tmp_path / "both.sh"
    script.write_text(
        'mkfifo "$1/lines"\n'
        ': > "$1/console.out"\n'  # there before the wait below reads it, whenever the console's shell opens it
        '"$2" < "$1/lines" > "$1/console.out" & console=$!\n'
        'exec 3> "$1/lines"\n'
        'echo "*IDN?" >&3\n'
        'while [ $(wc -l < "$1/console.out") -lt 9 ]; do sleep 0.05; done\n'  # its *IDN? answered: idle
        '"$3" status; echo "status $?"\n'
        'exec 3>&-\n'
        'wait $console\n'
        '"$3" status; echo "status $?"\n')
    # The console's own timeout is the default: on a loaded machine its
    # query must not time out while instrument-control is refused.
    done = run_on_testbed(options, tmp_path, ["--device"], ["sh", str(script), str(tmp_path), options.console,
                                                            options.control])
    assert done[:3] == (
        b"status 1\n0x20: ESB\nstatus 0\n", b"instrument-control: in use by another program\n", 0)
    assert (tmp_path / "console.out").read_bytes() == STARTUP_STDOUT + dump(IDENTITY)


def test_two_consoles_on_two_instruments_at_once(options, tmp_path):
    # Each chosen by its serial number; each opens the other's instrument
    # only to read its serial. Every reply in step, and from its own
    # instrument (each has its own channel scale).
    queries = 1000
    script = tmp_path / "two.sh"
    script.write_text(
        'for n in 1 2; do\n'
        '  { echo ":CHAN1:SCAL $n"; i=0; while [ $i -lt %d ]; do echo "*IDN?"; echo ":CHAN1:SCAL?"; '
        'i=$((i+1)); done; } | INSTRUMENT_USB_DEVICE=SIM000$n "$2" > "$1/console$n.out" 2> "$1/console$n.err" &\n'
        'done\n'
        'wait\n' % queries)
    done = run_on_testbed(options, tmp_path, ["--device", "--device", "--serial", "SIM0002"],
                          ["sh", str(script), str(tmp_path), options.console], environment=SHORT_TIMEOUT,
                          timeout=RUN_TIMEOUT_SECONDS * 2)
    assert done[1:3] == (b"", 0)
    for n in (1, 2):
        assert (tmp_path / f"console{n}.err").read_bytes() == b""
        assert (tmp_path / f"console{n}.out").read_bytes() == startup_stdout(f"SIM000{n}") + (
            dump(identity(f"SIM000{n}")) + dump(b"%d.000000E+00\n" % n)) * queries


def run_paced(options, tmp_path, steps, *device_options, environment=None):
    """Runs the console with its lines typed at a pace: `steps` are (seconds
    to wait, line) pairs; `device_options` describe the instrument (and,
    after a further "--device", the next). Returns what run() does, with the wall time and the
    CPU time of the harness and the console."""
    log = tmp_path / "device.log"
    command = [options.harness, "--device", *device_options, "--log", str(log), "--", options.console]
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment_for(options, tmp_path, {**SHORT_TIMEOUT, **(environment or {})}))
    for wait, line in steps:
        time.sleep(wait)
        process.stdin.write(line + b"\n")
        process.stdin.flush()
    stdout, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
    elapsed = time.monotonic() - started
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    return stdout, stderr, process.returncode, log.read_text().splitlines(), elapsed, cpu


AWAY_SECONDS = 1.5


# Where the instrument goes: the options that unplug it, the line that does,
# and what that line's failure prints.
UNPLUGGED = pytest.mark.parametrize("unplugged,trigger,failed", [
    # Idle: the command is done, then the cable is pulled.
    (["--unplug-on", ":CHAN1:SCAL 2"], b":CHAN1:SCAL 2", b""),
    # During a command: its transfer is in flight when the device goes.
    (["--unplug-during", ":CHAN1:SCAL 2"], b":CHAN1:SCAL 2", b"write usb failed\n"),
    # During a long reply: 50,000 of its 100,012 bytes have come.
    (["--unplug-after-bytes", "50000"], b":WAV:DATA?", b"read usb failed\n"),
], ids=["idle", "during a command", "during a long reply"])


@pytest.mark.parametrize("packet_size", ["512", "64"])
@UNPLUGGED
def test_an_instrument_switched_off_and_on_mid_session(options, tmp_path, unplugged, trigger, failed, packet_size):
    # While it is away each line fails at once, and nothing hangs or spins;
    # once it is back (powered on afresh), the next query is answered, with
    # no restart.
    steps = [(0, b":WAV:POIN 100000"), (0, b"*IDN?"), (0.3, trigger),
             (0.2, b"*IDN?"), (0.2, b":CHAN1:SCAL 3"), (0.2, b":CHAN1:SCAL?"),
             (AWAY_SECONDS, b"*IDN?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, device_log, elapsed, cpu = run_paced(
        options, tmp_path, steps, "--packet-size", packet_size, *unplugged, "--away", str(int(AWAY_SECONDS * 1000)))
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(IDENTITY) + dump(b"1.000000E+00\n"),
        failed + b"write usb failed\n" * 3, 0)
    assert "unplugged" in device_log and "plugged in as /dev/bus/usb/001/003" in device_log
    assert device_log[-4:] == ['command "*IDN?"', 'command ":CHAN1:SCAL?"', "release", "driver attached"]
    paced = sum(wait for wait, _ in steps)
    assert elapsed < paced + 3  # no line waited out more than the time budget
    assert cpu < 1.5  # nothing spun while the instrument was away


@pytest.mark.parametrize("packet_size", ["512", "64"])
@UNPLUGGED
def test_the_first_line_after_the_instrument_is_back_is_answered(options, tmp_path, unplugged, trigger, failed,
                                                                 packet_size):
    # Away for 100 ms, between two lines: the handle left is stale. It is
    # given up before the next line's first transfer, and that line reaches
    # the instrument back again.
    steps = [(0, b":WAV:POIN 100000"), (0, b"*IDN?"), (0.3, trigger), (1.0, b"*IDN?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, device_log, _, _ = run_paced(
        options, tmp_path, steps, "--packet-size", packet_size, *unplugged, "--away", "100")
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(IDENTITY) + dump(b"1.000000E+00\n"), failed, 0)
    assert "plugged in as /dev/bus/usb/001/003" in device_log


@pytest.mark.parametrize("packet_size", ["512", "64"])
@pytest.mark.parametrize("personality,queries,failed", [
    # Its firmware stuck at the first request for a reply: Bulk-IN silent,
    # the abort finding nothing in progress, INITIATE_CLEAR unanswered. The
    # start-up *IDN? fails, the next query fails and brings the reset, and
    # the third is answered; every later one too.
    ("deaf-until-reset", 5, b"read usb failed\n" * 2),
    # From its first request for a reply Bulk-OUT NAKs every packet; its
    # Bulk-OUT abort says SUCCESS all the same. The start-up *IDN? hears
    # nothing, the next query's command is not taken: a second exchange
    # unheard, so the clear, unanswered, and the reset. The third is answered.
    ("deaf-nak-until-reset", 3, b"read usb failed\nwrite usb failed\n"),
], ids=["silent on Bulk-IN", "NAKs on Bulk-OUT"])
def test_a_deaf_instrument_comes_back_within_the_session(options, tmp_path, personality, queries, failed,
                                                         packet_size):
    started = time.monotonic()
    stdout, stderr, status, device_log = run(
        options, tmp_path, b"*IDN?\n" * queries, "--personality", personality, "--packet-size", packet_size)
    elapsed = time.monotonic() - started
    assert (stdout, stderr, status) == (dump(STATUS) + dump(IDENTITY) * (queries - 1), failed, 0)
    assert device_log.count("RESET") == 1 and device_log.count("INITIATE_CLEAR: no answer") == 1
    assert elapsed < 2 * (0.3 + 0.3) + 3  # two exchanges of T and recovery at most, and start-up


def test_a_clear_the_instrument_does_not_answer_is_said_to_be_unanswered(options, tmp_path):
    # A console leaves the instrument deaf (its start-up query heard
    # nothing); instrument-control's clear then gets no answer.
    script = tmp_path / "deafen.sh"
    script.write_text('echo exit | "$1"\n"$2" clear; echo "status $?"\n')
    stdout, stderr, _, _ = run_on_testbed(options, tmp_path, ["--device", "--personality", "deaf-until-reset"],
                                          ["sh", str(script), options.console, options.control],
                                          environment=SHORT_TIMEOUT)
    assert stdout.endswith(b"status 1\n")
    assert stderr == b"read usb failed\ninstrument-control: clear: INITIATE_CLEAR: no answer in time\n"


# The library's reason lines, on: each names why a line failed, before the
# console's own message, once a spell.
REASONS = {"INSTRUMENT_USB_REASONS": "on"}
NOTHING_HEARD = b"InstrumentUsb: timeout: no reply within 300 ms, and nothing at all heard from the instrument\n"


@pytest.mark.parametrize("stdin,device_options,stdout,stderr", [
    # In step: not a word.
    (b":CHAN1:SCAL 2\n*IDN?\n", [], STARTUP_STDOUT + dump(IDENTITY), b""),
    # A query it never answers, twice, an answered one, then again: named
    # once a spell.
    (b"NOSUCH?\nNOSUCH?\n*IDN?\nNOSUCH?\n", [], STARTUP_STDOUT + dump(IDENTITY),
     NOTHING_HEARD + b"read usb failed\n" * 2 + NOTHING_HEARD + b"read usb failed\n"),
    # A command it refuses.
    (b":STALL\n*IDN?\n", ["--stall-on", ":STALL"], STARTUP_STDOUT + dump(IDENTITY),
     b"InstrumentUsb: the instrument refused it (stall)\nwrite usb failed\n"),
    # Held by another program: the reason comes before the start-up dump's
    # status bytes (zeros), and is not said again.
    (b"*IDN?\n", ["--held-by", "another-program"], dump(bytes(4)),
     b"InstrumentUsb: in use by another program\n" + b"write usb failed\n" * 2),
    # Deaf until reset: the reset is said when it happens.
    (b"*IDN?\n*IDN?\n", ["--personality", "deaf-until-reset"], dump(STATUS) + dump(IDENTITY),
     NOTHING_HEARD + b"read usb failed\nInstrumentUsb: the instrument answered no clear: it has been reset\n"
     b"read usb failed\n"),
], ids=["in step", "a query never answered", "refused", "held", "deaf"])
def test_reason_lines(options, tmp_path, stdin, device_options, stdout, stderr):
    assert run(options, tmp_path, stdin, *device_options, environment=REASONS)[:3] == (stdout, stderr, 0)


def test_reason_lines_for_an_instrument_away_and_back(options, tmp_path):
    steps = [(0, b"*IDN?"), (0.3, b":CHAN1:SCAL 2"), (0.3, b"*IDN?"), (0, b"*RST"), (AWAY_SECONDS, b"*IDN?"),
             (0, b"NOSUCH?")]
    stdout, stderr, status, _, _, _ = run_paced(options, tmp_path, steps, "--unplug-on", ":CHAN1:SCAL 2", "--away",
                                                str(int(AWAY_SECONDS * 1000)), environment=REASONS)
    assert (stdout, status) == (STARTUP_STDOUT + dump(IDENTITY) + dump(IDENTITY), 0)
    assert stderr == (b"InstrumentUsb: the instrument went away: every line fails until it is back\n"
                      + b"write usb failed\n" * 2 + b"InstrumentUsb: the instrument is back\n"
                      + NOTHING_HEARD + b"read usb failed\n")


@pytest.mark.parametrize("choice,named", [("sim0009", b"SIM0001, SIM0002"), ("1209:0009", b"1209:0001, 1209:0001"),
                                          ("1-7", b"1-1, 1-2")])
def test_a_choice_that_matches_none_names_what_is_attached(options, tmp_path, choice, named):
    stdout, stderr, status, _ = run(options, tmp_path, b"*IDN?\n", devices=[[], ["--serial", "SIM0002"]],
                                    environment={**REASONS, "INSTRUMENT_USB_DEVICE": choice})
    assert (stdout, stderr, status) == (
        b"", b"InstrumentUsb: INSTRUMENT_USB_DEVICE=%s matches none of: %s\nno devices" % (choice.encode(), named), 1)


@AS_ANOTHER_USER
def test_reason_line_for_an_instrument_the_user_may_not_open(options):
    stdout, stderr, status, _ = run_as_nobody(options, ["--device", "--node-mode", "0600"], [options.console],
                                              stdin=b"*IDN?\n", environment={**SHORT_TIMEOUT, **REASONS})
    assert (stdout, stderr, status) == (
        dump(bytes(4)), b"InstrumentUsb: permission denied: the udev rule lets in the person at the seat and the "
        b"plugdev group: install it, or join plugdev and log in again\n" + b"write usb failed\n" * 2, 0)


@pytest.mark.parametrize("languages", ["0407", "short", "stall"])
def test_a_serial_number_in_another_language_or_without_one_is_read(options, tmp_path, languages):
    # String descriptor 0 lists German alone, lists nothing, or stalls:
    # the serial number is read all the same, and chooses the instrument
    # (libusb's own reader gave up on the last two: "no devices").
    stdout, stderr, status, _ = run(options, tmp_path, b"*IDN?\n",
                                    devices=[[], ["--serial", "SIM0002", "--languages", languages]],
                                    environment={"INSTRUMENT_USB_DEVICE": "SIM0002"})
    assert (stdout, stderr, status) == (startup_stdout("SIM0002") + dump(identity("SIM0002")), b"", 0)


# Never another instrument: what binds the session to its own.

@pytest.mark.parametrize("other,chosen", [("SIM0002", None), ("SIM0001", None), ("SIM0001", "1-1")],
                         ids=["another instrument", "a twin", "a twin, chosen by port"])
def test_a_power_cycle_never_hands_the_session_to_another_instrument(options, tmp_path, other, chosen):
    # Two instruments, the second another one or a twin with the same serial
    # number (cheap instruments of one model share one); the console takes
    # the first. While it is away every line fails at once, though the
    # second is there and may answer to the same serial number; once it is
    # back (powered on afresh) on its port its lines reach it again, and the
    # second hears nothing.
    steps = [(0, b"*IDN?"), (0.3, b":CHAN1:SCAL 2"), (0.3, b"*RST"), (0, b":OUTP ON"), (0, b"*IDN?"),
             (0, b":CHAN1:SCAL?"), (AWAY_SECONDS + 0.5, b"*IDN?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, device_log, _, _ = run_paced(
        options, tmp_path, steps, "--unplug-on", ":CHAN1:SCAL 2", "--away", str(int(AWAY_SECONDS * 1000)),
        "--device", "--serial", other, environment={"INSTRUMENT_USB_DEVICE": chosen} if chosen else {})
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(IDENTITY) + dump(b"1.000000E+00\n"),
        b"write usb failed\n" * 4, 0)
    assert not any(line.startswith("2: command") for line in device_log)
    assert [line for line in device_log if line.startswith("1: command")][-2:] == [
        '1: command "*IDN?"', '1: command ":CHAN1:SCAL?"']


def test_an_instrument_back_beside_a_twin_is_not_taken(options, tmp_path):
    # The console binds SIM0001 by its serial number: it is the only one.
    # While it runs a second console's instrument comes back as a twin
    # (SIM0001); then the first is switched off and on. Which of the two
    # is its own cannot be told: neither is taken, and the reason says what
    # to do.
    script = tmp_path / "twin.sh"
    script.write_text(
        "( sleep 0.3; echo ':CHAN1:SCAL 2' | INSTRUMENT_USB_DEVICE=SIM0002 \"$1\" >/dev/null ) &\n"
        "( sleep 1.2; echo ':CHAN1:SCAL 3'; sleep 1.2; echo '*IDN?'; echo ':OUTP ON' ) | \"$1\"\n"
        "wait\n")
    stdout, stderr, status, device_log = run_on_testbed(
        options, tmp_path,
        ["--device", "--unplug-on", ":CHAN1:SCAL 3", "--device", "--serial", "SIM0002", "--unplug-on",
         ":CHAN1:SCAL 2", "--serial-on-return", "SIM0001"],
        ["sh", str(script), options.console], environment={**SHORT_TIMEOUT, **REASONS}, log=True)
    assert (stdout, status) == (STARTUP_STDOUT, 0)
    assert stderr == (b"InstrumentUsb: the instrument cannot be told from its twin: more than one attached "
                      b"instrument is 1209:0001 with serial number SIM0001; choose it by port (instrument-list "
                      b"shows where each is plugged) and restart the console\n" + b"write usb failed\n" * 2)
    for device in ("1", "2"):  # each came back, and was sent nothing since
        lines = [line for line in device_log if line.startswith(device + ": ")]
        back = [i for i, line in enumerate(lines) if " plugged in as " in line]
        assert len(back) == 1 and not any(" command " in line for line in lines[back[0]:]), lines


def test_an_instrument_without_a_serial_number_is_never_another_on_its_port(options, tmp_path):
    # Bound by its port, VID:PID and having no serial number: another
    # instrument plugged into that port (one with a serial number) is not
    # it, and its lines keep failing.
    steps = [(0, b"*IDN?"), (0.3, b":CHAN1:SCAL 2"), (1.0, b"*IDN?"), (0, b":OUTP ON")]
    stdout, stderr, status, device_log, _, _ = run_paced(
        options, tmp_path, steps, "--serial", "", "--serial-on-return", "SIM0009", "--unplug-on", ":CHAN1:SCAL 2")
    assert (stdout, stderr, status) == (startup_stdout("") + dump(identity("")), b"write usb failed\n" * 2, 0)
    back = device_log.index("plugged in as /dev/bus/usb/001/003")
    assert not any(line.startswith("command") for line in device_log[back:])


def test_a_power_cycle_between_two_lines_is_said(options, tmp_path):
    # No line fails: the instrument went and came back between two. What
    # was set on it is gone, and that is said, once.
    steps = [(0, b":CHAN1:SCAL 2"), (1.0, b":CHAN1:SCAL?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, _, _, _ = run_paced(options, tmp_path, steps, "--unplug-on", ":CHAN1:SCAL 2",
                                                "--away", "100", environment=REASONS)
    assert (stdout, status) == (STARTUP_STDOUT + dump(b"1.000000E+00\n") * 2, 0)
    assert stderr == (b"InstrumentUsb: the instrument was switched off and on since the last line: it is back, "
                      b"with its power-on settings\n")


# Never a reset for a busy instrument.

@pytest.mark.parametrize("lines", [
    # A measurement of 2.5 T + 1 s: its query fails, the next is answered.
    [(0, b"*OPC?"), (2.0, b"*IDN?")],
    # A command typed during a calibration: Bulk-OUT does not take it.
    [(0, b":CAL:STAR"), (0, b":CHAN1:SCAL 2"), (2.0, b"*IDN?")],
], ids=["a measurement", "a calibration"])
def test_a_busy_instrument_is_never_reset(options, tmp_path, lines):
    stdout, stderr, status, device_log, _, _ = run_paced(
        options, tmp_path, lines, "--personality", "busy-control-nak", "--busy-ms", "1750", environment=REASONS)
    assert (stdout, status) == (STARTUP_STDOUT + dump(IDENTITY), 0)
    assert b"reset" not in stderr and stderr.endswith(b"usb failed\n")
    assert any(line.startswith("busy: class request") for line in device_log)
    assert not any(line.startswith("INITIATE_CLEAR") or line == "RESET" for line in device_log)


# What a device says about itself never reaches the terminal raw.
ESCAPES = "SIM\x1b[2J\x1b]0;owned\x07"
ESCAPES_SHOWN = b"SIM\\x1B[2J\\x1B]0;owned\\x07"


def test_a_serial_number_with_escape_sequences_is_shown_harmless(options, tmp_path):
    stdout, stderr, status, _ = run(options, tmp_path, b"*IDN?\n", devices=[["--serial", ESCAPES]],
                                    environment={**REASONS, "INSTRUMENT_USB_DEVICE": "SIM\x1b[8m"})
    assert (stdout, stderr, status) == (
        b"", b"InstrumentUsb: INSTRUMENT_USB_DEVICE=SIM\\x1B[8m matches none of: " + ESCAPES_SHOWN + b"\nno devices",
        1)


# Said right.

@pytest.mark.parametrize("value", [" 1-1", "1-1 ", "SIM0001 "])
def test_blanks_around_the_device_setting_are_no_part_of_it(options, tmp_path, value):
    # cmd's "set INSTRUMENT_USB_DEVICE=1-1 & instrument-console" keeps the blank.
    stdout, stderr, status, _ = run(options, tmp_path, b"*IDN?\n", environment={"INSTRUMENT_USB_DEVICE": value})
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), b"", 0)


@pytest.mark.parametrize("value", ["30s", "1e4", "0"])
def test_a_timeout_setting_that_cannot_be_used_is_said_once(options, tmp_path, value):
    stdout, stderr, status, _ = run(options, tmp_path, b"*IDN?\n",
                                    environment={**REASONS, "INSTRUMENT_USB_TIMEOUT_MS": value})
    assert (stdout, status) == (STARTUP_STDOUT + dump(IDENTITY), 0)
    assert stderr == (b"InstrumentUsb: INSTRUMENT_USB_TIMEOUT_MS=%s is not used: not a whole number of "
                      b"milliseconds from 1 to 3600000; the timeout is 5000 ms\n" % value.encode())


def test_a_refused_vendor_read_says_which_request_and_what_it_means(options, tmp_path):
    # A standard USBTMC instrument has no vendor request 9.
    stdout, stderr, status, _ = run(options, tmp_path, b"", "--personality", "small-device-stack",
                                    environment=REASONS)
    assert (stdout, status) == (dump(bytes(4)) + dump(IDENTITY), 0)
    assert stderr == (b"InstrumentUsb: the instrument refused vendor request 9 (stall): instruments without it "
                      b"give zero status bytes\n")


def test_a_clear_answered_with_zeros_is_an_answer(options, tmp_path):
    # Every class request answered with status 0x00: the unanswered query's
    # abort and clear were answered, and the instrument is not reset.
    stdout, stderr, status, device_log = run(options, tmp_path, b"NOSUCH?\n*IDN?\n", "--personality",
                                             "class-status-zero", environment=REASONS)
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), NOTHING_HEARD + b"read usb failed\n", 0)
    assert "RESET" not in device_log and "class request 5: zeros" in device_log


def test_replies_with_the_commands_btag_are_shown(options, tmp_path):
    # A firmware that answers with the command's bTag, not the request's:
    # every reply shown, at once, and that said once.
    stdout, stderr, status, device_log = run(options, tmp_path, b"*IDN?\n:CHAN1:SCAL?\n*IDN?\n", "--personality",
                                             "command-btag-replies", environment=REASONS)
    assert (stdout, status) == (STARTUP_STDOUT + dump(IDENTITY) + dump(b"1.000000E+00\n") + dump(IDENTITY), 0)
    assert stderr == (b"InstrumentUsb: the instrument answers with its command's bTag, not its request's: taken as "
                      b"the answer\n")
    assert not any(line.startswith("INITIATE") for line in device_log)


def command_header(tag, size):
    """The header of a command message, as the console sends it."""
    return bytes([1, tag, 255 - tag, 0]) + size.to_bytes(4, "little") + bytes([1, 0, 0, 0])


def test_replies_without_a_header_are_shown_as_they_came(options, tmp_path):
    # A firmware that answers every message at once, without a header, with
    # the twelve bytes its receive buffer begins with: every reply shown as
    # it came, in step after a command, that said once, and nothing reset.
    started = time.monotonic()
    stdout, stderr, status, device_log = run(options, tmp_path, b":CHAN1:SCAL 2\n:CHAN1:SCAL?\n*IDN?\n",
                                             "--personality", "headerless-replies", environment=REASONS)
    assert (stdout, status) == (
        dump(STATUS) + dump(IDENTITY + command_header(1, 5)) + dump(b"2.000000E+00\n" + command_header(4, 12))
        + dump(IDENTITY + command_header(6, 5)), 0)
    assert stderr == b"InstrumentUsb: the instrument sends no USBTMC header: its replies are shown as they came\n"
    assert not any(line.startswith("INITIATE") or line == "RESET" for line in device_log)
    assert time.monotonic() - started < 2  # no query waited its 300 ms


def test_a_device_that_lags_one_request_behind_is_brought_back_in_step(options, tmp_path):
    # It kept a request an earlier program left, through every abort: the
    # start-up *IDN? gets the reply with that request's bTag, skipped (said
    # so), and fails; from the next query on, every reply is in step.
    stdout, stderr, status, device_log = run(options, tmp_path, b":CHAN1:SCAL?\n*IDN?\n:CHAN1:SCAL?\n*IDN?\n",
                                             "--personality", "lagging-request", environment=REASONS)
    assert (stdout, status) == (dump(STATUS) + (dump(b"1.000000E+00\n") + dump(IDENTITY)) * 2, 0)
    assert stderr == (b"InstrumentUsb: timeout: no reply to this query within 300 ms; the instrument sent a reply to "
                      b"another request (another bTag), skipped\nread usb failed\n"
                      b"InstrumentUsb: the instrument kept a request through its abort and answered one request "
                      b"behind: brought back in step\n")
    assert "RESET" not in device_log


def _firmware_session(personality):
    """What the console shows of the session below on firmware that bends
    the protocol: (standard output, standard error)."""
    scale = dump(b"5.000000E-01\n")
    if personality == "command-btag-replies":
        return STARTUP_STDOUT + scale + dump(IDENTITY) + dump(b"1.000000E+00\n"), b""
    if personality == "lagging-request":
        # The first query of each session (the one before the power cycle
        # too) meets the request the device kept, and fails; then in step.
        return dump(STATUS) + scale + dump(b"1.000000E+00\n"), b"read usb failed\n" * 2
    return (dump(STATUS) + dump(IDENTITY + command_header(1, 5)) + dump(b"5.000000E-01\n" + command_header(4, 12))
            + dump(IDENTITY + command_header(1, 5)) + dump(b"1.000000E+00\n" + command_header(3, 12)), b"")


@pytest.mark.parametrize("personality", ["command-btag-replies", "lagging-request", "headerless-replies"])
def test_firmware_that_bends_the_protocol_takes_commands_queries_and_a_power_cycle(options, tmp_path, personality):
    steps = [(0, b":CHAN2:SCAL 0.5"), (0, b":CHAN2:SCAL?"), (0.3, b":CHAN1:SCAL 2"), (1.0, b"*IDN?"),
             (0, b":CHAN2:SCAL?")]
    stdout, stderr, status, device_log, _, _ = run_paced(options, tmp_path, steps, "--personality", personality,
                                                         "--unplug-on", ":CHAN1:SCAL 2")
    assert (stdout, stderr, status) == (*_firmware_session(personality), 0)
    assert "plugged in as /dev/bus/usb/001/003" in device_log and "RESET" not in device_log
