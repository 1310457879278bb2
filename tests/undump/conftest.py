"""instrument-undump as a user runs it: on sessions the simulated console
saved, and on damaged ones.

    pytest tests/undump --undump build-ci/instrument-undump --console-sim build-ci/instrument-console-sim \\
        --plot build-ci/instrument-plot
"""
import pytest


def pytest_addoption(parser):
    parser.addoption("--undump", required=True, help="the instrument-undump executable")
    parser.addoption("--console-sim", required=True, help="the console on the simulated instrument")
    parser.addoption("--plot", required=True, help="the instrument-plot executable")


@pytest.fixture
def options(request):
    return request.config.option
