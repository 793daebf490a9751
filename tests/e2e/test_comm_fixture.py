"""Comms end to end: jupyter_client against the driver kernel, with a comm
target registered by a small package built against the public header
(tests/fixtures/comm_fixture): it keeps every comm, echoes each comm_msg and
counts closes."""
import os
import shutil
import subprocess
import uuid

import pytest

from conftest import comm_info, outputs_of, printed, started_kernel

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "comm_fixture")


@pytest.fixture(scope="module")
def fixture_lib(tmp_path_factory):
    """The fixture package installed into a private library (built from a
    copy, so no object files land in the work tree)."""
    root = tmp_path_factory.mktemp("commfixture")
    src = root / "commfixture"
    shutil.copytree(FIXTURE, src)
    lib = root / "lib"
    lib.mkdir()
    done = subprocess.run(["R", "CMD", "INSTALL", "--no-docs", "-l", str(lib), str(src)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return str(lib)


@pytest.fixture
def echo_kernel(fixture_lib, driver_spec_dir, monkeypatch, tmp_path):
    """A driver kernel that can load the fixture; yields the client and a
    function returning what the kernel wrote to its console so far."""
    monkeypatch.setenv("JUPYTER_PATH", driver_spec_dir)
    monkeypatch.setenv("R_LIBS", os.pathsep.join(
        p for p in [fixture_lib, os.environ.get("R_LIBS")] if p))
    console_path = tmp_path / "kernel-console.txt"
    with open(console_path, "w") as console, \
            started_kernel("corvane-driver", stdout=console) as (km, kc):
        yield kc, console_path.read_text


def send_comm(kc, msg_type, content):
    """Sends a comm request; returns it and what it published on iopub."""
    msg = kc.session.msg(msg_type, content)
    kc.shell_channel.send(msg)
    return msg, outputs_of(kc, msg["header"]["msg_id"])


def test_a_kept_comm_opens_echoes_lists_and_closes_once(echo_kernel):
    kc, console = echo_kernel
    printed(kc, 'commfixture::register_echo("echo"); commfixture::register_echo("other")')
    echo_id, other_id = uuid.uuid4().hex, uuid.uuid4().hex

    request, published = send_comm(kc, "comm_open", {
        "comm_id": echo_id, "target_name": "echo", "data": {"hello": "world"}})
    assert [m["msg_type"] for m in published] == ["comm_open"]
    opened = published[0]
    assert opened["content"] == {"comm_id": echo_id, "data": {"hello": "world"},
                                 "target_name": "echo"}
    assert opened["parent_header"]["msg_id"] == request["header"]["msg_id"]
    assert opened["parent_header"]["msg_type"] == "comm_open"
    assert list(opened["metadata"]) == ["started"]
    assert len(opened["metadata"]["started"]) == 20
    send_comm(kc, "comm_open", {"comm_id": other_id, "target_name": "other", "data": {}})

    request, published = send_comm(kc, "comm_msg", {
        "comm_id": echo_id, "data": {"n": [1, 2, 3], "text": "é"}})
    assert [m["msg_type"] for m in published] == ["comm_msg"]
    assert published[0]["content"] == {"comm_id": echo_id,
                                       "data": {"n": [1, 2, 3], "text": "é"}}
    assert published[0]["parent_header"]["msg_id"] == request["header"]["msg_id"]

    assert comm_info(kc) == {"status": "ok", "comms": {
        echo_id: {"target_name": "echo"}, other_id: {"target_name": "other"}}}
    assert comm_info(kc, "echo") == {"status": "ok",
                                     "comms": {echo_id: {"target_name": "echo"}}}

    _, published = send_comm(kc, "comm_close", {"comm_id": echo_id, "data": {}})
    assert published == []
    assert printed(kc, 'cat(commfixture::echo_closes("%s"))' % echo_id)[0] == "1"
    assert "No such comm registered" not in console()

    _, published = send_comm(kc, "comm_close", {"comm_id": echo_id, "data": {}})
    assert published == []
    assert printed(kc, 'cat(commfixture::echo_closes("%s"))' % echo_id)[0] == "1"
    assert console().count("No such comm registered: %s\n" % echo_id) == 1
    assert comm_info(kc) == {"status": "ok",
                             "comms": {other_id: {"target_name": "other"}}}

    # The owner still holds the closed comm; messages for it find no entry.
    _, published = send_comm(kc, "comm_msg", {"comm_id": echo_id, "data": {}})
    assert published == []
    assert console().count("No such comm registered: %s\n" % echo_id) == 2


def test_an_unregistered_target_writes_nothing_and_publishes_nothing(echo_kernel):
    kc, console = echo_kernel
    _, published = send_comm(kc, "comm_open", {
        "comm_id": uuid.uuid4().hex, "target_name": "nobody", "data": {}})
    assert published == []
    assert "No such target registered" not in console()
    assert comm_info(kc)["comms"] is None
    # The kernel goes on serving.
    assert printed(kc, "cat(1 + 1)")[0] == "2"
