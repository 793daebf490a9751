"""A short soak: 2,000 executions with output against one kernel, with the
same checks as `make soak` (scripts/soak.py): every output whole, no growth
in threads, descriptors or sockets, resident memory within its bound."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from soak import soak  # noqa: E402


def test_short_soak():
    samples = soak(2000, window=4, warmup=500, report=lambda line: None)
    assert samples[-1]["requests"] == 2000
