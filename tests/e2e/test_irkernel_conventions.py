"""What code written for IRkernel gets from the installed "corvane" kernel:
its display options, IRdisplay's functions (display ids included), repr's
forms of tables, is_complete on code R's lexer rejects, and one busy/idle
pair for a shutdown."""
import json
import queue

import pytest

from conftest import TIMEOUT, of_type, reply_to, run, started_kernel, text_of

# Every option the tests set, back to what a new kernel has.
RESET = ("options(jupyter.display_mimetypes = NULL, corvane.mimetypes = NULL,"
         " jupyter.rich_display = TRUE)")

# A class of the user's with a plotly form, as plotly's objects have.
PLOTLY = ('registerS3method("repr_plotly1", "myplot",'
          ' function(obj, ...) \'{"data": [{"x": [1, 2], "type": "bar"}]}\','
          ' envir = asNamespace("repr"))\n'
          'chart <- structure(list(), class = "myplot")')


@pytest.fixture(scope="module")
def shared():
    with started_kernel() as pair:
        yield pair


@pytest.fixture
def kc(shared):
    _, kc = shared
    run(kc, RESET, check=True)
    return kc


def value(kc, code):
    _, msgs = run(kc, code, check=True)
    (shown,) = of_type(msgs, "execute_result")
    return shown


TEXT = ["text/html", "text/latex", "text/markdown", "text/plain"]


@pytest.mark.parametrize("options, forms", [
    ("", TEXT),
    # IRkernel's option: text/plain always, whatever it lists
    ('options(jupyter.display_mimetypes = "text/html")', ["text/html", "text/plain"]),
    ('options(jupyter.display_mimetypes = c("text/plain", "text/markdown", "no/such"))',
     ["text/markdown", "text/plain"]),
    # the kernel's own option wins over it
    ('options(jupyter.display_mimetypes = "text/html",'
     ' corvane.mimetypes = c("text/plain", "text/latex"))', ["text/latex", "text/plain"]),
    # rich display off wins over both
    ('options(jupyter.rich_display = FALSE, corvane.mimetypes = TEXT,'
     ' jupyter.display_mimetypes = TEXT)', ["text/plain"]),
])
def test_irkernel_s_display_options(kc, options, forms):
    code = 'TEXT <- c("text/plain", "text/html", "text/markdown", "text/latex")\n' + options
    assert sorted(value(kc, code + "\nhead(iris)")["data"]) == forms
    # displays go by the same options
    _, msgs = run(kc, code + "\ndisplay(head(iris))", check=True)
    assert sorted(of_type(msgs, "display_data")[0]["data"]) == forms


@pytest.mark.parametrize("setup", [
    "",   # by default, as IRkernel does
    "library(IRdisplay)",   # IRdisplay sets jupyter.display_mimetypes when it loads
    'options(jupyter.display_mimetypes = c("text/plain", "application/vnd.plotly.v1+json"))',
])
def test_a_plotly_form_goes_out_as_json(kc, setup):
    shown = value(kc, setup + "\n" + PLOTLY + "\nchart")
    assert shown["data"]["application/vnd.plotly.v1+json"] == {"data": [{"x": [1, 2],
                                                                          "type": "bar"}]}
    # the other forms repr knows give nothing for it, and are not sent
    assert set(shown["data"]) <= {"application/vnd.plotly.v1+json"} | set(TEXT)


def test_irdisplay_attached_masks_nothing_and_every_function_displays(kc):
    _, msgs = run(kc, "library(IRdisplay)", check=True)
    assert not text_of(msgs, "stderr") and not text_of(msgs), msgs
    png = 'system.file("img", "Rlogo.png", package = "png")'
    cases = [
        ('display_html("<b>h</b>")', "text/html", "<b>h</b>"),
        ('display_markdown("*m*")', "text/markdown", "*m*"),
        ('display_latex("$x$")', "text/latex", "$x$"),
        ('display_text("t")', "text/plain", "t"),
        ('display_javascript("1;")', "application/javascript", "1;"),
        ('display_json(\'{"a": [1]}\')', "application/json", {"a": [1]}),
        ('display_svg("<svg xmlns=\'http://www.w3.org/2000/svg\'/>")', "image/svg+xml",
         "<svg xmlns='http://www.w3.org/2000/svg'/>"),
        ("display_png(file = %s)" % png, "image/png", None),
        ('f <- tempfile(fileext = ".jpg"); ragg::agg_jpeg(f); plot.new(); invisible(dev.off());'
         " display_jpeg(file = f)", "image/jpeg", None),
        ('f <- tempfile(fileext = ".pdf"); pdf(f); plot.new(); invisible(dev.off());'
         " display_pdf(file = f)", "application/pdf", None),
        ('display(2, mimetypes = "text/html")', "text/html", "2"),
    ]
    for code, mime, expected in cases:
        _, msgs = run(kc, code, check=True)
        (shown,) = of_type(msgs, "display_data")
        data = shown["data"]
        assert mime in data, (code, data)
        if expected is not None:
            assert data[mime] == expected, code
        else:
            assert data[mime], code


@pytest.mark.parametrize("prefix", ["", "IRdisplay::"])
def test_display_ids_work_with_irdisplay_loaded(kc, prefix):
    code = ("library(IRdisplay)\n"
            'id <- %sdisplay("first", id = TRUE)\n'
            'update_display("second", id)\n'
            "%sclear_output(wait = TRUE)\n"
            "cat(id)" % (prefix, prefix))
    _, msgs = run(kc, code, check=True)
    kinds = [m["msg_type"] for m in msgs]
    assert kinds == ["display_data", "update_display_data", "clear_output", "stream"], kinds
    shown, updated = msgs[0]["content"], msgs[1]["content"]
    assert shown["transient"]["display_id"] == updated["transient"]["display_id"] \
        == text_of(msgs)
    assert updated["data"]["text/plain"] == '[1] "second"'
    assert msgs[2]["content"] == {"wait": True}


# Values whose rich forms repr gives, against repr's own.
REPR_VALUES = [
    # cells with HTML's special characters and runs of spaces
    'data.frame(a = c("x & y", "<b>", "p  q"), b = 1:3, row.names = c("r<1", "r  2", "r3"))',
    'data.frame(`a  b` = 1, `c<d` = "e", check.names = FALSE)',
    'matrix(c("a&b", "c", "<d>", "e  f"), 2)',
    'matrix(1:6, 2, dimnames = list(c("x", "y"), c("p", "q", "r")))',
    "data.frame(n = 1:100, f = factor(rep(c('u', 'v'), 50)), d = as.Date('2020-01-01') + 0:99)",
    "matrix(1:2000, 100, 20)",
]


@pytest.mark.parametrize("expr", REPR_VALUES)
def test_table_forms_are_repr_s(kc, expr):
    _, msgs = run(kc, "v <- %s\ncat(jsonlite::toJSON(list(html = repr::repr_html(v),"
                      " md = repr::repr_markdown(v), latex = repr::repr_latex(v)),"
                      " auto_unbox = TRUE))" % expr, check=True)
    expected = json.loads(text_of(msgs))
    data = value(kc, "v")["data"]
    assert data["text/html"] == expected["html"]
    assert data["text/markdown"] == expected["md"]
    assert data["text/latex"] == expected["latex"]


@pytest.mark.parametrize("expr", [
    "table(rep(1:14, 32), rep(1:32, each = 14))",   # 448 entries
    'structure(matrix(1:600, 30), class = "mine")',
])
def test_the_text_of_a_two_dimensional_value_is_repr_s_up_to_its_rows(kc, expr):
    _, msgs = run(kc, "v <- %s\ncat(repr::repr_text(v))" % expr, check=True)
    assert value(kc, "v")["data"]["text/plain"] == text_of(msgs)


@pytest.mark.parametrize("code, status", [
    ("``", "invalid"),
    ('"\\q"', "invalid"),
    ('"\\u{110000}"', "invalid"),
    ("x <- `", "incomplete"),
    ("f(", "incomplete"),
    ("1 +* 2", "invalid"),
    ("x <- 1", "complete"),
])
def test_is_complete_never_errs(kc, code, status):
    reply = reply_to(kc, kc.is_complete(code))["content"]
    assert reply["status"] == status, (code, reply)


def test_a_shutdown_gives_one_busy_and_one_idle():
    with started_kernel() as (km, kc):
        msg = kc.session.msg("shutdown_request", {"restart": False})
        kc.control_channel.send(msg)
        msg_id = msg["header"]["msg_id"]
        assert reply_to(kc, msg_id, channel="control")["content"]["status"] == "ok"
        km.provisioner.process.wait(timeout=TIMEOUT)
        # the process has ended: all it published is on its way or here
        states = []
        while True:
            try:
                m = kc.get_iopub_msg(timeout=5)
            except queue.Empty:
                break
            if m["parent_header"].get("msg_id") == msg_id and m["msg_type"] == "status":
                states.append(m["content"]["execution_state"])
        assert states == ["busy", "idle"]
