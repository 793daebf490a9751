"""A front end that stops reading costs the kernel bounded memory and
holds up no other front end, and the memory comes back once it leaves."""
import json
import time

import pytest
import zmq
from jupyter_client.manager import start_new_kernel

from test_streams import TIMEOUT


@pytest.fixture
def kernel():
    km, kc = start_new_kernel(kernel_name="corvane", startup_timeout=60)
    try:
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def kernel_pid(km):
    provisioner = getattr(km, "provisioner", None)
    if provisioner is not None and getattr(provisioner, "process", None) is not None:
        return provisioner.process.pid
    return km.kernel.pid


def memory_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def execute(kc, code, timeout=TIMEOUT):
    """Everything the cell published, up to its idle."""
    msg_id = kc.execute(code)
    seen = []
    while True:
        msg = kc.get_iopub_msg(timeout=timeout)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            return seen
        seen.append(msg)


def test_a_stalled_subscriber_is_bounded_and_its_memory_comes_back(kernel):
    km, kc = kernel
    pid = kernel_pid(km)
    # The same long print once with no one stalled: what R's own heap and the
    # allocator keep after it is the baseline, not the subscriber's cost.
    execute(kc, 'x <- strrep("y", 999); for (i in 1:200000) cat(x, "\\n", sep = ""); invisible(gc())',
            timeout=300)
    before = memory_kb(pid)

    context = zmq.Context()
    stalled = context.socket(zmq.SUB)
    stalled.setsockopt(zmq.RCVHWM, 1)
    stalled.setsockopt(zmq.RCVBUF, 4096)
    stalled.setsockopt(zmq.SUBSCRIBE, b"")
    stalled.connect(f"tcp://127.0.0.1:{kc.iopub_port}")
    # it is subscribed once it hears something; from then on it reads no more
    while True:
        execute(kc, "1")
        if stalled.poll(100):
            stalled.recv_multipart()
            break

    seen = execute(kc, 'for (i in 1:200000) cat(x, "\\n", sep = ""); 1', timeout=300)
    text = "".join(m["content"]["text"] for m in seen if m["msg_type"] == "stream")
    results = [m["content"]["data"]["text/plain"] for m in seen
               if m["msg_type"] == "execute_result"]
    # the stalled subscriber's queue (32 MB) and the backlog (16 MB) wait;
    # R's own heap and the allocator's slack come on top
    assert memory_kb(pid) - before < 150_000, (before, memory_kb(pid))

    stalled.close(linger=0)
    context.term()
    deadline = time.monotonic() + 120
    while memory_kb(pid) - before > 20_000:
        assert time.monotonic() < deadline, (before, memory_kb(pid))
        execute(kc, "invisible(gc())")
        time.sleep(0.5)
    seen = execute(kc, 'cat("whole\\n"); 2')
    assert [m["msg_type"] for m in seen] == ["status", "execute_input", "stream", "execute_result"]

    # The reading front end had everything while the other one stalled.
    assert results == ["[1] 1"]
    assert len(text) == 200000 * 1000


def read_until_idle_of(socket, msg_id, seen, pause=0.0, deadline=TIMEOUT * 10):
    """Reads `socket` (a raw SUB) into `seen` up to the idle of `msg_id`."""
    end = time.monotonic() + deadline
    while True:
        assert time.monotonic() < end, "no idle for " + msg_id
        if not socket.poll(1000):
            continue
        frames = socket.recv_multipart()
        if pause:
            time.sleep(pause)  # a front end that takes its time over each message
        i = frames.index(b"<IDS|MSG>")
        header, parent, _, content = (json.loads(f) for f in frames[i + 2:i + 6])
        seen.append((parent.get("msg_id"), header["msg_type"], content))
        if (parent.get("msg_id") == msg_id and header["msg_type"] == "status"
                and content["execution_state"] == "idle"):
            return


def raw_subscriber(context, port):
    # A queue of one message, but the system's own TCP buffers: through a
    # 4 KiB receive buffer loopback TCP can fall to a few KB/s (segments
    # dropped and sent again), and reading a stalled subscriber's backlog
    # would then take longer than any deadline.
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.RCVHWM, 1)
    socket.setsockopt(zmq.SUBSCRIBE, b"")
    socket.connect(f"tcp://127.0.0.1:{port}")
    return socket


def test_a_slow_reader_gets_every_status_while_another_stalls_and_the_stalled_one_is_told(kernel):
    _, kc = kernel
    execute(kc, 'x <- strrep("y", 999)')
    context = zmq.Context()
    slow = raw_subscriber(context, kc.iopub_port)
    stalled = raw_subscriber(context, kc.iopub_port)
    try:
        # both are subscribed once each has heard something
        heard = set()
        while heard != {"slow", "stalled"}:
            execute(kc, "1")
            for name, socket in (("slow", slow), ("stalled", stalled)):
                if socket.poll(100):
                    heard.add(name)
        while slow.poll(500):
            slow.recv_multipart()

        cells = ['for (i in 1:80000) cat(x, "\\n", sep = ""); 1', "2", 'cat("after\\n"); 3']
        ids, results = [], []
        slow_seen = []
        for code in cells:
            ids.append(kc.execute(code))
        # the slow reader reads while the cells run; the other reads nothing
        read_until_idle_of(slow, ids[-1], slow_seen, pause=0.002)
        for msg_id in ids:
            kinds = [(t, c.get("execution_state")) for p, t, c in slow_seen if p == msg_id]
            assert kinds[0] == ("status", "busy") and kinds[-1] == ("status", "idle"), kinds
        text = "".join(c["text"] for p, t, c in slow_seen if p == ids[0] and t == "stream")
        assert len(text) == 80000 * 1000
        results = [c["data"]["text/plain"] for p, t, c in slow_seen if t == "execute_result"
                   and p in ids]
        assert results == ["[1] 1", "[1] 2", "[1] 3"]

        # The stalled one reads again: every status and result is there, and
        # its stream says how much text it missed.
        stalled_seen = []
        read_until_idle_of(stalled, ids[-1], stalled_seen)
        for msg_id in ids:
            states = [c["execution_state"] for p, t, c in stalled_seen
                      if p == msg_id and t == "status"]
            assert states == ["busy", "idle"], (msg_id, states)
        assert [c["data"]["text/plain"] for p, t, c in stalled_seen
                if t == "execute_result" and p in ids] == ["[1] 1", "[1] 2", "[1] 3"]
        notes = [c["text"] for p, t, c in stalled_seen
                 if t == "stream" and c["text"].startswith("[output truncated: ")]
        assert notes and all(note.endswith(" MB]\n") for note in notes), notes
    finally:
        slow.close(linger=0)
        stalled.close(linger=0)
        context.term()


def test_a_stray_frame_on_stdin_prints_nothing_into_the_waiting_cell(kernel):
    _, kc = kernel
    msg_id = kc.execute('cat(readline("name? "), "\\n")', allow_stdin=True)
    request = kc.get_stdin_msg(timeout=TIMEOUT)
    assert request["content"]["prompt"] == "name? "
    # a frame that is not a signed message arrives first
    kc.stdin_channel.socket.send_multipart([b"junk"])
    kc.input("Ada")
    seen = []
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
        if msg["msg_type"] == "stream":
            seen.append(msg["content"]["text"])
    assert "".join(seen) == "Ada \n"


def test_a_slow_subscriber_gets_everything_and_the_idle(kernel):
    _, kc = kernel
    execute(kc, 'x <- strrep("y", 999)')
    context = zmq.Context()
    slow = context.socket(zmq.SUB)
    slow.setsockopt(zmq.RCVHWM, 1)
    slow.setsockopt(zmq.RCVBUF, 4096)
    slow.setsockopt(zmq.SUBSCRIBE, b"")
    slow.connect(f"tcp://127.0.0.1:{kc.iopub_port}")
    try:
        while True:
            execute(kc, "1")
            if slow.poll(100):
                break
        while slow.poll(500):
            slow.recv_multipart()
        msg_id = kc.execute('for (i in 1:10000) cat(x, "\\n", sep = ""); cat("after\\n"); 2')
        text, results = "", []
        while True:
            frames = slow.recv_multipart()
            time.sleep(0.02)  # a front end that takes 20 ms per message
            i = frames.index(b"<IDS|MSG>")
            header, parent, _, content = (json.loads(f) for f in frames[i + 2:i + 6])
            if parent.get("msg_id") != msg_id:
                continue
            if header["msg_type"] == "stream":
                text += content["text"]
            elif header["msg_type"] == "execute_result":
                results.append(content["data"]["text/plain"])
            elif header["msg_type"] == "status" and content["execution_state"] == "idle":
                break
        assert len(text) == 10000 * 1000 + len("after\n") and text.endswith("after\n")
        assert results == ["[1] 2"]
    finally:
        slow.close(linger=0)
        context.term()
