"""The Windows programs, exactly as the zip ships them, against the device
model: what the console prints is what it prints on Linux, CR LF for LF,
and every time limit holds on Windows' own clock."""
import os
import signal
import subprocess
import time

import pytest

from device_sessions import (BOUNDARY_POINTS, CONTROL_REQUESTS, FIELD_SESSIONS, IDENTITY, STARTUP_STDOUT, STATUS,
                             block, identity, startup_stdout, status_tags_unnamed, waveform)
from harness import PASSED_THROUGH, dump, from_text_mode, windows_path

SHORT_TIMEOUT_MS = 300
RUN_TIMEOUT_SECONDS = 120
# Starting a program under wine costs up to a second or two on a busy
# machine: limits on a whole run allow that much beyond the library's own.
WINE_START_SECONDS = 3


def standin_environment(devices, log=None, environment=None):
    """What a program under wine sees: the variables passed through, the
    stand-in's instruments (`devices`, "--device" and its options for each)
    and its log, the short timeout, no reason lines, and `environment`."""
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    env.update(WINEDEBUG="-all", INSTRUMENT_USB_STANDIN=" ".join(devices),
               INSTRUMENT_USB_TIMEOUT_MS=str(SHORT_TIMEOUT_MS), INSTRUMENT_USB_REASONS="off")
    if log is not None:
        env.update(INSTRUMENT_USB_STANDIN_LOG=windows_path(log))
    env.update(environment or {})
    return env


def run(folder, tmp_path, program, arguments=(), stdin=b"", devices=("--device",), environment=None):
    """Runs one of the zip's programs under wine; returns standard output and
    error (CR LF back to LF), the exit status, the stand-in's log lines and
    the wall time."""
    log = tmp_path / "standin.log"
    log.unlink(missing_ok=True)
    env = standin_environment(devices, log, environment)
    started = time.monotonic()
    done = subprocess.run(["wine", f"./{program}.exe", *arguments], cwd=folder, input=stdin, capture_output=True,
                          env=env, timeout=RUN_TIMEOUT_SECONDS)
    elapsed = time.monotonic() - started
    stdout = done.stdout if program == "instrument-undump" else from_text_mode(done.stdout)
    lines = log.read_text().splitlines() if log.exists() else []
    return stdout, from_text_mode(done.stderr), done.returncode, lines, elapsed


def test_a_session_as_on_linux(folder, tmp_path):
    stdout, stderr, status, log, _ = run(folder, tmp_path, "instrument-console",
                                         stdin=b":CHAN2:SCAL 0.5\n:CHAN2:SCAL?\n*IDN?\nexit\n")
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(b"5.000000E-01\n") + dump(IDENTITY), b"", 0)
    assert log == ["claim", 'command "*IDN?"', 'command ":CHAN2:SCAL 0.5"', 'command ":CHAN2:SCAL?"',
                   'command "*IDN?"', "release", "close"]


def test_the_largest_reply(folder, tmp_path):
    points = 524288 - 12
    stdout, stderr, status, _, _ = run(folder, tmp_path, "instrument-console",
                                       stdin=b":WAV:POIN %d\n:WAV:DATA?\n" % points)
    reply = block(points)
    assert len(reply) == 524288 and (stderr, status) == (b"", 0)
    assert stdout == STARTUP_STDOUT + dump(reply)
    assert stdout.count(b"\n") == 1 + 4 + 32768  # status, identity, reply: a CR LF each


def test_a_query_that_times_out_and_the_next_in_step(folder, tmp_path):
    stdout, stderr, status, log, elapsed = run(folder, tmp_path, "instrument-console",
                                               stdin=b"NOSUCH?\n*IDN?\n:SYST:ERR?\n")
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(b'-113,"Undefined header"\n'), b"read usb failed\n", 0)
    assert "INITIATE_ABORT_BULK_IN tag 4" in log
    # T for the read and at most the recovery (T here), on Windows' clock.
    assert elapsed < 2 * SHORT_TIMEOUT_MS / 1000 + WINE_START_SECONDS


# Whether WinUSB reports the bytes a cancelled read got is not documented:
# the same sessions, with them reported, and with 0 reported.
@pytest.mark.parametrize("cancelled", [[], ["--cancelled-reads-report-nothing"]], ids=["counted", "not counted"])
@pytest.mark.parametrize("personality,packet,stdin,after_startup,stderr", FIELD_SESSIONS,
                         ids=[session[0] for session in FIELD_SESSIONS])
def test_field_behaviour(folder, tmp_path, personality, packet, stdin, after_startup, stderr, cancelled):
    stdout, errors, status, log, _ = run(folder, tmp_path, "instrument-console", stdin=stdin,
                                         devices=("--device", "--personality", personality, "--packet-size",
                                                  str(packet), *cancelled))
    assert (stdout, errors, status) == (STARTUP_STDOUT + after_startup, stderr, 0)
    assert not any(line.startswith("INITIATE_CLEAR") or line.startswith("reset") for line in log)


def test_a_reply_left_waiting_never_costs_the_startup_query(folder, tmp_path):
    # A device that takes no command while a reply waits unread: the reply is
    # dropped at open, and the start-up *IDN? is answered at once.
    stdout, stderr, status, log, elapsed = run(
        folder, tmp_path, "instrument-console", stdin=b"*IDN?\n",
        devices=("--device", "--personality", "small-device-stack", "--stale-reply", "10"),
        environment={"INSTRUMENT_USB_TIMEOUT_MS": "5000"})
    assert (stdout.split(b"\n", 1)[1], stderr, status) == (dump(IDENTITY) * 2, b"", 0)
    assert not any(line.startswith("INITIATE") for line in log)
    assert elapsed < 4 + WINE_START_SECONDS  # no write waited out its 5 s


@pytest.mark.parametrize("stdin", [b"*IDN?\nexit\n", b"*IDN?\n"], ids=["exit", "end of input"])
def test_the_interface_is_released_and_the_handle_closed_at_the_end(folder, tmp_path, stdin):
    _, _, status, log, _ = run(folder, tmp_path, "instrument-console", stdin=stdin)
    assert status == 0 and log[-2:] == ["release", "close"]


@pytest.mark.parametrize("request_,device,stdout,sent", [row[1:] for row in CONTROL_REQUESTS],
                         ids=[row[0] for row in CONTROL_REQUESTS])
def test_each_instrument_control_request(folder, tmp_path, request_, device, stdout, sent):
    out, errors, status, log, _ = run(folder, tmp_path, "instrument-control", [request_],
                                      devices=("--device", *device))
    assert (out.decode(), errors, status) == (stdout, b"", 0)
    assert status_tags_unnamed([line for line in log if line not in ("claim", "release", "close", "exit")]) == sent


@pytest.mark.parametrize("request_,device,stderr", [
    ("trigger", ["--lacks", "trigger"], "trigger: the instrument lacks TRIGGER (its capabilities say so); nothing sent"),
    ("status", ["--lacks", "usb488"], "status: the instrument lacks READ_STATUS_BYTE (its interface is not USB488); "
     "nothing sent"),
    ("clear", ["--personality", "clear-hangs"], "clear: CHECK_CLEAR_STATUS: no answer in time"),
    ("trigger", ["--stall-on", "TRIGGER"], "trigger: TRIGGER on Bulk-OUT: stalled (the instrument refused it)"),
], ids=["lacks trigger", "not USB488", "a clear that stays pending", "a stalled trigger"])
def test_instrument_control_refusals_and_failures(folder, tmp_path, request_, device, stderr):
    out, errors, status, _, elapsed = run(folder, tmp_path, "instrument-control", [request_],
                                          devices=("--device", *device))
    assert (out, errors.decode(), status) == (b"", "instrument-control: %s\n" % stderr, 1)
    assert elapsed < 3 * SHORT_TIMEOUT_MS / 1000 + 1 + WINE_START_SECONDS  # the time budget of one call


def test_a_trace_to_a_windows_path(folder, tmp_path):
    trace = tmp_path / "trace.txt"
    stdout, stderr, status, _, _ = run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n",
                                       environment={"INSTRUMENT_USB_TRACE": windows_path(trace)})
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(IDENTITY), b"", 0)
    lines = from_text_mode(trace.read_bytes()).decode().splitlines()
    assert lines[0].startswith("# instrument-console wire trace: device opened; interface 0")
    assert lines[1].startswith('# device 1209:0001 manufacturer "instrument-console project" ')
    # At open: Bulk-IN not halted by an earlier program.
    assert lines[2].split(" ", 1)[1] == "CTRL GET_STATUS type=0x82 value=0 index=0x82 len=2/2 done bytes=00 00"
    assert lines[3].split(" ", 1)[1].startswith("CTRL VENDOR type=0xC0 request=9 value=0 index=0x00 len=4/4 done")
    assert lines[-1] == "# device closed"


def test_a_trace_whose_reader_stops_never_holds_the_console(folder, tmp_path, pipe_reader):
    # A named pipe, and a Unix FIFO given as a Z: path, whose reader takes
    # 200 bytes and stops reading: the console runs on as without a trace
    # (it held for good: 41 of 2,005 dump lines in 25 s).
    queries = b"*IDN?\n" * 300 + b":WAV:POIN 20000\n:WAV:DATA?\n"
    plain = run(folder, tmp_path, "instrument-console", stdin=queries)
    assert plain[1:3] == (b"", 0) and plain[0].count(b"\n") > 1500
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    server = subprocess.Popen(["wine", str(pipe_reader), "instrument-trace", "200"], stdout=subprocess.PIPE,
                              env={**env, "WINEDEBUG": "-all"})
    fifo = tmp_path / "trace.fifo"
    os.mkfifo(fifo)
    fifo_reader = subprocess.Popen(["sh", "-c", 'head -c 200 >/dev/null; exec sleep 600', "reader"],
                                   stdin=os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
    try:
        assert server.stdout.readline().strip() == b"ready"
        for trace in (r"\\.\pipe\instrument-trace", windows_path(fifo)):
            traced = run(folder, tmp_path, "instrument-console", stdin=queries,
                         environment={"INSTRUMENT_USB_TRACE": trace})
            assert traced[:3] == plain[:3], trace
            assert traced[4] < plain[4] + WINE_START_SECONDS, trace
    finally:
        server.kill()
        fifo_reader.kill()
        server.wait()
        fifo_reader.wait()


def test_endpoints_the_backend_does_not_find_are_no_unplug(folder, tmp_path):
    # libusb 1.0.26 on Windows says NOT_FOUND for every transfer on an
    # interface whose number is not its position: the instrument is still
    # there, so the library keeps its one handle instead of closing and
    # opening it again for every line.
    stdout, stderr, status, log, _ = run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n*IDN?\n",
                                         devices=("--device", "--endpoints-not-found"))
    assert (stdout, stderr, status) == (dump(STATUS), b"write usb failed\n" * 3, 0)
    assert log.count("claim") == 1 and log[-2:] == ["release", "close"] and log.count("close") == 1


def test_a_session_saved_under_wine_undumped_in_binary(folder, tmp_path):
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    env.update(WINEDEBUG="-all", INSTRUMENT_USB_STANDIN="--device")
    saved = subprocess.run(["wine", "./instrument-console.exe"], cwd=folder, input=b":WAV:POIN 3000\n:WAV:DATA?\n",
                           capture_output=True, env=env, timeout=RUN_TIMEOUT_SECONDS).stdout
    assert saved.count(b"\r\n") == saved.count(b"\n") > 0  # saved as Windows saves text
    session = tmp_path / "session.txt"
    session.write_bytes(saved)
    payload, errors, status, _, _ = run(folder, tmp_path, "instrument-undump",
                                        ["--reply", "-1", "--block", windows_path(session)])
    assert (payload, errors, status) == (waveform(3000), b"", 0)


def test_undump_writes_into_what_is_no_file_on_a_disk(folder, tmp_path, pipe_reader):
    # NUL, and a named pipe whose reader waits, as a redirect writes them:
    # no temporary file beside them.
    session = tmp_path / "session.txt"
    session.write_bytes(dump(b"0123\n").replace(b"\n", b"\r\n"))
    assert run(folder, tmp_path, "instrument-undump", ["-o", "NUL", windows_path(session)])[:3] == (b"", b"", 0)
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    reader = subprocess.Popen(["wine", str(pipe_reader), "instrument-undump", "all"], stdout=subprocess.PIPE,
                              env={**env, "WINEDEBUG": "-all"})
    try:
        assert reader.stdout.readline().strip() == b"ready"
        assert run(folder, tmp_path, "instrument-undump", ["-o", r"\\.\pipe\instrument-undump",
                                                           windows_path(session)])[:3] == (b"", b"", 0)
        assert reader.communicate(timeout=RUN_TIMEOUT_SECONDS)[0] == b"0123\n"
    finally:
        reader.kill()
        reader.wait()


def test_the_quick_start_s_recipe_for_cmd_saves_undumps_and_plots_as_written(folder, tmp_path):
    # README's steps for the Command Prompt, each run by wine's cmd as it
    # stands, in the unpacked zip: what is typed goes to the console.
    readme = (folder / "README.md").read_text()
    bullet = readme.split("- Saving a session and its waveform.", 1)[1].split("\n- ", 1)[0]
    steps = bullet.split("\n\n")[1].strip().splitlines()
    assert [step.strip().split()[0] for step in steps] == [
        "simulator\\instrument-console-sim.exe", "instrument-undump.exe", "instrument-plot.exe"]
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    env.update(WINEDEBUG="-all")
    typed = {0: b":WAV:POIN 500\r\n:WAV:DATA?\r\nexit\r\n"}
    for number, step in enumerate(steps):
        done = subprocess.run(["wine", "cmd", "/c", step.strip()], cwd=folder, input=typed.get(number, b""),
                              capture_output=True, env=env, timeout=RUN_TIMEOUT_SECONDS)
        assert done.returncode == 0, (step, done.stderr)
    assert done.stdout == b"wave.bin.svg: 500 samples plotted\r\n"
    assert (folder / "wave.bin").read_bytes() == waveform(500)
    assert (folder / "wave.bin.svg").read_text().startswith("<svg ")


def test_a_deaf_instrument_is_not_brought_back_by_a_winusb_reset(folder, tmp_path):
    # WinUSB has no port reset: libusb's reset only resets the pipes, which
    # does not wake this firmware. Every query fails, each within the time
    # budget, and nothing hangs.
    stdout, stderr, status, log, elapsed = run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n" * 4,
                                               devices=("--device", "--personality", "deaf-until-reset"))
    assert (stdout, stderr, status) == (dump(STATUS), b"read usb failed\n" * 5, 0)
    assert "reset: pipes reset" in log
    assert elapsed < 5 * (SHORT_TIMEOUT_MS + SHORT_TIMEOUT_MS) / 1000 + WINE_START_SECONDS


NO_WINUSB = ("no WinUSB driver bound to it (its maker's driver, or none): bind WinUSB to its USBTMC interface "
             "(README: Instruments on Windows)")


OTHER_CONFIGURATION = ("its USBTMC interface is in a configuration Windows did not make active, and libusb "
                       "cannot change configuration on Windows (the instrument's own USB setting may)")


@pytest.mark.parametrize("device,problem", [
    (["--driver", "none"], NO_WINUSB), (["--driver", "other"], NO_WINUSB),
    # libusb says NOT_FOUND at open: to the user, no WinUSB (it said "no devices")
    (["--driver", "composite-none"], NO_WINUSB),
    (["--driver", "denied"], "access denied: another program has it open"),
    # SET_CONFIGURATION is never sent: NOT_SUPPORTED, which read as no WinUSB
    (["--second-configuration"], OTHER_CONFIGURATION),
], ids=["no driver", "its maker's driver", "composite, WinUSB on none", "denied", "another configuration"])
def test_an_instrument_without_winusb(folder, tmp_path, device, problem):
    # instrument-control, and the library's reason line beside the console's
    # start-up dump (zeros: no status bytes came), in instrument-list's words.
    devices = ("--device", *device)
    assert run(folder, tmp_path, "instrument-control", ["status"], devices=devices)[:3] == (
        b"", b"instrument-control: %s\n" % problem.encode(), 1)
    assert run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n", devices=devices,
               environment={"INSTRUMENT_USB_REASONS": "on"})[:3] == (
        dump(bytes(4)), b"InstrumentUsb: %s\n" % problem.encode() + b"write usb failed\n" * 2, 0)


def test_instrument_list_with_and_without_winusb(folder, tmp_path):
    out, errors, status, _, _ = run(folder, tmp_path, "instrument-list", devices=(
        "--device", "--device", "--serial", "SIM0002", "--driver", "none", "--device", "--driver", "denied",
        "--device", "--driver", "composite-none", "--device", "--serial", "SIM0005", "--second-configuration"))
    assert (errors, status) == (b"", 0)
    assert out.decode() == (
        "1-1  1209:0001  instrument-console project | Simulated USBTMC Instrument | SIM0001  "
        "INSTRUMENT_USB_DEVICE=SIM0001\n"
        "1-2  1209:0001  (" + NO_WINUSB + ")  INSTRUMENT_USB_DEVICE=1-2\n"
        "1-3  1209:0001  (access denied: another program has it open)  INSTRUMENT_USB_DEVICE=1-3\n"
        "1-4  1209:0001  (" + NO_WINUSB + ")  INSTRUMENT_USB_DEVICE=1-4\n"
        "1-5  1209:0001  instrument-console project | Simulated USBTMC Instrument | SIM0005  "
        "INSTRUMENT_USB_DEVICE=SIM0005  (" + OTHER_CONFIGURATION + ")\n"
        "device 0: 1-1  (INSTRUMENT_USB_DEVICE unset: the first)\n"
        "timeout: 300 ms  (INSTRUMENT_USB_TIMEOUT_MS=300)\n"
        "trace: off  (INSTRUMENT_USB_TRACE unset)\n")


def test_instrument_list_settings_that_cannot_be_used(folder, tmp_path):
    out, errors, status, _, _ = run(folder, tmp_path, "instrument-list", environment={
        "INSTRUMENT_USB_DEVICE": "SIM0009", "INSTRUMENT_USB_TRACE": windows_path(tmp_path)})
    assert status == 0
    assert out.decode().splitlines()[1:] == [
        "device 0: none  (INSTRUMENT_USB_DEVICE=SIM0009)", "timeout: 300 ms  (INSTRUMENT_USB_TIMEOUT_MS=300)",
        "trace: off  (INSTRUMENT_USB_TRACE=%s: it is a directory)" % windows_path(tmp_path)]
    assert errors.decode() == (
        "instrument-list: INSTRUMENT_USB_TRACE=%s is not used: it is a directory, so there is no trace\n"
        "instrument-list: INSTRUMENT_USB_DEVICE=SIM0009 names none of the instruments attached: "
        "instrument-console says \"no devices\"\n" % windows_path(tmp_path))


def test_the_interface_is_released_and_the_handle_closed_at_ctrl_c(folder, tmp_path):
    # Wine turns SIGINT into the console's Ctrl-C event.
    log = tmp_path / "standin.log"
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    env.update(WINEDEBUG="-all", INSTRUMENT_USB_STANDIN="--device", INSTRUMENT_USB_STANDIN_LOG=windows_path(log))
    console = subprocess.Popen(["wine", "./instrument-console.exe"], cwd=folder, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    console.stdin.write(b"*IDN?\n")
    console.stdin.flush()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not log.exists() or log.read_text().count("*IDN?") < 2):
        time.sleep(0.05)
    console.send_signal(signal.SIGINT)
    console.communicate(timeout=RUN_TIMEOUT_SECONDS)
    assert log.read_text().splitlines()[-2:] == ["release", "close"]


def run_paced(folder, tmp_path, steps, devices, environment=None):
    """Runs the console under wine with its lines typed at a pace once it
    has started (the start-up *IDN? in the stand-in's log): `steps` are
    (seconds to wait, line) pairs. Returns standard output and error, the
    exit status and the stand-in's log lines."""
    log = tmp_path / "standin.log"
    log.unlink(missing_ok=True)
    env = standin_environment(devices, log, environment)
    console = subprocess.Popen(["wine", "./instrument-console.exe"], cwd=folder, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not log.exists() or 'command "*IDN?"' not in log.read_text()):
        time.sleep(0.05)
    for wait, line in steps:
        time.sleep(wait)
        console.stdin.write(line + b"\n")
        console.stdin.flush()
    stdout, stderr = console.communicate(timeout=RUN_TIMEOUT_SECONDS)
    return from_text_mode(stdout), from_text_mode(stderr), console.returncode, log.read_text().splitlines()


AWAY_SECONDS = 1.5


@pytest.mark.parametrize("packet_size", ["512", "64"])
@pytest.mark.parametrize("unplugged,trigger,failed", [
    # The stand-in's options are words: a command without blanks.
    (["--unplug-on", "*CLS"], b"*CLS", b""),
    (["--unplug-during", "*CLS"], b"*CLS", b"write usb failed\n"),
    (["--unplug-after-bytes", "50000"], b":WAV:DATA?", b"read usb failed\n"),
], ids=["idle", "during a command", "during a long reply"])
def test_an_instrument_switched_off_and_on_mid_session(folder, tmp_path, unplugged, trigger, failed, packet_size):
    # As on Linux: while it is away each line fails at once; once it is back
    # the next query is answered, though WinUSB fails every transfer on the
    # old handle with IO and libusb there has no hotplug (the old handle was
    # kept for good: every line failed until a restart).
    steps = [(0, b":WAV:POIN 100000"), (0, b"*IDN?"), (0.3, trigger),
             (0.2, b"*IDN?"), (0.2, b":CHAN1:SCAL 3"), (0.2, b":CHAN1:SCAL?"),
             (AWAY_SECONDS, b"*IDN?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, log = run_paced(
        folder, tmp_path, steps, ["--device", "--packet-size", packet_size, *unplugged,
                                  "--away", str(int(AWAY_SECONDS * 1000))])
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(IDENTITY) + dump(b"1.000000E+00\n"),
        failed + b"write usb failed\n" * 3, 0)
    assert "unplugged" in log and "plugged in" in log
    assert log[-4:] == ['command "*IDN?"', 'command ":CHAN1:SCAL?"', "release", "close"]


@pytest.mark.parametrize("unplugged,trigger,failed", [
    (["--unplug-on", "*CLS"], b"*CLS", b""),
    (["--unplug-after-bytes", "50000"], b":WAV:DATA?", b"read usb failed\n"),
], ids=["idle", "during a long reply"])
def test_the_first_line_after_the_instrument_is_back_is_answered(folder, tmp_path, unplugged, trigger, failed):
    # Away for 100 ms, between two lines: the old handle fails its first
    # transfer with IO, nothing sent; it is given up, and that same line
    # reaches the instrument back again.
    steps = [(0, b":WAV:POIN 100000"), (0, b"*IDN?"), (0.3, trigger), (1.0, b"*IDN?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, log = run_paced(folder, tmp_path, steps,
                                            ["--device", *unplugged, "--away", "100"])
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(IDENTITY) + dump(b"1.000000E+00\n"), failed, 0)
    assert "plugged in" in log and log.count("claim") == 2


@pytest.mark.parametrize("chosen", [None, "1-1"], ids=["the first", "chosen by port"])
def test_a_power_cycle_never_hands_the_session_to_a_twin(folder, tmp_path, chosen):
    # As on Linux: two instruments with one serial number. While the first
    # is away every line fails at once, its twin hears nothing, and once it
    # is back its lines reach it again.
    steps = [(0.3, b"*CLS"), (0.3, b"*RST"), (0, b":OUTP ON"), (0, b"*IDN?"), (0, b":CHAN1:SCAL?"),
             (AWAY_SECONDS + 0.5, b"*IDN?"), (0, b":CHAN1:SCAL?")]
    stdout, stderr, status, log = run_paced(
        folder, tmp_path, steps, ["--device", "--unplug-on", "*CLS", "--away", str(int(AWAY_SECONDS * 1000)),
                                  "--device", "--serial", "SIM0001"],
        environment={"INSTRUMENT_USB_DEVICE": chosen} if chosen else None)
    assert (stdout, stderr, status) == (
        STARTUP_STDOUT + dump(IDENTITY) + dump(b"1.000000E+00\n"), b"write usb failed\n" * 4, 0)
    assert not any(line.startswith("2: command") for line in log)
    assert [line for line in log if line.startswith("1: command")][-2:] == [
        '1: command "*IDN?"', '1: command ":CHAN1:SCAL?"']


def test_what_a_device_or_a_setting_says_is_shown_harmless(folder, tmp_path):
    devices = ("--device", "--serial", "SIM\x1b[2J\x1b]0;owned\x07", "--device", "--serial", "SIM0002")
    out, errors, status, _, _ = run(folder, tmp_path, "instrument-list", devices=devices)
    assert (errors, status) == (b"", 0)
    assert out.decode().splitlines()[0] == (
        "1-1  1209:0001  instrument-console project | Simulated USBTMC Instrument | SIM\\x1B[2J\\x1B]0;owned\\x07"
        "  INSTRUMENT_USB_DEVICE=1-1")
    assert run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n", devices=devices,
               environment={"INSTRUMENT_USB_REASONS": "on", "INSTRUMENT_USB_DEVICE": "\x1b[8m"})[:3] == (
        b"", b"InstrumentUsb: INSTRUMENT_USB_DEVICE=\\x1B[8m matches none of: SIM\\x1B[2J\\x1B]0;owned\\x07, "
        b"SIM0002\nno devices", 1)


@pytest.mark.parametrize("value", ["SIM0002 ", " 1-2"])
def test_blanks_around_the_device_setting_are_no_part_of_it(folder, tmp_path, value):
    # cmd's "set INSTRUMENT_USB_DEVICE=SIM0002 & instrument-console" keeps the blank.
    stdout, stderr, status, _, _ = run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n",
                                       devices=("--device", "--device", "--serial", "SIM0002"),
                                       environment={"INSTRUMENT_USB_DEVICE": value})
    assert (stdout, stderr, status) == (startup_stdout("SIM0002") + dump(identity("SIM0002")), b"", 0)


@pytest.mark.parametrize("choice", ["SIM0002", "1-2", ""])
def test_the_instrument_held_is_counted_without_opening_it_again(folder, tmp_path, library_caller, choice):
    # WinUSB opens a device once at a time: counting the devices by serial
    # number while the library holds one opened it again, and it vanished
    # (1 60 0).
    env = standin_environment(["--device", "--device", "--serial", "SIM0002"],
                              environment={"INSTRUMENT_USB_DEVICE": choice})
    done = subprocess.run(["wine", str(library_caller), windows_path(folder)], capture_output=True, env=env,
                          timeout=RUN_TIMEOUT_SECONDS)
    count = b"2" if choice == "" else b"1"
    assert (done.stdout, done.stderr, done.returncode) == (count + b" 60 " + count + b"\r\n", b"", 0)


@pytest.mark.parametrize("languages", ["0407", "short", "stall"])
def test_a_serial_number_in_another_language_or_without_one_is_read(folder, tmp_path, languages):
    # libusb reads string descriptor 0 for the language first, and gives up
    # where it lists none or stalls: the library reads the serial number
    # itself, in US English then.
    stdout, stderr, status, _, _ = run(folder, tmp_path, "instrument-console", stdin=b"*IDN?\n",
                                       devices=("--device", "--device", "--serial", "SIM0002",
                                                "--languages", languages),
                                       environment={"INSTRUMENT_USB_DEVICE": "SIM0002"})
    assert (stdout, stderr, status) == (startup_stdout("SIM0002") + dump(identity("SIM0002")), b"", 0)


def test_a_device_that_stops_sending_zlps_loses_no_reply_when_cancelled_reads_report_nothing(folder, tmp_path):
    # Two ZLPs after replies that fill their last packet, then none; a read
    # that times out reports 0 bytes. No read ever waits past a transfer's
    # end for its ZLP, so every reply comes (the read that waited for the
    # missing ZLP lost its reply, and every later one that ended on a
    # packet boundary).
    stdout, stderr, status, _, _ = run(folder, tmp_path, "instrument-console",
                                       stdin=b":WAV:POIN %d\n" % BOUNDARY_POINTS + b":WAV:DATA?\n" * 5,
                                       devices=("--device", "--zlps", "2", "--cancelled-reads-report-nothing"))
    assert (stdout, stderr, status) == (STARTUP_STDOUT + dump(block(BOUNDARY_POINTS)) * 5, b"", 0)
