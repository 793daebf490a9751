"""No other local process can learn how to write into a cell, and no count
of idle connections from them can harm the kernel."""
import socket

from jupyter_client.manager import KernelManager

from conftest import PORT_NAMES, start_listening
from test_streams import run, stream_ports
from test_output_capture import kernel, workdir  # noqa: F401  (fixtures)


def test_idle_connections_to_every_port_before_the_first_cell_change_nothing():
    km = KernelManager(kernel_name="corvane")
    start_listening(km)
    held = []
    try:
        info = km.get_connection_info()
        for port in (info[name] for name in PORT_NAMES):
            held.extend(socket.create_connection(("127.0.0.1", port)) for _ in range(2000))
        kc = km.client()
        kc.start_channels()
        kc.wait_for_ready(timeout=120)
        reply, seen = run(kc, 'cat("alive\\n"); 1')
        assert reply["status"] == "ok"
        assert seen == [("stdout", "alive\n"), ("execute_result", "[1] 1")]
        kc.stop_channels()
    finally:
        for s in held:
            s.close()
        km.shutdown_kernel(now=True)


def test_a_guess_at_the_hello_learns_nothing_and_writes_nothing(kernel):
    _, kc, _ = kernel
    out, err = stream_ports(kc)
    # The first bytes of the hello are public; whether the guessed bytes are
    # right or wrong, the connection is judged only once the whole hello is
    # there, and a stalled one is dropped: each ends the same way, unheard.
    guesses = [b"\0H", b"\0X", b"\0H0", b"\0H" + b"0" * 64 + b"\n" + b"forged text\n",
               b"\0M999999999\n"]
    for port in (out, err):
        for guess in guesses:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(guess)
            s.settimeout(60)
            assert s.recv(16) == b"", guess  # closed, never acknowledged
            s.close()
    reply, seen = run(kc, 'cat("own\\n")')
    assert seen == [("stdout", "own\n")]
