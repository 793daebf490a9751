"""A cell's output connections stay closed after a result until something may
write again: whatever follows a result must still reach the front end, after
it and under the same request."""
import pytest

import conftest


@pytest.fixture(scope="module")
def kc(kernel):
    return kernel[1]


def shown(msgs):
    """What the messages showed, in arrival order: "stream name:text", a
    result's or display's plain text ("svg" for a plot, "display" where
    there is no plain form)."""
    seen = []
    for msg in msgs:
        kind, content = msg["msg_type"], msg["content"]
        if kind == "stream":
            seen.append(content["name"] + ":" + content["text"].strip())
        elif kind == "execute_result":
            # display functions publish results without a plain form
            seen.append(content["data"].get("text/plain", "display"))
        elif kind == "display_data":
            data = content["data"]
            seen.append("svg" if "image/svg+xml" in data else data.get("text/plain", "display"))
    return seen


def outputs(kc, code, **request):
    """The reply's content and what the cell showed."""
    reply, msgs = conftest.run(kc, code, **request)
    return reply, shown(msgs)


@pytest.mark.parametrize("code, expected", [
    ('1; cat("a\\n"); 2', ["[1] 1", "stdout:a", "[1] 2"]),
    ('1; message("m"); 2; cat("b\\n")', ["[1] 1", "stderr:m", "[1] 2", "stdout:b"]),
    ('1; IRdisplay::display_html("<b>x</b>"); cat("c\\n")', ["[1] 1", "display", "stdout:c"]),
    # the page is complete when the cell ends, after the result
    ("plot(1:3); 5", ["[1] 5", "svg"]),
    ('x <- 7; x', ["[1] 7"]),
])
def test_output_after_a_result_follows_it(kc, code, expected):
    reply, seen = outputs(kc, code)
    assert reply["status"] == "ok", reply
    assert seen == expected


def test_user_expressions_after_a_result_still_write(kc):
    reply, seen = outputs(kc, "4", user_expressions={"u": 'cat("ue\\n"); 3'})
    assert reply["status"] == "ok", reply
    assert reply["user_expressions"]["u"]["status"] == "ok"
    assert seen == ["[1] 4", "stdout:ue"]


def test_the_next_cell_starts_with_its_own_output(kc):
    for i in range(3):
        reply, seen = outputs(kc, '%d; cat("n%d\\n")' % (i, i))
        assert reply["status"] == "ok", reply
        assert seen == ["[1] %d" % i, "stdout:n%d" % i]
        reply, seen = outputs(kc, str(i))
        assert seen == ["[1] %d" % i]
