"""instrument-control against simulated USB488 instruments under umockdev:
each request as the device sees it, the line printed, the exit status, and
a plain refusal where the capabilities lack the request."""
import os
import subprocess
import sys
import time

import pytest

from device_sessions import CONTROL_REQUESTS, status_tags_unnamed
from testbed import run_into_a_full_disk, run_on_testbed


def control(options, tmp_path, request, *device_options, devices=1, environment=None):
    stdout, stderr, status, log = run_on_testbed(
        options, tmp_path, ["--device", *device_options] * devices, [options.control, request],
        environment={"INSTRUMENT_USB_TIMEOUT_MS": "300", **(environment or {})}, log=True)
    sent = status_tags_unnamed(
        [line for line in log if line not in ("claim, driver detached", "release", "driver attached")])
    return stdout.decode(), stderr.decode(), status, sent


@pytest.mark.parametrize("request_,device,stdout,sent", [row[1:] for row in CONTROL_REQUESTS],
                         ids=[row[0] for row in CONTROL_REQUESTS])
def test_each_request_as_the_instrument_sees_it(options, tmp_path, request_, device, stdout, sent):
    assert control(options, tmp_path, request_, *device) == (stdout, "", 0, sent)


@pytest.mark.parametrize("request_,lacks,what", [
    ("status", "usb488", "READ_STATUS_BYTE (its interface is not USB488)"),
    ("remote", "ren", "REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT (its capabilities say so)"),
    ("local", "ren", "REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT (its capabilities say so)"),
    ("lockout", "usb488", "REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT (its capabilities say so)"),
    ("trigger", "trigger", "TRIGGER (its capabilities say so)"),
    ("pulse", "pulse", "INDICATOR_PULSE (its capabilities say so)"),
])
def test_a_request_the_instrument_lacks_is_refused_and_not_sent(options, tmp_path, request_, lacks, what):
    assert control(options, tmp_path, request_, "--lacks", lacks) == (
        "", "instrument-control: %s: the instrument lacks %s; nothing sent\n" % (request_, what), 1, [])


def test_failures_say_which_step_and_what_came_back(options, tmp_path):
    # A clear that stays PENDING is given up within the time budget.
    stdout, stderr, status, sent = control(options, tmp_path, "clear", "--personality", "clear-hangs")
    assert (stdout, stderr, status) == ("", "instrument-control: clear: CHECK_CLEAR_STATUS: no answer in time\n", 1)
    assert sent[:2] == ["INITIATE_CLEAR", "CHECK_CLEAR_STATUS"]
    # A device that stalls the class requests (this one stalls vendor ones too).
    assert control(options, tmp_path, "capabilities", "--personality", "freezes-on-set-interface")[2] == 0


@pytest.mark.parametrize("device_options,devices,environment,stderr", [
    ([], 0, None, "instrument-control: no devices\n"),
    ([], 1, {"INSTRUMENT_USB_DEVICE": "SIM0009"},
     "instrument-control: INSTRUMENT_USB_DEVICE=SIM0009 matches none of: SIM0001\n"),
    (["--held-by", "another-program"], 1, None, "instrument-control: in use by another program\n"),
])
def test_no_instrument_to_ask(options, tmp_path, device_options, devices, environment, stderr):
    assert control(options, tmp_path, "status", *device_options, devices=devices,
                   environment=environment) == ("", stderr, 1, [])


@pytest.mark.parametrize("arguments,message", [
    ([], "which request?"), (["status", "clear"], "one request at a time"), (["reset"], "unknown request reset"),
    (["wait-srq", "100", "200"], "one request at a time")])
def test_usage_errors(options, arguments, message):
    done = subprocess.run([options.control, *arguments], capture_output=True, timeout=60)
    assert (done.stdout, done.returncode) == (b"", 2)
    assert done.stderr.decode().startswith("instrument-control: %s\nusage: instrument-control REQUEST [MS]\n" % message)
    assert subprocess.run([options.control, "--help"], capture_output=True).stdout.startswith(b"usage:")
    for wait in ["0", "-5", "1.5", "86400001", "soon", "99999999999999999999"]:
        done = subprocess.run([options.control, "wait-srq", wait], capture_output=True, timeout=60)
        assert (done.stdout, done.stderr.decode(), done.returncode) == (
            b"", "instrument-control: wait-srq: %s is no time: MS is a whole number of milliseconds, 1 to 86400000\n"
            % wait, 2)


def test_a_service_request_waiting_is_said_beside_the_status_byte(options, tmp_path):
    # The instrument requested service before the serial poll: its SRQ
    # notification comes first on interrupt-IN, then the poll's answer.
    assert control(options, tmp_path, "status", "--srq-after", "0") == (
        "0x20: ESB (the instrument had requested service: 0x60)\n", "", 0, ["SRQ", "READ_STATUS_BYTE"])


@pytest.mark.parametrize("request_,device,stdout,stderr,status,seconds", [
    ("wait-srq", ["--srq-after", "0"], "0x60: ESB, RQS\n", "", 0, (0, 2)),
    ("wait-srq 3000", ["--srq-after", "500"], "0x60: ESB, RQS\n", "", 0, (0.5, 2.5)),
    ("wait-srq 400", [], "", "instrument-control: wait-srq: a service request: no answer in time\n", 1, (0.4, 2)),
    ("wait-srq", ["--lacks", "interrupt"], "", "instrument-control: wait-srq: the instrument lacks the interrupt-IN "
     "endpoint that service requests come on (its interface says so); nothing sent\n", 1, (0, 2)),
], ids=["already requested", "requested while it waits", "none in time", "no interrupt-IN"])
def test_waiting_for_a_service_request(options, tmp_path, request_, device, stdout, stderr, status, seconds):
    started = time.monotonic()
    got = run_on_testbed(options, tmp_path, ["--device", *device], [options.control, *request_.split()],
                         environment={"INSTRUMENT_USB_TIMEOUT_MS": "300"})
    elapsed = time.monotonic() - started
    assert (got[0].decode(), got[1].decode(), got[2]) == (stdout, stderr, status)
    assert seconds[0] <= elapsed < seconds[1]


def test_the_service_request_recipe_of_the_manual(options, tmp_path):
    # The instrument is told to request service when its operations are
    # complete, the console ends, and the script waits: the request comes
    # from the instrument's own status registers (*SRE, *ESE, *OPC).
    script = tmp_path / "recipe.sh"
    script.write_text('printf "*SRE 32;*ESE 1\\n*OPC\\n" | "$1" >/dev/null\n'
                      '"$2" wait-srq 2000\n')
    stdout, stderr, status, log = run_on_testbed(options, tmp_path, ["--device"],
                                                 ["sh", str(script), options.console, options.control], log=True)
    assert (stdout.decode(), stderr.decode(), status) == ("0x60: ESB, RQS\n", "", 0)
    assert log[log.index('command "*OPC"') + 1] == "SRQ"


def test_a_trigger_the_instrument_stalls_is_said_to_be_refused(options, tmp_path):
    assert control(options, tmp_path, "trigger", "--stall-on", "TRIGGER") == (
        "", "instrument-control: trigger: TRIGGER on Bulk-OUT: stalled (the instrument refused it)\n", 1,
        ["stall on TRIGGER", "CLEAR_HALT bulk-out"])


def test_an_answer_that_cannot_be_written_is_a_failure(options, tmp_path):
    assert run_into_a_full_disk(options, tmp_path, [options.control, "status"]) == (
        "instrument-control: standard output cannot be written: No space left on device\n", 2)


def test_an_instrument_switched_off_and_on_between_two_requests(options, tmp_path):
    # A console pulls the cable (the device goes right after its command);
    # while it is away instrument-control finds no instrument at once, and
    # once it is back, the request is answered.
    script = tmp_path / "requests.sh"
    script.write_text('echo ":CHAN1:SCAL 2" | "$1"\n'
                      '"$2" status; echo "status $?"\n'
                      'sleep 2\n'
                      '"$2" status; echo "status $?"\n')
    stdout, stderr, _, _ = run_on_testbed(
        options, tmp_path, ["--device", "--unplug-on", ":CHAN1:SCAL 2", "--away", "1000"],
        ["sh", str(script), options.console, options.control], environment={"INSTRUMENT_USB_TIMEOUT_MS": "300"})
    assert stdout.decode().endswith("status 1\n0x20: ESB\nstatus 0\n")
    assert stderr.decode() == "instrument-control: no devices\n"


# A program that loads the library and leaves SIGPIPE at its default, as
# programs we do not write may: one query, its reply printed.
DEFAULT_SIGPIPE_PROGRAM = """
import ctypes, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
library = ctypes.CDLL("libInstrumentUsb.so")
reply, length = ctypes.create_string_buffer(1 << 19), ctypes.c_int(0)
if (library.GetDeviceNum() != 1 or not library.WriteUSB(0, 1, 1, 5, b"*IDN?")
        or not library.WriteUSB(0, 2, 2, 0, None) or not library.ReadUSB(0, ctypes.byref(length), reply)):
    sys.exit("the query failed")
sys.stdout.buffer.write(reply.raw[:length.value])
"""


@pytest.mark.parametrize("command", [["control", "capabilities"], ["control", "status"], ["control", "clear"],
                                     ["list"], ["python"]], ids=" ".join)
def test_a_trace_whose_reader_quits_never_ends_the_program(options, tmp_path, command):
    # The FIFO's reader takes the first bytes and quits, as head or a
    # crashed viewer does: the program runs on as without a trace.
    programs = {"control": [options.control], "list": [options.list],
                "python": [sys.executable, "-c", DEFAULT_SIGPIPE_PROGRAM]}
    run = [*programs[command[0]], *command[1:]]
    plain = run_on_testbed(options, tmp_path, ["--device"], run)
    assert plain[1:3] == (b"", 0)
    fifo = tmp_path / "trace.fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["head", "-c", "1", str(fifo)], stdout=subprocess.DEVNULL)
    time.sleep(0.2)  # head waits in its open: a writer's open finds a reader
    traced = run_on_testbed(options, tmp_path, ["--device"], run, environment={"INSTRUMENT_USB_TRACE": str(fifo)})
    if command[0] == "list":  # it checks the setting and says so, and writes no trace: the reader still waits
        reader.kill()
        assert reader.wait(timeout=10) == -9
        assert b"\ntrace: appended to " in traced[0] and traced[1:3] == plain[1:3]
    else:
        assert reader.wait(timeout=10) == 0
        assert traced[:3] == plain[:3]


def test_a_status_byte_is_the_answer_to_its_own_request(options, tmp_path):
    # The instrument's first notification comes 500 ms late: the first
    # serial poll gives up (T = 200 ms) and leaves it waiting. The status
    # byte then changes (*CLS clears ESB), and a new process's poll must
    # show the byte its own request asked for, not the one left over.
    script = tmp_path / "polls.sh"
    script.write_text('"$2" status; echo "status $?"; echo "*CLS" | "$1"; sleep 0.6; "$2" status\n')
    stdout, stderr, _, log = run_on_testbed(options, tmp_path, ["--device", "--late-status-ms", "500"],
                                            ["sh", str(script), options.console, options.control],
                                            environment={"INSTRUMENT_USB_TIMEOUT_MS": "200"}, log=True)
    assert stderr == b"instrument-control: status: the interrupt-IN notification: no answer in time\n"
    assert stdout.endswith(b"\n0x00: none\n") and b"status 1\n" in stdout
    assert sum(line.startswith("READ_STATUS_BYTE") for line in log) == 2


def test_what_a_device_or_a_setting_says_is_shown_harmless(options, tmp_path):
    stdout, stderr, status, _ = control(options, tmp_path, "status", "--serial", "SIM\x1b]0;owned\x07",
                                        environment={"INSTRUMENT_USB_DEVICE": "\x1b[2J"})
    assert (stdout, stderr, status) == (
        "", "instrument-control: INSTRUMENT_USB_DEVICE=\\x1B[2J matches none of: SIM\\x1B]0;owned\\x07\n", 1)
    done = subprocess.run([options.control, "\x1b[2Jstatus"], capture_output=True, timeout=60)
    assert done.stderr.startswith(b"instrument-control: unknown request \\x1B[2Jstatus\n")


def test_class_requests_answered_with_zeros(options, tmp_path):
    # A firmware that answers every class request with zeros: status 0x00 is
    # an answer. The clear, which every USBTMC instrument must take, is sent
    # though the capabilities are unknown, and its answer said as it came;
    # an optional request is refused, saying why.
    assert control(options, tmp_path, "clear", "--personality", "class-status-zero") == (
        "", "instrument-control: clear: INITIATE_CLEAR answered an unknown status (0x00)\n", 1,
        ["class request 7: zeros", "class request 5: zeros"])
    assert control(options, tmp_path, "status", "--personality", "class-status-zero") == (
        "", "instrument-control: status: the instrument's capabilities are unknown (GET_CAPABILITIES answered an "
        "unknown status (0x00)): only clear, which every USBTMC instrument takes, is sent without them; nothing "
        "sent\n", 1, ["class request 7: zeros"])
