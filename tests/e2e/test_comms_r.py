"""Comms written in R: targets the front end opens, comms R opens, messages
both ways, and handlers that fail."""
import os
import uuid

import pytest

from conftest import comm_info, outputs_of, printed, run, send_request, started_kernel


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("comms-cwd")
    with started_kernel(cwd=str(cwd)) as (km, kc):
        km.test_cwd = cwd
        yield km, kc


def send(kc, msg_type, content):
    """Sends a comm request; returns what it published."""
    return outputs_of(kc, send_request(kc, msg_type, content))


def comms(kc, target_name=None):
    return comm_info(kc, target_name)["comms"] or {}


def comm_messages(msgs):
    return [(m["msg_type"], m["content"].get("data")) for m in msgs
            if m["msg_type"].startswith("comm_")]


def test_a_target_registered_in_r_talks_both_ways_and_closes(kernel):
    _, kc = kernel
    printed(kc, """
    comm_manager()$register_target("r.echo", function(comm, data) {
      comm$send(list(opened_with = data$greeting))
      comm$on_msg(function(msg) {
        cat("heard", msg$value, "\n")
        comm$send(list(echo = msg$value, n = length(msg$items)))
      })
      comm$on_close(function() assign("echo_closed", comm$id, envir = globalenv()))
    })""")
    comm_id = uuid.uuid4().hex
    msgs = send(kc, "comm_open", {"comm_id": comm_id, "target_name": "r.echo",
                                  "data": {"greeting": "hello"}})
    assert ("comm_msg", {"opened_with": "hello"}) in comm_messages(msgs)
    assert not [m for m in msgs if m["msg_type"] == "comm_close"]
    assert comms(kc, "r.echo") == {comm_id: {"target_name": "r.echo"}}

    msgs = send(kc, "comm_msg", {"comm_id": comm_id,
                                 "data": {"value": "é!", "items": [1, 2, 3]}})
    assert comm_messages(msgs) == [("comm_msg", {"echo": "é!", "n": 3})]
    assert [m for m in msgs if m["msg_type"] == "comm_msg"][0]["content"]["comm_id"] == comm_id
    # what the handler printed belongs to the message that ran it
    assert "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream") == "heard é! \n"

    send(kc, "comm_close", {"comm_id": comm_id, "data": {}})
    out, _ = printed(kc, "cat(echo_closed)")
    assert out == comm_id
    assert comm_id not in comms(kc)
    # unregistered, the target takes no more comms
    printed(kc, 'comm_manager()$unregister_target("r.echo")')
    other = uuid.uuid4().hex
    msgs = send(kc, "comm_open", {"comm_id": other, "target_name": "r.echo", "data": {}})
    assert [m["content"]["comm_id"] for m in msgs if m["msg_type"] == "comm_close"] == [other]


def test_a_comm_opened_from_r_reaches_the_client_and_hears_it(kernel):
    _, kc = kernel
    out, msgs = printed(kc, """
    widget <- comm_manager()$new_comm("client.side")
    heard <- list()
    widget$on_msg(function(msg) heard[[length(heard) + 1L]] <<- msg)
    widget$open(list(state = list(value = 1L, label = "start")))
    widget$send(list(method = "update", value = 2L))
    cat(widget$id)""")
    comm_id = out
    opens = [m for m in msgs if m["msg_type"] == "comm_open"]
    assert len(opens) == 1
    assert opens[0]["content"] == {"comm_id": comm_id, "target_name": "client.side",
                                   "data": {"state": {"value": 1, "label": "start"}}}
    assert comm_messages(msgs)[1:] == [("comm_msg", {"method": "update", "value": 2})]
    assert comms(kc, "client.side") == {comm_id: {"target_name": "client.side"}}

    send(kc, "comm_msg", {"comm_id": comm_id, "data": {"clicked": True}})
    out, _ = printed(kc, "cat(length(heard), heard[[1]]$clicked)")
    assert out == "1 TRUE"

    out, msgs = printed(kc, 'widget$close(list(reason = "done")); cat(widget$is_open)')
    assert out == "FALSE"
    assert comm_messages(msgs) == [("comm_close", {"reason": "done"})]
    assert comm_id not in comms(kc)
    # a closed comm refuses to send, as an error of the cell
    reply, _ = run(kc, "widget$send(list(x = 1))")
    assert reply["status"] == "error"
    assert "not open" in reply["evalue"]


def test_failing_handlers_are_reported_and_the_kernel_goes_on(kernel):
    km, kc = kernel
    printed(kc, """
    comm_manager()$register_target("r.fragile", function(comm, data) {
      comm$on_msg(function(msg) stop("the message handler broke"))
      comm$on_close(function() stop("the close handler broke"))
      if (isTRUE(data$fail)) stop("the target broke")
    })""")
    for data, handler_error in [({"fail": True}, "the target broke"), ({}, None)]:
        comm_id = uuid.uuid4().hex
        msgs = send(kc, "comm_open", {"comm_id": comm_id, "target_name": "r.fragile",
                                      "data": data})
        errors = "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")
        if handler_error:
            assert handler_error in errors
        msgs = send(kc, "comm_msg", {"comm_id": comm_id, "data": {}})
        assert "the message handler broke" in "".join(
            m["content"]["text"] for m in msgs if m["msg_type"] == "stream")
        msgs = send(kc, "comm_close", {"comm_id": comm_id, "data": {}})
        assert "the close handler broke" in "".join(
            m["content"]["text"] for m in msgs if m["msg_type"] == "stream")
    out, _ = printed(kc, "cat(1 + 1)")
    assert out == "2"
    # the kernel's log lines go to its standard error, not into a file
    assert os.listdir(km.test_cwd) == []


def test_binary_buffers_travel_both_ways(kernel):
    _, kc = kernel
    printed(kc, """
    comm_manager()$register_target("r.bytes", function(comm, data, buffers) {
      comm$send(list(opened = length(buffers)), buffers = buffers)
      comm$on_msg(function(msg, buffers) {
        comm$send(list(sizes = lengths(buffers)), buffers = lapply(rev(buffers), rev))
      })
    })""")
    comm_id = uuid.uuid4().hex

    def send_with_buffers(msg_type, content, buffers):
        msg = kc.session.msg(msg_type, content)
        kc.session.send(kc.shell_channel.socket, msg, buffers=buffers)
        return outputs_of(kc, msg["header"]["msg_id"])

    msgs = send_with_buffers("comm_open", {"comm_id": comm_id, "target_name": "r.bytes",
                                           "data": {}}, [b"\x00\xff"])
    (echo,) = [m for m in msgs if m["msg_type"] == "comm_msg"]
    assert echo["content"]["data"] == {"opened": 1}
    assert [bytes(b) for b in echo["buffers"]] == [b"\x00\xff"]

    msgs = send_with_buffers("comm_msg", {"comm_id": comm_id, "data": {}},
                             [b"abc", b"", bytes(range(256))])
    (echo,) = [m for m in msgs if m["msg_type"] == "comm_msg"]
    assert echo["content"]["data"] == {"sizes": [3, 0, 256]}
    assert [bytes(b) for b in echo["buffers"]] == [bytes(range(255, -1, -1)), b"", b"cba"]

    # from R without a handler's prompting, and refused when not raw
    out, msgs = printed(kc, """
    blob <- comm_manager()$new_comm("client.bytes")
    blob$open(list(kind = "image"), buffers = as.raw(1:3))
    blob$close(buffers = list(as.raw(9)))
    cat(tryCatch(blob$open(buffers = list("text")), error = conditionMessage))""")
    opened, closed = [m for m in msgs if m["msg_type"].startswith("comm_")]
    assert opened["msg_type"] == "comm_open" and [bytes(b) for b in opened["buffers"]] == [b"\x01\x02\x03"]
    assert closed["msg_type"] == "comm_close" and [bytes(b) for b in closed["buffers"]] == [b"\x09"]
    assert "raw vector" in out


def test_requests_for_unknown_comms_leave_nothing_for_the_next_cell(kernel):
    _, kc = kernel
    comm_id = uuid.uuid4().hex
    msgs = send(kc, "comm_open", {"comm_id": comm_id, "target_name": "nobody.here",
                                  "data": {}})
    assert [m["msg_type"] for m in msgs] == ["comm_close"]
    # a message for no comm is reported with its own request, not the next cell's
    msgs = send(kc, "comm_msg", {"comm_id": comm_id, "data": {}})
    assert [m["msg_type"] for m in msgs] in ([], ["stream"])
    out, _ = printed(kc, "cat('next')")
    assert out == "next"
