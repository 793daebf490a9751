import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "fixtures", "driver_kernel.R")


def rscript(code, timeout=60):
    """Runs R code in a fresh Rscript; returns the completed process."""
    return subprocess.run(
        ["Rscript", "-e", code], capture_output=True, text=True, timeout=timeout
    )


@pytest.fixture(scope="session", autouse=True)
def private_jupyter_data_dir(tmp_path_factory):
    """Kernels that the tests start keep their input history in a directory
    of this run, not in the user's Jupyter data directory."""
    old = os.environ.get("JUPYTER_DATA_DIR")
    os.environ["JUPYTER_DATA_DIR"] = str(tmp_path_factory.mktemp("jupyter-data"))
    yield os.environ["JUPYTER_DATA_DIR"]
    if old is None:
        os.environ.pop("JUPYTER_DATA_DIR", None)
    else:
        os.environ["JUPYTER_DATA_DIR"] = old


@pytest.fixture
def connection_file(tmp_path):
    from jupyter_client.connect import write_connection_file

    path = str(tmp_path / "kernel.json")
    write_connection_file(path, ip="127.0.0.1", key=os.urandom(16).hex().encode())
    return path


@pytest.fixture(scope="session")
def driver_spec_dir(tmp_path_factory):
    """A Jupyter data dir holding a kernel spec "corvane-driver" that runs the
    minimal R loop over the native routines."""
    root = tmp_path_factory.mktemp("jupyter")
    spec = root / "kernels" / "corvane-driver"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": ["Rscript", "--vanilla", os.path.abspath(DRIVER), "{connection_file}"],
        "display_name": "driver",
        "language": "R",
        "interrupt_mode": "signal",
    }))
    return str(root)


@pytest.fixture
def driver_kernel(driver_spec_dir, monkeypatch):
    """A started driver kernel and a blocking client; shut down afterwards."""
    from jupyter_client.manager import start_new_kernel

    monkeypatch.setenv("JUPYTER_PATH", driver_spec_dir)
    km, kc = start_new_kernel(kernel_name="corvane-driver", startup_timeout=60)
    try:
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
