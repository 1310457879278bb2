"""The console over USBTMC, end to end: the real instrument-console on the
real USBTMC library and libusb, on the testbed (testbed.py)."""
from testbed import options, pytest_addoption

__all__ = ["options", "pytest_addoption"]  # what pytest takes from this conftest
