"""Each new iopub subscriber is welcomed (JEP 65): a signed "iopub_welcome"
with its subscription and no parent, to it alone, also while a cell streams."""
import time

import zmq
from jupyter_client.session import Session

from test_streams import TIMEOUT


def first_message(context, port, session, prefix=b""):
    """What a fresh SUB hears first, verified with the kernel's key."""
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.SUBSCRIBE, prefix)
    socket.connect(f"tcp://127.0.0.1:{port}")
    try:
        assert socket.poll(TIMEOUT * 1000), "a fresh subscriber heard nothing"
        _, frames = session.feed_identities(socket.recv_multipart())
        return session.deserialize(frames, content=True)  # checks the signature
    finally:
        socket.close(linger=0)


def test_kernel_info_lists_the_welcome_and_every_fresh_subscriber_gets_it(fresh_kernel):
    km, kc = fresh_kernel
    kc.kernel_info()
    info = kc.get_shell_msg(timeout=TIMEOUT)
    assert "iopub_welcome" in info["content"]["supported_features"]

    session = Session(key=km.session.key, signature_scheme=km.session.signature_scheme)
    context = zmq.Context()
    try:
        for prefix in (b"", kc.session.bsession[:6]):
            msg = first_message(context, kc.iopub_port, session, prefix)
            assert msg["header"]["msg_type"] == "iopub_welcome"
            assert msg["parent_header"] == {}
            assert msg["content"] == {"subscription": prefix.decode()}

        quiet = [first_message(context, kc.iopub_port, session)["msg_type"] for _ in range(100)]
        assert quiet == ["iopub_welcome"] * 100

        # Also while a cell streams: the welcome is its first message.
        # (10 MB over about a second, so that the newcomers come meanwhile)
        msg_id = kc.execute('x <- strrep("y", 999); for (i in 1:10000) '
                            '{ cat(x, "\\n", sep = ""); if (i %% 100 == 0) Sys.sleep(0.01) }')
        during = []
        for _ in range(100):
            during.append(first_message(context, kc.iopub_port, session)["msg_type"])
        assert during == ["iopub_welcome"] * 100
        # The subscriber that was there all along was welcomed once, not
        # again for each newcomer.
        deadline = time.monotonic() + TIMEOUT * 4
        welcomes = 0
        while True:
            msg = kc.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
            welcomes += msg["msg_type"] == "iopub_welcome"
            if (msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "status"
                    and msg["content"]["execution_state"] == "idle"):
                break
        assert welcomes == 0
    finally:
        context.term()
