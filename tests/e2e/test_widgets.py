"""Jupyter widgets made in R, spoken to as a widget manager speaks: comm opens
on "jupyter.widget" with the protocol version, updates both ways with their
echo, full-state requests, custom messages, binary buffers, the control
target's request_states, and exact JSON arrays and nulls in comm data."""
import time
import uuid

import pytest

from conftest import (TIMEOUT, outputs_of, printed, reply_to, run, send_request,
                      started_kernel)


@pytest.fixture(scope="module")
def kernel():
    with started_kernel() as pair:
        yield pair


def comm_data(msgs, msg_type="comm_msg"):
    return [m["content"]["data"] for m in msgs if m["msg_type"] == msg_type]


def opens(msgs):
    return {m["content"]["comm_id"]: m for m in msgs if m["msg_type"] == "comm_open"}


def send_comm(kc, comm_id, data, buffers=None):
    """A comm_msg as the front end sends it; returns its msg_id and what it
    published up to its idle."""
    msg = kc.session.msg("comm_msg", {"comm_id": comm_id, "data": data})
    kc.session.send(kc.shell_channel.socket, msg, buffers=buffers or [])
    return msg["header"]["msg_id"], outputs_of(kc, msg["header"]["msg_id"])


def until_idle(kc, msg_ids):
    """The iopub messages of each request in `msg_ids`, read until every one
    of them is idle."""
    seen = {msg_id: [] for msg_id in msg_ids}
    waiting = set(msg_ids)
    deadline = time.monotonic() + TIMEOUT
    while waiting:
        assert time.monotonic() < deadline, "still busy: %r" % waiting
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        parent = msg["parent_header"].get("msg_id")
        if parent not in seen:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            waiting.discard(parent)
        elif msg["msg_type"] not in ("status", "execute_input"):
            seen[parent].append(msg)
    return seen


def text_of(msgs):
    return "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")


def test_a_widget_opens_with_its_full_state_and_shows_as_a_view(kernel):
    _, kc = kernel
    out, msgs = printed(kc, 's <- IntSlider(value = 3, max = 10, description = "n"); cat(s$model_id)')
    opened = opens(msgs)
    slider = opened[out]
    assert slider["content"]["target_name"] == "jupyter.widget"
    assert slider["metadata"]["version"] == "2.1.0"
    data = slider["content"]["data"]
    assert data["buffer_paths"] == []
    state = data["state"]
    expected = {"_model_name": "IntSliderModel", "_model_module": "@jupyter-widgets/controls",
                "_model_module_version": "2.0.0", "_view_name": "IntSliderView",
                "value": 3, "min": 0, "max": 10, "step": 1, "description": "n",
                "_dom_classes": [], "tooltip": None, "tabbable": None, "_view_count": None}
    assert {k: state[k] for k in expected} == expected
    # its layout and style are widgets opened before it
    for ref, model in (("layout", "LayoutModel"), ("style", "SliderStyleModel")):
        assert state[ref].startswith("IPY_MODEL_")
        assert opened[state[ref][10:]]["content"]["data"]["state"]["_model_name"] == model
    assert list(opened)[-1] == out

    reply, msgs = run(kc, "s")
    (result,) = [m for m in msgs if m["msg_type"] == "execute_result"]
    view = result["content"]["data"]["application/vnd.jupyter.widget-view+json"]
    assert view == {"version_major": 2, "version_minor": 0, "model_id": out}
    assert result["content"]["data"]["text/plain"].startswith("IntSlider(")

    # children travel as an array of references, even of one
    out, msgs = printed(kc, "b <- VBox(list(s)); cat(b$model_id)")
    assert opens(msgs)[out]["content"]["data"]["state"]["children"] == ["IPY_MODEL_" + s_id(kc)]


def s_id(kc):
    out, _ = printed(kc, "cat(s$model_id)")
    return out


@pytest.mark.parametrize("code, state", [
    ("s$value <- 5", {"value": 5}),
    ("s$description <- 'count'", {"description": "count"}),
    ("s$value <- 99", {"value": 10}),          # kept within max, as ipywidgets does
    ("s$`_dom_classes` <- 'wide'", {"_dom_classes": ["wide"]}),
    ("s$tooltip <- NULL; s$tooltip <- 'tip'", {"tooltip": "tip"}),
])
def test_setting_a_trait_in_r_sends_an_update(kernel, code, state):
    _, kc = kernel
    printed(kc, "s$tooltip <- NULL")
    _, msgs = printed(kc, code)
    updates = [d for d in comm_data(msgs) if d["method"] == "update"]
    assert updates[-1] == {"method": "update", "state": state, "buffer_paths": []}


def test_an_update_from_the_front_end_is_echoed_set_and_observed(kernel):
    _, kc = kernel
    comm_id = s_id(kc)
    printed(kc, """
    seen <- character()
    observe(s, "value", function(change) {
      seen <<- c(seen, paste(change$old, change$new))
      cat("value now", change$new, "\\n")
      s$description <- paste("at", change$new)
    })""")
    printed(kc, "s$value <- 1")
    msg_id, msgs = send_comm(kc, comm_id, {"method": "update", "state": {"value": 7},
                                           "buffer_paths": []})
    data = comm_data(msgs)
    # the echo first, to the sender (its parent is the update)
    assert data[0] == {"method": "echo_update", "state": {"value": 7}, "buffer_paths": []}
    assert all(m["parent_header"]["msg_id"] == msg_id for m in msgs)
    # what the observer changed goes back; the value the front end sent does not
    assert {"method": "update", "state": {"description": "at 7"}, "buffer_paths": []} in data
    assert not [d for d in data if d["method"] == "update" and "value" in d["state"]]
    assert "value now 7" in text_of(msgs)
    out, _ = printed(kc, "cat(s$value, seen[length(seen)])")
    assert out == "7 1 7"
    printed(kc, 'unobserve(s, "value")')


def test_request_state_is_answered_with_the_full_state(kernel):
    _, kc = kernel
    comm_id = s_id(kc)
    _, msgs = send_comm(kc, comm_id, {"method": "request_state"})
    (update,) = comm_data(msgs)
    assert update["method"] == "update" and update["buffer_paths"] == []
    assert update["state"]["_model_name"] == "IntSliderModel"
    assert update["state"]["value"] == 7 and update["state"]["_dom_classes"] == ["wide"]


def test_custom_messages_both_ways_and_a_click(kernel):
    _, kc = kernel
    out, _ = printed(kc, """
    clicks <- 0
    btn <- Button(description = "go")
    on_click(btn, function(b) { clicks <<- clicks + 1; cat("clicked", b$description, "\\n") })
    on_msg(btn, function(w, content, buffers) cat("custom", content$n, length(buffers), "\\n"))
    cat(btn$model_id)""")
    btn = out
    _, msgs = send_comm(kc, btn, {"method": "custom", "content": {"event": "click"}})
    assert text_of(msgs) == "clicked go \ncustom 0 \n"
    _, msgs = send_comm(kc, btn, {"method": "custom", "content": {"n": 2}}, [b"ab"])
    assert text_of(msgs) == "custom 2 1 \n"
    out, msgs = printed(kc, 'btn$send(list(kind = "ping", items = json_text("[]"))); cat(clicks)')
    assert out == "1"
    assert comm_data(msgs) == [{"method": "custom", "content": {"kind": "ping", "items": []}}]


def test_binary_traits_travel_as_buffers(kernel):
    _, kc = kernel
    out, msgs = printed(kc, "img <- Image(value = as.raw(c(0, 255, 7)), format = 'png'); cat(img$model_id)")
    opened = opens(msgs)[out]
    assert opened["content"]["data"]["buffer_paths"] == [["value"]]
    assert "value" not in opened["content"]["data"]["state"]
    assert [bytes(b) for b in opened["buffers"]] == [b"\x00\xff\x07"]

    _, msgs = send_comm(kc, out, {"method": "update", "state": {"format": "jpeg"},
                                  "buffer_paths": [["value"]]}, [b"new bytes"])
    (echo,) = [d for d in comm_data(msgs) if d["method"] == "echo_update"]
    assert echo["buffer_paths"] == [["value"]] and echo["state"] == {"format": "jpeg"}
    (sent,) = [m for m in msgs if m["msg_type"] == "comm_msg"]
    assert [bytes(b) for b in sent["buffers"]] == [b"new bytes"]
    text, _ = printed(kc, "cat(rawToChar(img$value), img$format)")
    assert text == "new bytes jpeg"

    _, msgs = printed(kc, "img$value <- as.raw(1:2)")
    (update,) = [m for m in msgs if m["msg_type"] == "comm_msg"]
    assert update["content"]["data"] == {"method": "update", "state": {}, "buffer_paths": [["value"]]}
    assert [bytes(b) for b in update["buffers"]] == [b"\x01\x02"]


def test_the_control_target_answers_request_states_with_every_widget(kernel):
    _, kc = kernel
    ids, _ = printed(kc, "cat(s$model_id, img$model_id)")
    slider, image = ids.split()
    control = uuid.uuid4().hex
    msgs = outputs_of(kc, send_request(kc, "comm_open", {
        "comm_id": control, "target_name": "jupyter.widget.control", "data": {}}))
    # kept open, not closed at once as for a target nobody serves; and not
    # answered with a comm_open, which front ends built on JupyterLab's
    # services take for a new comm of the kernel's and close
    assert not [m for m in msgs if m["msg_type"] in ("comm_close", "comm_open")]
    _, msgs = send_comm(kc, control, {"method": "request_states"})
    (reply,) = [m for m in msgs if m["msg_type"] == "comm_msg"]
    data = reply["content"]["data"]
    assert data["method"] == "update_states"
    states = data["states"]
    assert {slider, image} <= set(states)
    assert states[slider]["model_name"] == "IntSliderModel"
    assert states[slider]["model_module"] == "@jupyter-widgets/controls"
    assert states[slider]["model_module_version"] == "2.0.0"
    assert states[slider]["state"]["value"] == 7
    # every layout and style is there too, so references resolve
    layout = states[slider]["state"]["layout"][10:]
    assert states[layout]["model_name"] == "LayoutModel"
    assert [image, "state", "value"] in data["buffer_paths"]
    index = data["buffer_paths"].index([image, "state", "value"])
    assert bytes(reply["buffers"][index]) == b"\x01\x02"
    send_request(kc, "comm_close", {"comm_id": control, "data": {}})
    # a closed widget is no longer listed
    printed(kc, "img$close()")
    control = uuid.uuid4().hex
    outputs_of(kc, send_request(kc, "comm_open", {
        "comm_id": control, "target_name": "jupyter.widget.control", "data": {}}))
    _, msgs = send_comm(kc, control, {"method": "request_states"})
    assert image not in comm_data(msgs)[0]["states"]


@pytest.mark.parametrize("data, wire", [
    # JSON text stands where lists cannot say it
    ('list(children = json_text("[]"), tip = json_text("null"))', {"children": [], "tip": None}),
    ('list(v = json_value(list(1L, NULL, "a")))', {"v": [1, None, "a"]}),
    ('list(v = json_value(list(a = I(2), b = NA, c = list())))', {"v": {"a": [2], "b": None, "c": []}}),
    ('json_value(list(state = list(x = list()), buffer_paths = list()))',
     {"state": {"x": []}, "buffer_paths": []}),
    # what lists gave before, they give still
    ('list(x = list(), y = NA, z = 1L)', {"x": {}, "y": True, "z": 1}),
    ('list(x = c("a", "b"), y = character())', {"x": ["a", "b"], "y": []}),
])
def test_comm_data_carries_arrays_and_null_exactly(kernel, data, wire):
    _, kc = kernel
    _, msgs = printed(kc, "c <- comm_manager()$new_comm('json.check'); c$open(); c$send(%s); c$close()"
                      % data)
    assert comm_data(msgs) == [wire]


def test_bad_json_text_is_an_error_of_the_cell(kernel):
    _, kc = kernel
    reply, _ = run(kc, "json_text(c('1', '2'))")
    assert reply["status"] == "error"
    reply, _ = run(kc, "c <- comm_manager()$new_comm('json.bad'); c$open(json_text('[1,'))")
    assert reply["status"] == "error" and "parse" in reply["evalue"]
    out, _ = printed(kc, "cat('still here')")
    assert out == "still here"


def test_output_widget_names_the_request_whose_output_it_captures(kernel):
    _, kc = kernel
    msg_id, reply, = None, None
    msg_id = kc.execute('out <- Output(); with_output(out, { cat("inside\\n"); stop("bad") }); '
                        'cat("after\\n")', allow_stdin=False)
    reply = reply_to(kc, msg_id)
    assert reply["content"]["status"] == "ok"
    msgs = outputs_of(kc, msg_id)
    kinds = [(m["msg_type"], m["content"].get("data", {}).get("state", {}).get("msg_id"),
              m["content"].get("text") or m["content"].get("evalue"))
             for m in msgs if m["msg_type"] in ("comm_msg", "stream", "error")]
    assert kinds == [("comm_msg", msg_id, None), ("stream", None, "inside\n"),
                     ("error", None, "bad"), ("comm_msg", "", None), ("stream", None, "after\n")]


def test_a_waiting_cell_serves_its_widgets_and_the_next_cell_runs_after_it(kernel):
    _, kc = kernel
    out, _ = printed(kc, """
    w <- IntSlider(value = 0)
    observe(w, "value", function(change) cat("moved to", change$new, "\\n"))
    cat(w$model_id)""")
    slider = out
    cell = kc.execute("while (w$value != 42) poll_widgets(0.05); cat('done at', w$value, '\\n')",
                      allow_stdin=False)
    # the cell is running when the slider moves, and a second cell waits
    msg = kc.session.msg("comm_msg", {"comm_id": slider, "data": {
        "method": "update", "state": {"value": 42}, "buffer_paths": []}})
    kc.session.send(kc.shell_channel.socket, msg)
    after = kc.execute("cat('next cell\\n')", allow_stdin=False)
    assert reply_to(kc, cell)["content"]["status"] == "ok"
    assert reply_to(kc, after)["content"]["status"] == "ok"
    by_parent = until_idle(kc, [cell, msg["header"]["msg_id"], after])
    # the observer wrote to the waiting cell
    assert text_of(by_parent[cell]) == "moved to 42 \ndone at 42 \n"
    assert comm_data(by_parent[msg["header"]["msg_id"]])[0]["method"] == "echo_update"
    assert text_of(by_parent[after]) == "next cell\n"
    # outside a cell it only waits
    start = time.monotonic()
    out, _ = printed(kc, "cat(poll_widgets(0))")
    assert out == "0" and time.monotonic() - start < TIMEOUT


def test_interact_makes_controls_and_reruns_the_function(kernel):
    _, kc = kernel
    out, msgs = printed(kc, """
    box <- interact(function(n, label = "x") cat(label, n * 2, "\\n"), n = c(1, 10), label = "x")
    cat(box$children[[1]]$model_id, box$children[[3]]$model_id)""")
    n_id, out_id = out.split()[-2:]
    states = {k: m["content"]["data"]["state"] for k, m in opens(msgs).items()}
    assert states[n_id]["_model_name"] == "IntSliderModel"
    assert (states[n_id]["min"], states[n_id]["max"], states[n_id]["value"]) == (1, 10, 6)
    assert states[out_id]["_model_name"] == "OutputModel"
    views = [m for m in msgs if m["msg_type"] == "display_data"]
    assert views and "application/vnd.jupyter.widget-view+json" in views[0]["content"]["data"]
    msg_id, msgs = send_comm(kc, n_id, {"method": "update", "state": {"value": 4},
                                        "buffer_paths": []})
    updates = [d["state"].get("msg_id") for d in comm_data(msgs) if d["method"] == "update"]
    assert updates == [msg_id, ""]
    assert text_of(msgs) == "x 8 \n"
    assert [m["content"]["wait"] for m in msgs if m["msg_type"] == "clear_output"] == [True]


def test_cells_that_came_while_a_failing_cell_waited_are_aborted(kernel):
    _, kc = kernel
    slider, _ = printed(kc, "a <- IntSlider(); cat(a$model_id)")
    cell = kc.execute("while (a$value != 43) poll_widgets(0.05); stop('gave up')",
                      allow_stdin=False)
    queued = kc.execute("cat('must not run\\n')", allow_stdin=False)
    msg = kc.session.msg("comm_msg", {"comm_id": slider, "data": {
        "method": "update", "state": {"value": 43}, "buffer_paths": []}})
    kc.session.send(kc.shell_channel.socket, msg)
    assert reply_to(kc, cell)["content"]["status"] == "error"
    assert reply_to(kc, queued)["content"]["status"] == "aborted"
    by_parent = until_idle(kc, [cell, queued, msg["header"]["msg_id"]])
    assert text_of(by_parent[queued]) == ""
    # a callback that waits serves nothing: no handler runs inside another
    out, _ = printed(kc, "observe(a, 'value', function(change) cat(poll_widgets(0))); "
                         "a$value <- 2; unobserve(a, 'value')")
    assert out == "0"


def test_jslink_ties_two_traits_in_the_front_end(kernel):
    _, kc = kernel
    out, msgs = printed(kc, "p <- Play(max = 5); q <- IntSlider(); "
                            "l <- jslink(list(p, 'value'), list(q, 'value')); "
                            "cat(p$model_id, q$model_id, l$model_id)")
    play, slider, link = out.split()
    state = opens(msgs)[link]["content"]["data"]["state"]
    assert state["_model_name"] == "LinkModel"
    assert state["source"] == ["IPY_MODEL_" + play, "value"]
    assert state["target"] == ["IPY_MODEL_" + slider, "value"]
    assert opens(msgs)[play]["content"]["data"]["state"]["_model_name"] == "PlayModel"
    reply, _ = run(kc, "jslink(list(p, 'value'), q)")
    assert reply["status"] == "error" and "list(widget" in reply["evalue"]
