"""What the simulated USBTMC instrument answers, and the field behaviours
that depend on how libusb reads: the expectations that the console's runs
through libusb share, on Linux (under umockdev) and on Windows (under wine,
with the libusb stand-in)."""
import re

from harness import dump

STATUS = bytes([0x20, 0x80, 0x00, 0x01])  # power-on status of the simulated instrument
def identity(serial="SIM0001"):
    """The simulated instrument's *IDN? reply: it names the serial number of its device."""
    return b"instrument-console project,Simulated Instrument,%s,1.0\n" % serial.encode()


def startup_stdout(serial="SIM0001"):
    return dump(STATUS) + dump(identity(serial))


IDENTITY = identity()
STARTUP_STDOUT = startup_stdout()


def waveform(points):
    """The simulated instrument's samples: a triangle between 28 and 228."""
    samples = bytearray()
    for index in range(points):
        phase = index % 200
        samples.append(28 + (2 * phase if phase < 100 else 2 * (200 - phase)))
    return bytes(samples)


def block(points):
    """The reply to :WAV:DATA? for `points` samples."""
    return b"#9%09d" % points + waveform(points) + b"\n"


# 1000 samples make a 1012-byte reply: with its 12-byte header the transfer
# fills two 512-byte packets exactly.
BOUNDARY_POINTS = 1000
LONG_COMMAND = b"*RST;:CHAN1:SCAL 0.5;:CHAN2:SCAL 0.5;:CHAN3:SCAL 0.5;:CHAN4:SCAL 0.5;:CHAN4:SCAL?"

# Field behaviours that depend on how libusb reads, each with a session that
# shows it: (personality, packet size, standard input, standard output after
# the start-up, standard error).
FIELD_SESSIONS = [
    ("64-byte-packets-at-high-speed", 64,
     LONG_COMMAND + b"\n:WAV:POIN 20000\n:WAV:DATA?\n*IDN?\n",
     dump(b"5.000000E-01\n") + dump(block(20000)) + dump(IDENTITY), b""),
    ("no-short-packet-at-boundary", 512,
     b":WAV:POIN %d\n:WAV:DATA?\n*IDN?\n" % BOUNDARY_POINTS,
     dump(block(BOUNDARY_POINTS)) + dump(IDENTITY), b""),
    ("zero-length-packets-before-header", 512, b":WAV:POIN 3000\n:WAV:DATA?\n*IDN?\n",
     dump(block(3000)) + dump(IDENTITY), b""),
    ("surplus-bytes-after-transfer", 64, b":WAV:POIN 3000\n:WAV:DATA?\n*IDN?\n",
     dump(block(3000)) + dump(IDENTITY), b""),
    ("transfer-size-capped", 512, b":WAV:POIN 3000\n:WAV:DATA?\n*IDN?\n",
     dump(block(3000)) + dump(IDENTITY), b""),
    ("odd-descriptors", 512, b"NOSUCH?\n*IDN?\n", dump(IDENTITY), b"read usb failed\n"),
    ("freezes-on-set-interface", 512, b"*IDN?\n", dump(IDENTITY), b""),
    # 1 to 3 samples: replies of 16 to 18 bytes, sent without alignment bytes.
    ("no-alignment-bytes", 512,
     b"".join(b":WAV:POIN %d\n:WAV:DATA?\n" % points for points in (1, 2, 3, 4)) + b"*IDN?\n",
     b"".join(dump(block(points)) for points in (1, 2, 3, 4)) + dump(IDENTITY), b""),
    ("out-armed-after-whole-reply", 64, b":WAV:POIN 40\n:WAV:DATA?\n:WAV:DATA?\n*IDN?\n",
     dump(block(40)) * 2 + dump(IDENTITY), b""),
    ("rejects-long-commands", 512, b":DISP:TEXT \"" + b"x" * 300 + b"\"\n*IDN?\n", dump(IDENTITY),
     b"write usb failed\n"),
]


def status_tags_unnamed(lines):
    """A device's log with READ_STATUS_BYTE's bTag left out: each process
    starts its bTags where its clock says."""
    return [re.sub(r"^READ_STATUS_BYTE tag \d+$", "READ_STATUS_BYTE", line) for line in lines]


# Each instrument-control request as the instrument sees it: (name, the
# request, the device's options, standard output, what the device logged).
CONTROL_REQUESTS = [
    ("capabilities", "capabilities", [], "USBTMC 1.00, USB488 1.00: indicator pulse, USB488.2, REN/GTL/LLO, "
     "trigger, SCPI, SR1, RL1, DT1\n", []),
    ("capabilities of a plain USBTMC interface", "capabilities", ["--lacks", "usb488,pulse"],
     "USBTMC 1.00: nothing optional\n", []),
    # The simulated instrument's status byte at power-on: ESB (0x20).
    ("status by interrupt-IN", "status", [], "0x20: ESB\n", ["READ_STATUS_BYTE"]),
    ("status in the control answer", "status", ["--lacks", "interrupt"], "0x20: ESB\n", ["READ_STATUS_BYTE"]),
    # Notifications that fill the interrupt-IN packet: a read of two bytes
    # overflows on Linux, and on Windows leaves the rest to be read as the
    # next notification.
    ("status and a service request in padded notifications", "status",
     ["--srq-after", "0", "--notification-bytes", "8"], "0x20: ESB (the instrument had requested service: 0x60)\n",
     ["SRQ", "READ_STATUS_BYTE"]),
    ("a service request in a padded notification", "wait-srq", ["--srq-after", "0", "--notification-bytes", "8"],
     "0x60: ESB, RQS\n", ["SRQ"]),
    ("clear", "clear", [], "clear: done\n", ["INITIATE_CLEAR", "CHECK_CLEAR_STATUS", "CLEAR_HALT bulk-out"]),
    ("remote", "remote", [], "remote: done\n", ["REN_CONTROL 1"]),
    ("lockout", "lockout", [], "lockout: done\n", ["LOCAL_LOCKOUT", "front panel: local with lockout"]),
    ("local", "local", [], "local: done\n", ["GO_TO_LOCAL"]),
    ("trigger", "trigger", [], "trigger: done\n", ["TRIGGER"]),
    ("pulse", "pulse", [], "pulse: done\n", ["INDICATOR_PULSE"]),
]
