"""instrument-undump: a saved session's replies back into bytes."""
import os
import resource
import signal
import stat
import subprocess
import time

import pytest

from device_sessions import waveform
from harness import dump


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


PLOT_WAVEFORM = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "plot-waveform")


def test_a_waveform_of_ones_own_plotted(options, tmp_path):
    # The recipe a user follows, to the picture: any name, quotes and
    # spaces and all, is a file name to gnuplot and nothing else.
    saved = tmp_path / "wave.txt"
    saved.write_bytes(session(options, b":WAV:POIN 500\n:WAV:DATA?\nexit\n"))
    target = tmp_path / "it's a \"wave\"; print 1.bin"
    assert undump(options, "--reply", "-1", "--block", "-o", str(target), str(saved)) == (b"", "", 0)
    for arguments, picture in [([str(target)], str(target) + ".png"),
                               ([str(target), str(tmp_path / "out.png")], str(tmp_path / "out.png"))]:
        done = subprocess.run([PLOT_WAVEFORM, *arguments], capture_output=True, timeout=60)
        assert (done.stdout.decode(), done.stderr, done.returncode) == (picture + ": 500 samples plotted\n", b"", 0)
        with open(picture, "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n"
    for arguments, stderr, status in [([], b"usage: plot-waveform WAVE.bin [OUT.png] | plot-waveform --readme [BUILD]\n", 2),
                                      ([str(tmp_path / "none.bin")], b"plot-waveform: %s: no such file\n" % str(tmp_path / "none.bin").encode(), 1)]:
        done = subprocess.run([PLOT_WAVEFORM, *arguments], capture_output=True, timeout=60)
        assert (done.stderr, done.returncode) == (stderr, status)


def test_every_reply_by_default_from_standard_input_and_crlf(options):
    replies = [bytes(range(256)), b"", b"*IDN?\n", bytes(40000)]
    text = b"".join(dump(reply) + b"typed line\n" for reply in replies)
    assert undump(options, stdin=text) == (b"".join(replies), "", 0)
    assert undump(options, "-", stdin=text.replace(b"\n", b"\r\n")) == (b"".join(replies), "", 0)
    assert undump(options, "--reply", "-2", stdin=text)[0] == b"*IDN?\n"


@pytest.mark.parametrize("encoding,mark", [
    ("utf-8", b"\xef\xbb\xbf"),        # Notepad's UTF-8
    ("utf-16-le", b"\xff\xfe"),         # Windows PowerShell 5.1's ">" and Tee-Object
    ("utf-16-le", b""),
    ("utf-16-be", b"\xfe\xff"),
    ("utf-16-be", b""),
])
def test_a_session_saved_as_utf16_or_with_a_byte_order_mark(options, tmp_path, encoding, mark):
    replies = [bytes(range(256)), b"*IDN?\n", bytes(40000)]
    # A typed line of characters beyond ASCII, and a pair of surrogates,
    # pass through as text, and nothing of them is taken for a dump line.
    text = "".join(dump(reply).decode("ascii") + "typed: \u00e9\u4e2d \U0001f600\r\n" for reply in replies)
    saved = mark + text.encode(encoding)
    assert undump(options, stdin=saved) == (b"".join(replies), "", 0)
    path = tmp_path / "session.txt"
    path.write_bytes(saved)
    assert undump(options, "--reply", "-2", str(path)) == (b"*IDN?\n", "", 0)


@pytest.mark.parametrize("arguments,stdin,stderr,status", [
    (["--reply", "3"], dump(b"a") + dump(b"b"), "instrument-undump: no reply 3: the input holds 2\n", 1),
    (["--reply", "-3"], dump(b"a") + dump(b"b"), "instrument-undump: no reply -3: the input holds 2\n", 1),
    (["--block"], dump(b"#15abc"), "instrument-undump: reply 1: the block says 5 bytes; the reply holds 3; "
     "--reply N takes one reply (-1 the last)\n", 1),
    (["--block"], dump(bytes([0x20, 0x80, 0x00, 0x01])) + dump(b"#13abc"), "instrument-undump: reply 1: not an "
     "IEEE 488.2 definite-length block (# digit length payload); --reply N takes one reply (-1 the last)\n", 1),
    (["--block", "--reply", "1"], dump(b"#15abc"),
     "instrument-undump: reply 1: the block says 5 bytes; the reply holds 3\n", 1),
    ([], b"no dump here\n", "instrument-undump: no dump lines in the input\n", 1),
    ([], dump(b"ok") + b"000010: 41                                              A\n",
     "(standard input):2: offset 000010 out of sequence (a reply starts at 000000)\n", 2),
    (["--reply", "0"], b"", None, 2),
    (["--reply", "-9223372036854775808"], dump(b"a"), None, 2),
    (["--reply"], b"", None, 2),
    (["-x"], b"", None, 2),
], ids=["no such reply", "no such reply from the end", "a block too short", "a session's status bytes taken as a block",
        "a block too short, its reply chosen", "nothing to undump",
        "an offset out of sequence", "reply 0", "reply counted from the end past any",
        "reply without a number", "unknown option"])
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


def test_what_is_no_readable_file_is_said_plainly(options, tmp_path):
    """A directory (whose size ftell gives as LONG_MAX on ext4) is a file that cannot be read."""
    stdout, stderr, status = undump(options, str(tmp_path))
    assert (stdout, stderr, status) == (b"", f"instrument-undump: {tmp_path}: cannot be read: Is a directory\n", 2)
    stdout, stderr, status = undump(options, str(tmp_path / "missing.txt"))
    assert (stdout, status) == (b"", 2) and "No such file or directory" in stderr


def test_standard_input_is_read_on_from_where_it_stands(options, tmp_path):
    saved = tmp_path / "session.txt"
    saved.write_bytes(dump(b"first") + dump(b"second"))
    done = subprocess.run(["sh", "-c", '{ read -r first; "$0" --reply 1; } < "$1"', options.undump, str(saved)],
                          capture_output=True, timeout=60)
    assert (done.stdout, done.returncode) == (b"second", 0)


def test_a_line_longer_than_any_buffer_is_skipped_or_said_damaged(options):
    text = b"x" * 600_000 + b"\n" + dump(b"kept") + b"x" * 300_000 + b"\r\n"
    assert undump(options, stdin=text) == (b"kept", "", 0)
    damaged = dump(b"lost") + b"000000: " + b"41 " * 200_000 + b"\r\n"
    assert undump(options, stdin=damaged) == \
        (b"", "(standard input):2: the character column holds 599952 characters for 16 bytes\n", 2)
    long_characters = b"000000: 41" + b" " * 46 + b"A" * 300_000 + b"\r\n"
    assert undump(options, stdin=long_characters)[1] == \
        "(standard input):1: the character column holds 300000 characters for 1 bytes\n"


def test_each_reply_is_written_whole_once_checked_and_o_only_when_all_are(options, tmp_path):
    """To standard output each reply is written once it has ended and is checked; a later reply that
    is no block ends the run with status 1 after the payloads before it. -o writes nothing then."""
    text = dump(b"#13abc\n") + dump(b"#12xy\n") + dump(b"1.0\n") + dump(b"#11z\n")
    why = "instrument-undump: reply 3: not an IEEE 488.2 definite-length block (# digit length payload)\n"
    assert undump(options, "--block", stdin=text) == (b"abcxy", why, 1)
    target = tmp_path / "out.bin"
    assert undump(options, "--block", "-o", str(target), stdin=text) == (b"", why, 1)
    assert os.listdir(tmp_path) == []
    # A reply cut short by a damaged line is not written at all.
    damaged = dump(b"whole") + dump(bytes(40)).replace(b"000020:", b"000030:")
    assert undump(options, stdin=damaged) == (b"whole", "(standard input):4: offset 000030 out of sequence "
                                                          "(expected 000020)\n", 2)


@pytest.mark.parametrize("umask,mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_a_new_file_gets_the_mode_a_redirect_gives(options, tmp_path, umask, mode):
    target = tmp_path / "out.bin"
    done = subprocess.run(["sh", "-c", f'umask {umask:03o}; exec "$0" -o "$1"', options.undump, str(target)],
                          input=dump(b"bytes"), capture_output=True, timeout=60)
    assert (done.stdout, done.stderr, done.returncode) == (b"", b"", 0)
    assert (target.read_bytes(), os.stat(target).st_mode & 0o7777) == (b"bytes", mode)


def test_an_existing_file_keeps_its_mode_and_a_link_its_target(options, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"before")
    os.chmod(target, 0o640)
    assert undump(options, "-o", str(target), stdin=dump(b"after")) == (b"", "", 0)
    assert (target.read_bytes(), os.stat(target).st_mode & 0o7777) == (b"after", 0o640)
    # Through a link (a relative one, and a chain of two), the target is written; the links stay.
    (tmp_path / "data").mkdir()
    real = tmp_path / "data" / "real.bin"
    real.write_bytes(b"old")
    os.chmod(real, 0o600)
    (tmp_path / "link1").symlink_to("data/real.bin")
    (tmp_path / "link2").symlink_to(tmp_path / "link1")
    assert undump(options, "-o", str(tmp_path / "link2"), stdin=dump(b"new")) == (b"", "", 0)
    assert (tmp_path / "link2").is_symlink() and (tmp_path / "link1").is_symlink()
    assert (real.read_bytes(), os.stat(real).st_mode & 0o7777) == (b"new", 0o600)
    assert sorted(os.listdir(tmp_path / "data")) == ["real.bin"]
    # A dangling link is made real, as a redirect makes it.
    (tmp_path / "dangling").symlink_to("data/made.bin")
    assert undump(options, "-o", str(tmp_path / "dangling"), stdin=dump(b"made")) == (b"", "", 0)
    assert (tmp_path / "data" / "made.bin").read_bytes() == b"made"


def in_place_rows(tmp_path):
    """Each: what it is, the path to give -o, how to run undump, what to check after."""
    rows = []
    if os.geteuid() == 0:  # a device node of our own, never the system's /dev/null
        node = tmp_path / "null"
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        rows.append(("a character device", str(node), None, lambda: stat.S_ISCHR(os.stat(node).st_mode)))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    rows.append(("a FIFO, its reader gets the bytes", str(fifo), "fifo", lambda: stat.S_ISFIFO(os.stat(fifo).st_mode)))
    rows.append(("/dev/stdout into a pipe", "/dev/stdout", "pipe", lambda: True))
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"before, longer than what replaces it")
    inode = os.stat(kept).st_ino
    rows.append(("/proc/self/fd/1 onto a file: the same file, truncated", "/proc/self/fd/1", kept,
                 lambda: os.stat(kept).st_ino == inode))
    return rows


def test_what_is_no_regular_file_is_written_in_place(options, tmp_path):
    # As a redirect writes it: the node stays what it was, and nothing is
    # left beside it.
    for what, path, stdout, kept in in_place_rows(tmp_path):
        before = sorted(os.listdir(tmp_path))
        if stdout == "fifo":
            reader = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
            done = subprocess.run([options.undump, "-o", path], input=dump(b"bytes"), capture_output=True, timeout=60)
            assert (reader.communicate(timeout=10)[0], done.returncode) == (b"bytes", 0), what
        elif stdout == "pipe":
            done = subprocess.run([options.undump, "-o", path], input=dump(b"bytes"), capture_output=True, timeout=60)
            assert (done.stdout, done.returncode) == (b"bytes", 0), what
        elif stdout is not None:
            with open(stdout, "r+b") as file:
                done = subprocess.run([options.undump, "-o", path], input=dump(b"bytes"), stdout=file,
                                      stderr=subprocess.PIPE, timeout=60)
            assert (stdout.read_bytes(), done.returncode) == (b"bytes", 0), what
        else:
            done = subprocess.run([options.undump, "-o", path], input=dump(b"bytes"), capture_output=True, timeout=60)
            assert done.returncode == 0, what
        assert done.stderr == b"", what
        assert kept(), what
        assert sorted(os.listdir(tmp_path)) == before, what


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# Every signal whose default ends the process, a real-time one among them.
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                  signal.SIGALRM, signal.SIGXFSZ, signal.SIGPIPE, signal.SIGRTMIN + 2]


@pytest.mark.parametrize("signal_number", ENDING_SIGNALS,
                         ids=lambda number: "SIGRTMIN+2" if number == signal.SIGRTMIN + 2 else number.name)
def test_an_interrupted_run_leaves_nothing_behind(options, tmp_path, signal_number):
    target = tmp_path / "out.bin"
    target.write_bytes(b"before")
    process = subprocess.Popen([options.undump, "-o", str(target)], stdin=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=no_core_files)
    process.stdin.write(dump(bytes(100_000)) * 4)  # replies written to the temporary file
    process.stdin.flush()
    deadline = time.monotonic() + 10
    while len(os.listdir(tmp_path)) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(os.listdir(tmp_path)) == 2  # the temporary file is there
    process.send_signal(signal_number)
    assert process.wait(timeout=10) == -signal_number
    process.stdin.close()
    process.stderr.close()
    assert os.listdir(tmp_path) == ["out.bin"] and target.read_bytes() == b"before"


def test_a_signal_the_caller_ignored_stays_ignored(options, tmp_path):
    target = tmp_path / "out.bin"

    def ignore_usr1():
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)

    process = subprocess.Popen([options.undump, "-o", str(target)], stdin=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=ignore_usr1)
    process.stdin.write(dump(b"first"))
    process.stdin.flush()
    deadline = time.monotonic() + 10
    while len(os.listdir(tmp_path)) < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGUSR1)
    process.stdin.write(dump(b", and after"))
    process.stdin.close()
    assert process.wait(timeout=10) == 0
    process.stderr.close()
    assert os.listdir(tmp_path) == ["out.bin"] and target.read_bytes() == b"first, and after"


def test_a_session_copied_from_a_terminal_without_trailing_blanks(options):
    # A terminal's copy (tmux capture-pane, a selection) leaves out the
    # blanks at the end of each row: a reply that ends in spaces, or is all
    # spaces, comes back whole.
    replies = [b"value   ", b"   ", b"16 bytes ending  "]
    copied = b"".join(line.rstrip(b" ") + b"\n" for reply in replies for line in dump(reply).splitlines())
    assert undump(options, stdin=copied) == (b"".join(replies), "", 0)
