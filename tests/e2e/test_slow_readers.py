"""Whatever an iopub subscriber does, the cell ends and every subscriber that
keeps reading gets every byte it subscribed to, its idle included.

The fault these guard: once a reader that was slow but reading had fallen
16 MiB behind, the output thread ate its own wake-up while R waited for room,
and the cell hung for ever (the reader kept reading and got nothing)."""
import json
import threading
import time

import pytest
import zmq
from jupyter_client.manager import start_new_kernel

from test_streams import TIMEOUT

LINE = 1000  # bytes per printed line, newline included


@pytest.fixture
def kernel():
    km, kc = start_new_kernel(kernel_name="corvane", startup_timeout=60)
    try:
        kc.execute_interactive('x <- strrep("y", 999)', timeout=TIMEOUT)
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def parts(frames):
    i = frames.index(b"<IDS|MSG>")
    header, parent, _, content = (json.loads(f) for f in frames[i + 2:i + 6])
    return header, parent, content


class Reader(threading.Thread):
    """A raw iopub subscriber that takes `pause` seconds over each message
    (or reads in bursts, stops, or leaves), counting the stream text and
    noting the idle of the cell it waits for."""

    def __init__(self, context, port, prefix=b"", pause=0.0, burst=0, stop_after=None,
                 leave_after=None):
        super().__init__(daemon=True)
        self.socket = context.socket(zmq.SUB)
        # a queue of one message: ZeroMQ's own buffering hides nothing
        self.socket.setsockopt(zmq.RCVHWM, 1)
        self.socket.setsockopt(zmq.SUBSCRIBE, prefix)
        self.socket.connect(f"tcp://127.0.0.1:{port}")
        self.pause, self.burst = pause, burst
        self.stop_after, self.leave_after = stop_after, leave_after
        self.msg_id = None
        self.text = 0
        self.notes = []
        self.idle = threading.Event()
        self.welcomed = threading.Event()
        self.done = threading.Event()
        self.quit = False

    def wait_welcome(self):
        assert self.socket.poll(TIMEOUT * 1000), "no iopub_welcome"
        header, parent, content = parts(self.socket.recv_multipart())
        assert header["msg_type"] == "iopub_welcome" and parent == {}, header

    def run(self):
        taken = 0
        try:
            while not self.quit:
                if self.stop_after is not None and taken >= self.stop_after:
                    time.sleep(0.05)  # subscribed, reading nothing
                    continue
                if self.leave_after is not None and taken >= self.leave_after:
                    return
                if not self.socket.poll(200):
                    continue
                header, parent, content = parts(self.socket.recv_multipart())
                taken += 1
                if self.pause:
                    time.sleep(self.pause)
                if self.burst and taken % self.burst == 0:
                    time.sleep(0.5)
                if parent.get("msg_id") != self.msg_id:
                    continue
                if header["msg_type"] == "stream":
                    if content["text"].startswith("[output truncated: "):
                        self.notes.append(content["text"])
                    else:
                        self.text += len(content["text"])
                elif header["msg_type"] == "status" and content["execution_state"] == "idle":
                    self.idle.set()
                    return
        finally:
            self.socket.close(linger=0)
            self.done.set()


def text_until_idle(kc, msg_id):
    """The bytes of stream text of cell `msg_id` that the manager's own client
    reads, up to the cell's idle."""
    text = 0
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT * 4)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "stream":
            text += len(msg["content"]["text"])
        elif msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            return text


def run_cell(kc, code):
    msg_id = kc.execute(code)
    return msg_id, text_until_idle(kc, msg_id)


def printing(megabytes):
    return f'for (i in 1:{megabytes * 1000}) cat(x, "\\n", sep = ""); invisible(0)'


ROWS = {
    # name: (reader settings, MB printed); the first print of each slow row
    # crosses the point (16 MiB behind, past ZeroMQ's own queue) where R
    # waits for the reader
    "1.5 ms per message": (dict(pause=0.0015), 64),
    "10 ms per message": (dict(pause=0.010), 64),
    "20 ms per message": (dict(pause=0.020), 64),
    "100 ms per message": (dict(pause=0.100), 20),
    "bursts": (dict(burst=100), 64),
    "a prefix subscription": (dict(prefix=b"<client>", pause=0.002), 64),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_a_cell_ends_behind_a_slow_reader_and_every_reader_gets_every_byte(kernel, row):
    _, kc = kernel
    settings, megabytes = ROWS[row]
    if settings.get("prefix") == b"<client>":
        # the messages of this client's requests begin with its identity
        settings = dict(settings, prefix=kc.session.bsession[:8])
    context = zmq.Context()
    reader = Reader(context, kc.iopub_port, **settings)
    try:
        reader.wait_welcome()
        # the cell's id is known before its first message can arrive: the
        # reader is started once the request is on its way
        msg_id = kc.execute(printing(megabytes) + "; cat('after\\n')")
        reader.msg_id = msg_id
        reader.start()
        text = text_until_idle(kc, msg_id)
        expected = megabytes * 1000 * LINE + len("after\n")
        assert text == expected
        assert reader.idle.wait(600), f"{row}: the reader saw no idle ({reader.text} bytes)"
        assert reader.text == expected and not reader.notes, (row, reader.text, reader.notes)
    finally:
        reader.quit = True
        reader.done.wait(5) if reader.is_alive() else None
        context.term()


def test_a_reader_that_stops_or_leaves_holds_up_no_one_and_the_stopped_one_is_told(kernel):
    _, kc = kernel
    context = zmq.Context()
    stopped = Reader(context, kc.iopub_port, stop_after=1)
    leaving = Reader(context, kc.iopub_port, pause=0.005, leave_after=50)
    try:
        for reader in (stopped, leaving):
            reader.wait_welcome()
        started = time.monotonic()
        msg_id = kc.execute(printing(64) + "; cat('after\\n')")
        for reader in (stopped, leaving):
            reader.msg_id = msg_id
            reader.start()
        text = text_until_idle(kc, msg_id)
        print(f"64 MB with a stopped and a leaving reader: {time.monotonic() - started:.2f} s")
        assert text == 64 * 1000 * LINE + len("after\n")
        assert leaving.done.wait(TIMEOUT)
        # The stopped one reads again: its idle is there, and a note says
        # how much text it missed.
        stopped.stop_after = None
        assert stopped.idle.wait(TIMEOUT * 4)
        assert stopped.notes and stopped.notes[0].endswith(" MB]\n"), stopped.notes
    finally:
        stopped.quit = leaving.quit = True
        context.term()


def test_silent_newcomers_joining_all_the_time_hold_up_no_reader(kernel):
    _, kc = kernel
    context = zmq.Context()
    silent = []
    joining = threading.Event()

    def join():
        while not joining.is_set():
            s = context.socket(zmq.SUB)
            s.setsockopt(zmq.RCVHWM, 1)
            s.setsockopt(zmq.SUBSCRIBE, b"")
            s.connect(f"tcp://127.0.0.1:{kc.iopub_port}")
            silent.append(s)
            joining.wait(0.25)

    joiner = threading.Thread(target=join, daemon=True)
    joiner.start()
    try:
        _, text = run_cell(kc, printing(200) + "; cat('after\\n')")
        assert text == 200 * 1000 * LINE + len("after\n")
    finally:
        joining.set()
        joiner.join()
        for s in silent:
            s.close(linger=0)
        context.term()


def wait_for_reply(get, msg_id, deadline):
    while True:
        msg = get(timeout=max(0.1, deadline - time.monotonic()))
        if msg["parent_header"].get("msg_id") == msg_id:
            return msg


@pytest.mark.parametrize("how", ["interrupt_request", "SIGINT", "shutdown_request"])
def test_a_cell_waiting_for_room_behind_a_slow_reader_is_interrupted_and_shut_down(kernel, how):
    km, kc = kernel
    context = zmq.Context()
    slow = Reader(context, kc.iopub_port, pause=0.1)
    try:
        slow.wait_welcome()
        msg_id = kc.execute(printing(2000))
        slow.msg_id = msg_id
        slow.start()
        # R waits for room once the slow reader is far enough behind: the
        # fast reader's text stops growing short of the whole print
        text, last = 0, None
        while True:
            msg = kc.get_iopub_msg(timeout=TIMEOUT)
            if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream":
                text += len(msg["content"]["text"])
            if text > 40_000_000:
                break
        asked = time.monotonic()
        if how == "SIGINT":
            km.interrupt_kernel()
        else:
            request = kc.session.msg(how, {"restart": False} if how == "shutdown_request" else {})
            kc.control_channel.send(request)
            reply = wait_for_reply(kc.get_control_msg, request["header"]["msg_id"],
                                   time.monotonic() + TIMEOUT)
            print(f"{how} answered in {time.monotonic() - asked:.3f} s")
            assert reply["content"]["status"] == "ok"
        if how == "shutdown_request":
            deadline = time.monotonic() + TIMEOUT
            while km.is_alive():
                assert time.monotonic() < deadline, "the kernel outlived its shutdown"
                time.sleep(0.1)
            return
        # the cell ends, interrupted, and the next one runs
        reply = wait_for_reply(kc.get_shell_msg, msg_id, time.monotonic() + TIMEOUT)
        print(f"{how}: the cell ended {time.monotonic() - asked:.3f} s later")
        assert reply["content"]["status"] == "error"
        slow.quit = True
        msg_id, text = run_cell(kc, 'cat("next\\n")')
        assert text == len("next\n")
    finally:
        slow.quit = True
        context.term()
