"""Line editing and history at a terminal, in tmux."""
import shlex
import subprocess
import time
import uuid

import pytest

WAIT_SECONDS = 10
EXIT_MARK = "console exit status "
STATUS = "000000: 20 80 00 01" + " " * 37 + " ..."


def dump_line(text):
    """The dump line of a reply shorter than 16 bytes."""
    data = text.encode()
    hex_columns = "".join("%02X " % byte for byte in data).ljust(48)
    shown = "".join(chr(byte) if 0x20 <= byte <= 0x7E else "." for byte in data)
    return "000000: " + hex_columns + shown


class Terminal:
    """A tmux server of its own, with the console in a 100 x 30 window."""

    def __init__(self, options, tmp_path, replies):
        self.socket = "instrument-console-" + uuid.uuid4().hex[:8]
        self.log = tmp_path / "calls.log"
        script = tmp_path / "script"
        lines = ["vendor 1 20 80 00 01"]
        lines += ["read " + " ".join("%02X" % byte for byte in reply.encode()) for reply in replies]
        script.write_text("\n".join(lines) + "\n")
        # The shell around the console shows its exit status when it ends,
        # and keeps the window open for the test to read.
        command = "env LD_LIBRARY_PATH={} INSTRUMENT_USB_SCRIPT={} INSTRUMENT_USB_LOG={} {}; echo {}$?; sleep 60".format(
            shlex.quote(options.scripted_lib), shlex.quote(str(script)), shlex.quote(str(self.log)),
            shlex.quote(options.console), EXIT_MARK)
        self.tmux("new-session", "-d", "-x", "100", "-y", "30", "-s", "console", command)

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *arguments], check=True,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "console", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "console", "-l", text)

    def paste(self, text):
        self.tmux("set-buffer", "-b", "pasted", text)
        self.tmux("paste-buffer", "-t", "console", "-b", "pasted", "-d")

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-t", "console", "-p").splitlines()]

    def wait_for(self, line):
        """Waits until the line is on the screen and the console waits for
        the next one: its line editor has the terminal in raw mode. Keys typed
        before that meet the terminal's own line discipline, as typeahead
        does in any shell."""
        tty = self.tmux("display-message", "-p", "-t", "console", "#{pane_tty}").strip()
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if line in self.screen():
                modes = subprocess.run(["stty", "-F", tty, "-a"], capture_output=True, text=True).stdout.split()
                if "-icanon" in modes:
                    return self.screen()
            time.sleep(0.05)
        pytest.fail("never on the screen, or no line awaited: %r\n%s" % (line, "\n".join(self.screen())))

    def sent(self):
        """The texts of the commands the console sent, from the call log."""
        texts = []
        for line in self.log.read_text().splitlines():
            if line.startswith("WriteUSB(0, 1, "):
                hex_bytes = line.split("[", 1)[1].split("]", 1)[0].split()
                texts.append(bytes(int(byte, 16) for byte in hex_bytes).decode())
        return texts

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


@pytest.fixture
def terminal_with(options, tmp_path):
    opened = []

    def start(replies):
        opened.append(Terminal(options, tmp_path, replies))
        return opened[-1]
    yield start
    for terminal in opened:
        terminal.close()


def test_up_recalls_the_last_line_for_editing(terminal_with):
    terminal = terminal_with(["ID\n", "1.0\n", "2.0\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type(":CHAN1:SCAL?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("1.0\n"))
    # Up brings the line back; Home, five to the right, replace the 1.
    terminal.keys("Up", "Home", "Right", "Right", "Right", "Right", "Right", "Right", "BSpace")
    terminal.type("2")
    terminal.keys("End", "Enter")
    screen = terminal.wait_for(dump_line("2.0\n"))
    assert terminal.sent() == ["*IDN?", ":CHAN1:SCAL?", ":CHAN2:SCAL?"]
    # No prompt: the screen holds the dump lines and the lines as typed.
    assert [line for line in screen if line] == [
        STATUS, dump_line("ID\n"), ":CHAN1:SCAL?", dump_line("1.0\n"), ":CHAN2:SCAL?", dump_line("2.0\n")]


def test_cutting_words_and_lines(terminal_with):
    terminal = terminal_with(["ID\n", "A\n", "B\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("junk and more")
    terminal.keys("C-u")
    terminal.type("first sec")
    terminal.keys("C-w")
    terminal.type("second?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("A\n"))
    terminal.type("third? tail")
    terminal.keys("Left", "Left", "Left", "Left", "Left", "C-k", "C-a")
    terminal.type(":")
    terminal.keys("C-e", "Enter")
    terminal.wait_for(dump_line("B\n"))
    assert terminal.sent() == ["*IDN?", "first second?", ":third?"]


def test_pasted_lines_each_come_before_their_reply(terminal_with):
    terminal = terminal_with(["ID\n", "one\n", "two\n", "three\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.paste("A?\nB?\nC?\n")
    screen = terminal.wait_for(dump_line("three\n"))
    assert [line for line in screen if line][2:] == [
        "A?", dump_line("one\n"), "B?", dump_line("two\n"), "C?", dump_line("three\n")]
    assert terminal.sent() == ["*IDN?", "A?", "B?", "C?"]


def test_ctrl_d_on_an_empty_line_ends_the_console(terminal_with):
    terminal = terminal_with(["ID\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("partial")
    terminal.keys("C-u", "C-d")
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        ended = [line for line in terminal.screen() if EXIT_MARK in line]
        if ended:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the console did not end:\n" + "\n".join(terminal.screen()))
    assert ended[0].endswith(EXIT_MARK + "0")
    assert terminal.sent() == ["*IDN?"]
