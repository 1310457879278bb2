"""README's bench steps, run as written.

    pytest tests/readme_bench --build build-ci --readme README.md

--build is the build folder that README's `build/` stands for.
"""
import pytest


def pytest_addoption(parser):
    parser.addoption("--build", required=True, help="the build folder README calls build/")
    parser.addoption("--readme", required=True, help="README.md")


@pytest.fixture
def options(request):
    return request.config.option
