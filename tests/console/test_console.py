"""The console end to end: standard input in, and standard output, standard
error, exit status and every call into the instrument library compared byte
for byte."""
import os
import select

import pytest

from harness import command, dump, pattern, read, reply_request

IDN_REPLY = b"SIM,1\n"
STARTUP_SCRIPT = ["vendor 1 01 02 03 04", "read 53 49 4D 2C 31 0A"]
# Written out by hand from the dump layout, to anchor the reference dump too.
STARTUP_STDOUT = (
    b"000000: 01 02 03 04                                     ....\n"
    b"000000: 53 49 4D 2C 31 0A                               SIM,1.\n"
)
STARTUP_CALLS = [
    "GetDeviceNum() -> 1",
    "Vendor_Request_Read(0, 9, 0, 0, 4, data) -> 1",
    "WriteUSB(0, 1, 1, 5, [2A 49 44 4E 3F]) -> 1",
    "WriteUSB(0, 2, 2, 0, NULL) -> 1",
    "ReadUSB(0, *length=0, data) -> 1, stored 6, *length=6",
]
# After the start-up query: the next message carries tag 4, and ReadUSB finds
# the length of the *IDN? reply.
FIRST_TAG = 4
LENGTH_AFTER_STARTUP = len(IDN_REPLY)


def test_reference_dump_matches_hand_written_lines():
    assert dump(b"\x01\x02\x03\x04") + dump(IDN_REPLY) == STARTUP_STDOUT


# --- start-up --------------------------------------------------------------

def test_no_device_ends_at_once_reading_no_input(console):
    run = console.run(["devices 0"], b"*IDN?\nexit\n", stdin_file=True)
    assert (run.stdout, run.stderr, run.status) == (b"", b"no devices", 1)
    assert run.calls == ["GetDeviceNum() -> 0"]
    assert run.stdin_offset == 0


@pytest.mark.parametrize("count", [1, 2, -1, -2147483648, 2147483647])
def test_any_nonzero_device_count_starts_up(console, count):
    run = console.run([f"devices {count}"] + STARTUP_SCRIPT)
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    assert run.calls == [f"GetDeviceNum() -> {count}"] + STARTUP_CALLS[1:]


def test_startup_reads_status_and_identity_then_ends_with_input(console):
    run = console.run(STARTUP_SCRIPT, b"")
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    assert run.calls == STARTUP_CALLS


def test_failed_vendor_read_still_dumps_four_bytes_and_sends_idn(console):
    # The library reports failure and stores one byte: the other three show
    # as zeros, never as stale memory, and *IDN? still goes out.
    run = console.run(["vendor 0 AA", "read-fail"])
    assert run.stdout == b"000000: AA 00 00 00                                     ....\n"
    assert (run.stderr, run.status) == (b"read usb failed\n", 0)
    assert run.calls == [
        "GetDeviceNum() -> 1",
        "Vendor_Request_Read(0, 9, 0, 0, 4, data) -> 0",
        command(1, b"*IDN?"),
        reply_request(2),
        read(0),
    ]


def test_failed_identity_query_still_starts_the_loop(console):
    run = console.run(["write 0", "read 4F 4B"], b"*OPC?\n")
    assert run.stdout == dump(bytes(4)) + dump(b"OK")
    assert (run.stderr, run.status) == (b"write usb failed\n", 0)
    assert run.calls[2:] == [command(1, b"*IDN?", 0), command(2, b"*OPC?"), reply_request(3), read(0, 2)]


# --- message exchange: tags and failures ------------------------------------

def test_tags_and_messages_for_every_outcome(console):
    script = STARTUP_SCRIPT + [
        "write 1", "write 1",    # *IDN? and its reply request
        "write 1",               # CMD1
        "write 0",               # CMD2: write fails
        "write 0",               # Q1?: command write fails
        "write 1", "write 0",    # Q2?: reply request fails
        "write 1", "write 1",    # Q3?: ...
        "read-fail",             #      read fails
        "read",                  # Q4?: empty reply
        "read-pattern 3 -5",     # Q5?: negative length reported
        "read 41 42",            # Q6?: two bytes
    ]
    stdin = b"CMD1\nCMD2\nQ1?\nQ2?\nQ3?\nQ4?\nQ5?\nQ6?\nLAST\n"
    run = console.run(script, stdin)
    assert run.stdout == STARTUP_STDOUT + dump(b"AB")
    assert run.stderr == b"write usb failed\n" * 3 + b"read usb failed\n"
    assert run.status == 0
    assert run.calls == STARTUP_CALLS + [
        command(4, b"CMD1"),
        command(5, b"CMD2", 0),                   # a failed command still uses its tag
        command(6, b"Q1?", 0),                    # no reply request after a failed command
        command(7, b"Q2?"), reply_request(8, 0),  # no read after a failed request
        command(9, b"Q3?"), reply_request(10), read(6),      # failed read: no tag skipped
        command(11, b"Q4?"), reply_request(12), read(6, 0),  # successful read skips 13
        command(14, b"Q5?"), reply_request(15), read(0, 3, -5),
        command(17, b"Q6?"), reply_request(18), read(-5, 2),
        command(20, b"LAST"),
    ]


def test_failure_messages_keep_their_place_among_dump_lines(console):
    # Writes of *IDN?, A? and B? succeed, and C?'s command; its request fails.
    writes = ["write 1"] * 7 + ["write 0"]
    script = STARTUP_SCRIPT + writes + ["read 41", "read-fail", "read 42"]
    run = console.run(script, b"A?\nB?\nC?\nD?\n", merge_streams=True)
    assert run.stdout == (
        STARTUP_STDOUT
        + dump(b"A")
        + b"read usb failed\n"
        + b"write usb failed\n"
        + dump(b"B")
    )


def test_largest_reply_is_dumped_whole(console):
    run = console.run(STARTUP_SCRIPT + ["read-pattern 524288"], b"WAV?\n")
    lines = run.stdout[len(STARTUP_STDOUT):].split(b"\n")
    assert len(lines) == 32768 + 1 and lines[-1] == b""
    assert lines[-2] == b"07FFF0: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ................"
    assert run.stdout == STARTUP_STDOUT + dump(pattern(524288))
    assert (run.stderr, run.status) == (b"", 0)


def test_over_reported_length_dumps_only_the_buffer(console):
    # The library stores ten bytes but claims more than the buffer holds: the
    # dump stops at the buffer's end, whose untouched bytes are still zero.
    run = console.run(["read-pattern 10 600000"], b"")
    assert run.stdout == dump(bytes(4)) + dump(pattern(10) + bytes(524288 - 10))
    assert (run.stderr, run.status) == (b"", 0)


def test_every_byte_value_in_the_dump(console):
    run = console.run(STARTUP_SCRIPT + ["read-pattern 256"], b"ALL?\n")
    reply = run.stdout[len(STARTUP_STDOUT):]
    assert reply == dump(pattern(256))
    assert reply.splitlines()[2] == b"000020: 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F  !\"#$%&'()*+,-./"
    assert reply.splitlines()[7] == b"000070: 70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F pqrstuvwxyz{|}~."


# --- the command loop: what is sent, and how ------------------------------

ENDS = [b"exit", b"quit", b"EXIT", b"Quit", b"qUiT", b"eXiT", b"exit\r"]


@pytest.mark.parametrize("word", ENDS)
def test_exit_and_quit_end_the_program_in_any_case(console, word):
    run = console.run(STARTUP_SCRIPT, b"BEFORE\n" + word + b"\nAFTER\n", stdin_file=True)
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    assert run.calls == STARTUP_CALLS + [command(FIRST_TAG, b"BEFORE")]


@pytest.mark.parametrize("line", [
    b" exit", b"exit ", b"\texit", b"exit.", b"exits", b"exi", b"qu1t",
    b"EX\xC9T", b"ex it", b"exit\rx", b"exit\r\r",
])
def test_words_near_exit_are_sent_as_commands(console, line):
    run = console.run(STARTUP_SCRIPT, line + b"\nexit\n")
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    sent = line[:-1] if line.endswith(b"\r\r") else line  # only the CR before LF goes
    assert run.calls == STARTUP_CALLS + [command(FIRST_TAG, sent)]


def test_exit_with_a_question_mark_is_a_query(console):
    run = console.run(STARTUP_SCRIPT + ["read 30"], b"exit?\nquit\n")
    assert run.stdout == STARTUP_STDOUT + dump(b"0")
    assert run.calls[len(STARTUP_CALLS):] == [
        command(4, b"exit?"), reply_request(5), read(LENGTH_AFTER_STARTUP, 1)]


def test_empty_lines_are_skipped_and_blank_ones_sent(console):
    run = console.run(STARTUP_SCRIPT, b"\n\r\n \n\t \n\n")
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    assert run.calls == STARTUP_CALLS + [command(4, b" "), command(5, b"\t ")]


@pytest.mark.parametrize("line", [b"?", b"?ABC", b"A?B", b"ABC?", b" *IDN? "])
def test_a_question_mark_anywhere_makes_a_query(console, line):
    run = console.run(STARTUP_SCRIPT + ["read 59"], line + b"\n")
    assert run.stdout == STARTUP_STDOUT + dump(b"Y")
    assert run.calls[len(STARTUP_CALLS):] == [
        command(4, line), reply_request(5), read(LENGTH_AFTER_STARTUP, 1)]


@pytest.mark.parametrize("stdin, sent", [
    (b":A\r\n", [b":A"]),                    # CR LF is a line end
    (b":Z\r\r\n", [b":Z\r"]),                # only the CR directly before LF goes
    (b"A\rB\n", [b"A\rB"]),                  # a CR inside the line stays
    (b"\r\n\r\n:B\n", [b":B"]),              # a CR LF alone is an empty line
    (b"AB\x00CD?\n", [b"AB"]),               # a NUL cuts the line: no query either
    (b"\x00ABC\n:B\n", [b":B"]),             # ... down to nothing
    (b"exit\x00junk\n:B\n", []),             # ... and leaves exit behind
    (b"LAST", [b"LAST"]),                    # last line without a line feed
    (b"LAST\r", [b"LAST\r"]),                # its CR is not before a LF
])
def test_line_ends_carriage_returns_and_nul_bytes(console, stdin, sent):
    run = console.run(STARTUP_SCRIPT, stdin)
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    assert run.calls == STARTUP_CALLS + [command(FIRST_TAG + i, text) for i, text in enumerate(sent)]


A999 = b"a" * 999


@pytest.mark.parametrize("stdin, sent", [
    (A999 + b"\n:N\n", [A999, b":N"]),                   # 999 characters go whole
    (A999 + b"\r\n:N\n", [A999, b":N"]),
    (A999 + b"b\n:N\n", [A999, b":N"]),                  # the 1000th is cut off and dropped
    (A999 + b"b" * 5000 + b"\n:N\n", [A999, b":N"]),
    (A999 + b"?\n:N\n", [A999, b":N"]),                  # a cut-off '?' makes no query
    (A999 + b"exit\n:N\n", [A999, b":N"]),               # ... and a cut-off exit no end
    (A999 + b"b" * 3000, [A999]),                        # long last line, no line feed
])
def test_long_lines_keep_their_first_999_characters(console, stdin, sent):
    run = console.run(STARTUP_SCRIPT, stdin)
    assert (run.stdout, run.stderr, run.status) == (STARTUP_STDOUT, b"", 0)
    assert run.calls == STARTUP_CALLS + [command(FIRST_TAG + i, text) for i, text in enumerate(sent)]


def test_long_query_is_sent_cut(console):
    line = b"?" + b"q" * 1500
    run = console.run(STARTUP_SCRIPT + ["read 31"], line + b"\n")
    assert run.stdout == STARTUP_STDOUT + dump(b"1")
    assert run.calls[len(STARTUP_CALLS):] == [
        command(4, line[:999]), reply_request(5), read(LENGTH_AFTER_STARTUP, 1)]


# --- standard output and its flushing ----------------------------------------

def test_closed_standard_output_keeps_the_console_going(console):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = console.run(STARTUP_SCRIPT + ["read 41", "read-fail"], b"A?\nB?\nC\n", stdout=write_end)
    finally:
        os.close(write_end)
    assert (run.stderr, run.status) == (b"read usb failed\n", 0)
    assert run.calls == STARTUP_CALLS + [
        command(4, b"A?"), reply_request(5), read(LENGTH_AFTER_STARTUP, 1),
        command(7, b"B?"), reply_request(8), read(1),
        command(9, b"C"),
    ]


def read_available(stream, count, timeout=10.0):
    """Reads `count` bytes from a pipe, giving up after `timeout` seconds."""
    data = b""
    while len(data) < count:
        ready, _, _ = select.select([stream], [], [], timeout)
        if not ready:
            break
        chunk = os.read(stream.fileno(), count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_each_reply_reaches_a_pipe_before_the_next_line_is_read(console):
    process = console.start(STARTUP_SCRIPT + ["read 41 42"])
    try:
        expected = console.text(STARTUP_STDOUT)
        assert read_available(process.stdout, len(expected)) == expected
        process.stdin.write(b"Q?\n")
        process.stdin.flush()
        expected = console.text(dump(b"AB"))
        assert read_available(process.stdout, len(expected)) == expected
        process.stdin.write(b"exit\n")
        process.stdin.close()
        assert process.wait(timeout=10) == 0
    finally:
        process.kill()
        process.wait()
