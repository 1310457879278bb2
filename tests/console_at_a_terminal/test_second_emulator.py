"""The line editor in a second terminal emulator, pyte, which gives some
characters other widths than the editor counts: the line is drawn from the
row where it began, once, and what was above it stays."""
import fcntl
import os
import select
import struct
import subprocess
import termios
import time

import pyte
import pytest
import wcwidth


WAIT_SECONDS = 10
ZWJ = "\u200d"
FAMILY = "\U0001F468" + ZWJ + "\U0001F469" + ZWJ + "\U0001F467"


class Pyte:
    """The console with the scripted library on a pseudo-terminal whose
    screen is pyte's; pyte answers where its cursor is, as terminals do."""

    def __init__(self, options, tmp_path, replies, width, rows=200):
        self.log = tmp_path / "calls.log"
        script = tmp_path / "script"
        lines = ["vendor 1 20 80 00 01"]
        lines += ["read " + " ".join("%02X" % byte for byte in reply.encode()) for reply in replies]
        script.write_text("\n".join(lines) + "\n")
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, width, 0, 0))
        env = dict(os.environ, TERM="xterm", LD_LIBRARY_PATH=options.scripted_lib,
                   INSTRUMENT_USB_SCRIPT=str(script), INSTRUMENT_USB_LOG=str(self.log))
        self.process = subprocess.Popen([options.console], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                                        env=env, start_new_session=True)
        os.close(slave)
        self.screen = pyte.Screen(width, rows)
        self.screen.write_process_input = lambda answer: os.write(self.master, answer.encode())
        self.stream = pyte.ByteStream(self.screen)

    def pump(self, seconds=0.05):
        """Feeds what the console wrote to the screen."""
        while select.select([self.master], [], [], seconds)[0]:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.stream.feed(data)

    def rows(self):
        return [row.rstrip() for row in self.screen.display if row.strip()]

    def type(self, data):
        os.write(self.master, data.encode() if isinstance(data, str) else data)
        self.pump()

    def wait_until(self, condition, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            self.pump()
            if condition():
                return
        pytest.fail("never happened: %s\n%s" % (what, "\n".join(self.rows())))

    def started(self):
        """Waits for the start-up's *IDN? and its dump lines; the rows they take."""
        self.wait_until(lambda: len(self.sent()) == 1 and self.rows(), "the start-up")
        time.sleep(0.3)
        self.pump()
        return self.rows()

    def sent(self):
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [bytes(int(byte, 16) for byte in line.split("[", 1)[1].split("]", 1)[0].split())
                for line in lines if line.startswith("WriteUSB(0, 1, ")]

    def close(self):
        self.process.kill()
        self.process.wait()
        os.close(self.master)


def pyte_rows(text, width):
    """The rows pyte draws `text` in from a row's start: each character as
    wcwidth says, a zero-width one with the character before it."""
    rows, row, column = [], "", 0
    for character in text:
        size = max(wcwidth.wcwidth(character), 0)
        if size and column + size > width:
            rows.append(row)
            row, column = "", 0
        row += character
        column += size
    return rows + [row]


@pytest.fixture
def pyte_console(options, tmp_path):
    opened = []

    def start(replies, width):
        opened.append(Pyte(options, tmp_path, replies, width))
        return opened[-1]
    yield start
    for console in opened:
        console.close()


BOM = "\ufeff"  # no width to the editor, one column to pyte


DEVANAGARI = "\u0928\u092e\u0938\u094d\u0924\u0947 \u0915\u093f\u0924\u093e\u092c"


@pytest.mark.parametrize("text,width,whole", [
    (":DISP:TEXT \"" + BOM * 30 + "abc\"", 20, True),
    (":DISP:TEXT \"" + FAMILY * 3 + "\"", 20, False),
    (":DISP:TEXT \"" + DEVANAGARI * 4 + "\"", 25, False),
    ("*IDN?", 1, True),
], ids=["zero-width no-break spaces, one column each to pyte", "a ZWJ family, which pyte draws in part",
        "Devanagari vowel signs, which pyte draws in part", "a terminal one column wide"])
def test_a_line_drawn_wider_than_counted_leaves_what_is_above(pyte_console, text, width, whole):
    # Home and End three times, then Left and a character typed: what was
    # above the line stays, and the line (where pyte draws it whole) is
    # there once. (pyte stops drawing at a zero-width character that is no
    # combining mark, such as ZWJ or U+0947.)
    console = pyte_console(["ID\n"], width=width)
    above = console.started()  # the start-up's dump lines, wrapped
    console.type(text)
    for _ in range(3):
        console.type("\x1b[H")  # Home
        console.type("\x1b[F")  # End
    console.type("\x1b[D")  # Left
    console.type("X")
    line = text[:-1] + "X" + text[-1]
    if whole:
        console.wait_until(lambda: console.rows() == above + pyte_rows(line, width),
                           "what was above, then the line once, as pyte draws it")
    else:
        time.sleep(0.5)
        console.pump()
        assert console.rows()[:len(above)] == above
    console.type("\r")
    console.wait_until(lambda: len(console.sent()) == 2, "the line sent")
    assert console.sent()[1] == line.encode()


def test_a_byte_that_completes_a_character_around_the_cursor(pyte_console):
    console = pyte_console(["ID\n"], width=20)
    above = console.started()
    for data in (b"\xe6\xa5", b"\x1b[D", b"\x97", b"X"):  # E6 97 A5: one character, then X after it
        console.type(data)
    console.wait_until(lambda: console.rows() == above + ["日X"], "the character, then X")
    console.type("\r")
    console.wait_until(lambda: len(console.sent()) == 2, "the line sent")
    assert console.sent()[1] == "日X".encode()
