"""A connection file whose key is empty switches signing off, as Jupyter
clients use it: a small notebook runs through the installed "corvane" kernel
under jupyter_client's unsigned session, and every message the kernel
publishes carries an empty signature frame."""
import json

import nbformat
import zmq
from jupyter_client.connect import write_connection_file
from jupyter_client.manager import KernelManager
from nbclient import NotebookClient

from conftest import start_listening

DELIMITER = b"<IDS|MSG>"


def small_notebook():
    cell = nbformat.v4.new_code_cell
    nb = nbformat.v4.new_notebook()
    nb.cells = [
        cell('cat("printed\\n")'),
        cell("6 * 7"),
        cell('stop("failing on purpose")'),
        cell('"after the error"'),
    ]
    return nb


def text_of(cell):
    """Everything a cell showed, whatever the kind of output."""
    parts = []
    for o in cell.outputs:
        if o.output_type == "stream":
            parts.append(o.text)
        elif o.output_type == "error":
            parts.append(o.ename + ": " + o.evalue)
            parts.extend(o.traceback)
        else:
            parts.append(o.data.get("text/plain", ""))
    return "".join(parts)


def results(cell):
    return [o.data["text/plain"] for o in cell.outputs if o.output_type == "execute_result"]


def test_a_notebook_runs_unsigned_under_an_empty_key(tmp_path):
    path = str(tmp_path / "kernel.json")
    write_connection_file(path, ip="127.0.0.1", key=b"")
    with open(path) as f:
        assert json.load(f)["key"] == ""
    km = KernelManager(kernel_name="corvane", connection_file=path)
    km.load_connection_file()

    def new_ports(km):
        write_connection_file(path, ip="127.0.0.1", key=b"")
        km.load_connection_file()

    # started here, where a port taken meanwhile by another process can be
    # chosen again; the notebook client uses the kernel it finds running
    start_listening(km, new_ports)

    nb = small_notebook()
    client = NotebookClient(nb, km=km, timeout=120, startup_timeout=60, allow_errors=True)
    signatures = []
    # A raw subscriber sees the frames as the kernel sent them; the client
    # library, signing off, would not look at the signature.
    context = zmq.Context()
    try:
        with client.setup_kernel():
            assert km.session.key == b""
            iopub = context.socket(zmq.SUB)
            iopub.setsockopt(zmq.LINGER, 0)
            iopub.setsockopt(zmq.SUBSCRIBE, b"")
            iopub.connect("tcp://127.0.0.1:%d" % km.iopub_port)
            for index, cell in enumerate(nb.cells):
                client.execute_cell(cell, index)
            while iopub.poll(2000):
                frames = iopub.recv_multipart()
                signatures.append(frames[frames.index(DELIMITER) + 1])
    finally:
        context.destroy(linger=0)

    printed, product, failing, after = nb.cells
    assert text_of(printed) == "printed\n"
    assert results(product) == ["[1] 42"]
    assert "failing on purpose" in text_of(failing)
    assert results(after) == ['[1] "after the error"']
    assert [c.execution_count for c in nb.cells] == [1, 2, 3, 4]

    assert signatures, "nothing was published"
    assert set(signatures) == {b""}
