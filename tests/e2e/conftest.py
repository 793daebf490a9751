import os
import subprocess

import pytest


def rscript(code, timeout=60):
    """Runs R code in a fresh Rscript; returns the completed process."""
    return subprocess.run(
        ["Rscript", "-e", code], capture_output=True, text=True, timeout=timeout
    )


@pytest.fixture
def connection_file(tmp_path):
    from jupyter_client.connect import write_connection_file

    path = str(tmp_path / "kernel.json")
    write_connection_file(path, ip="127.0.0.1", key=os.urandom(16).hex().encode())
    return path
