"""instrument-control on the USBTMC testbed (testbed/testbed.py)."""
from testbed import options, pytest_addoption

__all__ = ["options", "pytest_addoption"]  # what pytest takes from this conftest
