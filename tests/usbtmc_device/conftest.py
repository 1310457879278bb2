"""The console over USBTMC, end to end: the real instrument-console on the
real USBTMC library and libusb, against a simulated USBTMC instrument that
umockdev presents to libusb (no hardware, no root).

    pytest tests/usbtmc_device --harness build-ci/tests/usbtmc_device/usbtmc_device_harness \
        --console build-ci/instrument-console --library-dir build-ci/lib/instrument_usb_usbtmc
"""
import pytest


def pytest_addoption(parser):
    parser.addoption("--harness", required=True, help="usbtmc_device_harness")
    parser.addoption("--console", required=True, help="the console executable")
    parser.addoption("--list", required=True, help="the instrument-list executable")
    parser.addoption("--control", required=True, help="the instrument-control executable")
    parser.addoption("--library-dir", required=True, help="directory of the USBTMC libInstrumentUsb")


@pytest.fixture
def options(request):
    return request.config.option
