"""Pages a cell opens in a browser, as the installed "corvane" kernel shows
them (a web address as a frame with its link, a file named only), and
scan(text = ), which profvis reads its samples with."""
from conftest import of_type, run, started_kernel


def test_browse_url_shows_a_frame_and_a_link_and_names_a_file():
    with started_kernel() as (_, kc):
        _, msgs = run(kc, 'Sys.unsetenv("JUPYTERHUB_SERVICE_PREFIX")\n'
                          'browseURL("http://127.0.0.1:7450/?a=1&b=\\"2\\"")\n'
                          'browseURL("file:///tmp/page.html")', check=True)
    page, file = [d["data"] for d in of_type(msgs, "display_data")]
    assert page["text/plain"] == 'http://127.0.0.1:7450/?a=1&b="2"'
    link = "http://127.0.0.1:7450/?a=1&amp;b=&quot;2&quot;"
    assert page["text/html"] == (
        '<iframe src="%s" style="width: 100%%; height: 500px; border: none;"></iframe>'
        '<p><a href="%s" target="_blank">http://127.0.0.1:7450/?a=1&amp;b="2"</a></p>'
        % (link, link))
    assert file == {"text/plain": "Opened /tmp/page.html"}


def test_scan_of_a_text_reads_the_text_not_the_console():
    # as profvis reads its samples; the request allows no input
    with started_kernel() as (_, kc):
        _, msgs = run(kc, 'cat(scan(text = "1 2", quiet = TRUE), "\\n")', check=True)
    # one cat() may reach the front end as several stream messages
    assert "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream") == "1 2 \n"
