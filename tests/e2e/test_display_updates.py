"""display(), update_display() and clear_output() from R code."""
from conftest import run



def test_a_display_updated_three_times_keeps_its_id(kernel):
    _, kc = kernel
    reply, msgs = run(kc, """
    display("waiting", id = "progress-1")
    for (i in 1:3) {
      cat("step", i, "\\n")
      update_display(sprintf("%d of 3", i), id = "progress-1")
    }""")
    assert reply["status"] == "ok", reply
    kinds = [m["msg_type"] for m in msgs]
    assert kinds == ["display_data"] + ["stream", "update_display_data"] * 3, kinds
    displays = [m["content"] for m in msgs if m["msg_type"] != "stream"]
    assert all(d["transient"] == {"display_id": "progress-1"} for d in displays)
    assert [d["data"]["text/plain"] for d in displays] == [
        '[1] "waiting"', '[1] "1 of 3"', '[1] "2 of 3"', '[1] "3 of 3"']
    # an update in a later cell reaches the same display
    reply, msgs = run(kc, 'invisible(update_display(data.frame(done = TRUE), "progress-1"))')
    assert [m["msg_type"] for m in msgs] == ["update_display_data"]
    assert "<table" in msgs[0]["content"]["data"]["text/html"]
    assert msgs[0]["content"]["transient"] == {"display_id": "progress-1"}


def test_display_without_an_id_a_new_id_and_bad_ids(kernel):
    _, kc = kernel
    reply, msgs = run(kc, 'display(1:3); id <- display("x", id = TRUE); cat(id)')
    assert reply["status"] == "ok"
    first, second, printed = msgs
    assert first["msg_type"] == "display_data" and "transient" not in first["content"]
    assert first["content"]["data"]["text/plain"] == "[1] 1 2 3"
    assert second["content"]["transient"] == {"display_id": printed["content"]["text"]}
    for code in ('display(1, id = "")', "update_display(1)", "update_display(1, id = TRUE)"):
        reply, msgs = run(kc, code)
        assert reply["status"] == "error", code
        assert not [m for m in msgs if "display" in m["msg_type"]], code


def test_clear_output_is_sent_with_its_wait_flag(kernel):
    _, kc = kernel
    reply, msgs = run(kc, 'cat("a\\n"); clear_output(); cat("b\\n"); clear_output(wait = FALSE)')
    assert reply["status"] == "ok"
    assert [(m["msg_type"], m["content"].get("wait")) for m in msgs] == [
        ("stream", None), ("clear_output", True), ("stream", None), ("clear_output", False)]
