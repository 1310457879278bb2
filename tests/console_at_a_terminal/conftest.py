"""The console as a person at a terminal meets it: tmux runs the real
instrument-console against the scripted library, keys are typed with
send-keys, and the screen is read with capture-pane.

    pytest tests/console_at_a_terminal --console build-ci/instrument-console \\
                          --scripted-lib build-ci/lib/instrument_usb_scripted
"""
import pytest


def pytest_addoption(parser):
    parser.addoption("--console", required=True, help="the console executable")
    parser.addoption("--scripted-lib", required=True, help="directory of the scripted libInstrumentUsb")


@pytest.fixture
def options(request):
    return request.config.option
