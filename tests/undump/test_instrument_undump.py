"""instrument-undump: a saved session's replies back into bytes."""
import os
import subprocess

import pytest

from harness import dump


def waveform(points):
    """The simulated instrument's samples: a triangle between 28 and 228."""
    return bytes(28 + (2 * (i % 200) if i % 200 < 100 else 2 * (200 - i % 200)) for i in range(points))


def session(options, lines):
    """A console session on the simulator, saved as a user would save it."""
    done = subprocess.run([options.console_sim], input=lines, capture_output=True, timeout=60, check=True)
    return done.stdout


def undump(options, *arguments, stdin=b""):
    done = subprocess.run([options.undump, *arguments], input=stdin, capture_output=True, timeout=60)
    return done.stdout, done.stderr.decode(), done.returncode


def test_a_waveform_saved_and_undumped_as_a_block(options, tmp_path):
    saved = tmp_path / "wave.txt"
    saved.write_bytes(session(options, b":WAV:POIN 1000\n:WAV:DATA?\nexit\n"))
    target = tmp_path / "wave.bin"
    assert undump(options, "--reply", "-1", "--block", "-o", str(target), str(saved)) == (b"", "", 0)
    assert target.read_bytes() == waveform(1000)
    # Without --block, the whole reply: header, samples, line feed.
    assert undump(options, "--reply", "3", str(saved))[0] == b"#9000001000" + waveform(1000) + b"\n"


def test_every_reply_by_default_from_standard_input_and_crlf(options):
    replies = [bytes(range(256)), b"", b"*IDN?\n", bytes(40000)]
    text = b"".join(dump(reply) + b"typed line\n" for reply in replies)
    assert undump(options, stdin=text) == (b"".join(replies), "", 0)
    assert undump(options, "-", stdin=text.replace(b"\n", b"\r\n")) == (b"".join(replies), "", 0)
    assert undump(options, "--reply", "-2", stdin=text)[0] == b"*IDN?\n"


@pytest.mark.parametrize("arguments,stdin,stderr,status", [
    (["--reply", "3"], dump(b"a") + dump(b"b"), "instrument-undump: no reply 3: the input holds 2\n", 1),
    (["--reply", "-3"], dump(b"a") + dump(b"b"), "instrument-undump: no reply -3: the input holds 2\n", 1),
    (["--block"], dump(b"#15abc"), "instrument-undump: reply 1: the block says 5 bytes; the reply holds 3\n", 1),
    ([], b"no dump here\n", "instrument-undump: no dump lines in the input\n", 1),
    ([], dump(b"ok") + b"000010: 41                                              A\n",
     "(standard input):2: offset 000010 out of sequence (a reply starts at 000000)\n", 2),
    (["--reply", "0"], b"", None, 2),
    (["--reply"], b"", None, 2),
    (["-x"], b"", None, 2),
], ids=["no such reply", "no such reply from the end", "a block too short", "nothing to undump",
        "an offset out of sequence", "reply 0", "reply without a number", "unknown option"])
def test_what_cannot_be_done_is_said(options, arguments, stdin, stderr, status):
    stdout, errors, code = undump(options, *arguments, stdin=stdin)
    assert (stdout, code) == (b"", status)
    if stderr is None:
        assert errors.startswith("instrument-undump: ") and "usage: instrument-undump" in errors
    else:
        assert errors == stderr


def test_a_failed_run_leaves_nothing_behind(options, tmp_path):
    damaged = tmp_path / "damaged.txt"
    damaged.write_bytes(dump(bytes(100)).replace(b"000030:", b"000040:"))
    target = tmp_path / "out.bin"
    stdout, stderr, status = undump(options, "-o", str(target), str(damaged))
    assert (stdout, stderr, status) == (b"", str(damaged) + ":4: offset 000040 out of sequence (expected 000030)\n", 2)
    assert os.listdir(tmp_path) == ["damaged.txt"]
    # An existing file is replaced only by a complete one.
    target.write_bytes(b"before")
    assert undump(options, "--block", "-o", str(target), str(damaged))[2] == 2
    assert target.read_bytes() == b"before"
    assert sorted(os.listdir(tmp_path)) == ["damaged.txt", "out.bin"]
