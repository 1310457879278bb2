"""instrument-plot: a waveform's samples as an SVG picture, in every sample
format a waveform block uses, each sample where its value puts it."""
import re
import struct
import subprocess

import pytest

# The plot's frame, as the picture draws it: its top and bottom rows.
TOP, BOTTOM = 30, 260


def plot(options, *arguments):
    done = subprocess.run([options.plot, *arguments], capture_output=True, timeout=60)
    return done.stdout.decode(), done.stderr.decode(), done.returncode


def heights(svg):
    """Each point's height in the frame, 0 at its bottom and 1 at its top."""
    points = re.search(r'points="([^"]*)"', svg).group(1).split()
    return [round((BOTTOM - float(point.split(",")[1])) / (BOTTOM - TOP), 3) for point in points]


@pytest.mark.parametrize("format_,packing,values,expected", [
    ("u8", "B", [0, 255, 51], [0, 1, 0.2]),
    ("s8", "b", [-128, 127, 0], [0, 1, 0.502]),
    ("u16le", "<H", [0, 65535, 13107], [0, 1, 0.2]),
    ("u16be", ">H", [0, 65535, 13107], [0, 1, 0.2]),
    ("s16le", "<h", [-32768, 32767, 0], [0, 1, 0.5]),
    ("s16be", ">h", [-32768, 32767, 0], [0, 1, 0.5]),
])
def test_each_sample_format_is_drawn_as_its_values_say(options, tmp_path, format_, packing, values, expected):
    wave = tmp_path / "wave.bin"
    wave.write_bytes(b"".join(struct.pack(packing, value) for value in values))
    out = tmp_path / "wave.svg"
    assert plot(options, "--format", format_, "-o", str(out), str(wave)) == (f"{out}: 3 samples plotted\n", "", 0)
    assert heights(out.read_text()) == expected


def test_a_long_waveform_keeps_its_peaks(options, tmp_path):
    # 100,000 samples in 720 columns: each column its lowest and highest.
    wave = tmp_path / "wave.bin"
    wave.write_bytes(bytes([128] * 50000 + [255] + [128] * 49999))
    assert plot(options, str(wave))[2] == 0
    drawn = heights((tmp_path / "wave.bin.svg").read_text())
    assert len(drawn) == 2 * 720 and max(drawn) == 1


@pytest.mark.parametrize("arguments,stderr,status", [
    (["--format", "s9", "w.bin"], "no sample format is called \"s9\"", 2),
    (["--bogus", "w.bin"], "unknown option --bogus", 2),
    ([], "no WAVE.bin given", 2),
    (["missing.bin"], "missing.bin: cannot be read: No such file or directory", 1),
])
def test_what_cannot_be_done_is_said(options, tmp_path, arguments, stderr, status):
    _, errors, code = plot(options, *arguments)
    assert (errors.splitlines()[0], code) == ("instrument-plot: " + stderr, status)


def test_help_says_the_formats_and_succeeds(options):
    stdout, stderr, status = plot(options, "--help")
    assert status == 0 and stderr == "" and "u16be" in stdout and "s16le" in stdout
