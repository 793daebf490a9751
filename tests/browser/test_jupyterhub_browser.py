"""The kernel on a JupyterHub: Debian's jupyterhub and configurable-http-proxy
give each user Debian's classic Notebook server (jupyterhub-singleuser). Two
users log in from browsers of their own (headless Chromium), each opens a
notebook on "R (Corvane)" and runs cells; one interrupts a running cell with
the Notebook's interrupt, the other restarts its kernel; neither sees the
other's output, nor can open the other's server.

Run as root, the two users are Unix accounts made for the run, and the hub
starts each server, and so each kernel, as its own user: a kernel then
cannot read the other user's home, keeps its history and connection file in
its own, and an interrupt or a restart stays within its user. Otherwise both
servers run as the account of the test.

All on localhost, on free ports, with the hub's state in the test's temporary
directory; the browser is found as for the notebook test, and the tests are
skipped only when none can be had."""
import getpass
import json
import os
import pwd
import secrets
import shutil
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import psutil
import pytest

from test_notebook_browser import done, free_port, js, outputs, program, start_browser, until

pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.webdriver.common.by import By  # noqa: E402

TIMEOUT = 120
HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, "..", "fixtures", "jupyterhub_config.py")
# Unix accounts of this run when the test may make them (root), so that runs
# beside each other do not share them
SYSTEM_USERS = os.geteuid() == 0 and bool(shutil.which("useradd"))
_RUN = secrets.token_hex(3)
USERS = ("cvk-ada-" + _RUN, "cvk-grace-" + _RUN) if SYSTEM_USERS else ("ada", "grace")
ADA, GRACE = USERS

# every cell prints its owner's marker: a user's page must show no other's
CELLS = [
    'who <- Sys.info()[["effective_user"]]; cat("marker", marker, who, "\\n"); Sys.getpid()',
    'cat("started", marker, "\\n"); Sys.sleep(600); cat("not reached\\n")',
    'cat("after", marker, exists("who"), "\\n")',
    'cat("reads other", file.access(other_notebook, 4) == 0,'
    ' "home", Sys.getenv("HOME"), file.access(Sys.getenv("HOME"), 2) == 0, "\\n")',
]
WHO, LONG, AFTER, OTHER = range(len(CELLS))


def write_notebook(path, marker, other_notebook):
    first = 'marker <- "%s"; other_notebook <- "%s"' % (marker, other_notebook)
    cells = [{"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
              "source": source} for source in [first] + CELLS]
    path.write_text(json.dumps({
        "cells": cells, "nbformat": 4, "nbformat_minor": 5,
        "metadata": {"kernelspec": {"name": "corvane", "display_name": "R (Corvane)",
                                    "language": "R"},
                     "language_info": {"name": "R"}}}))


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """A hub on a free port; its users' homes hold their notebooks. The
    kernel spec is the package's, installed in a directory of this run that
    every user's server finds on JUPYTER_PATH."""
    command = program("JUPYTERHUB", "jupyterhub")
    assert command, "Debian's jupyterhub is not installed (make deps)"
    assert program("CONFIGPROXY", "configurable-http-proxy"), \
        "Debian's node-configurable-http-proxy is not installed (make deps)"
    assert program("SINGLEUSER", "jupyterhub-singleuser"), "jupyterhub-singleuser is missing"
    state = tmp_path_factory.mktemp("hub")
    # where every user's server finds the kernel spec: readable by all
    kernels = Path(tempfile.mkdtemp(prefix="corvane-hub-kernels-"))
    kernels.chmod(0o755)
    subprocess.run(["Rscript", "-e", "CorvaneKernel::installspec(user = TRUE)"],
                   env=dict(os.environ, JUPYTER_DATA_DIR=str(kernels)),
                   check=True, capture_output=True)
    homes = {}
    try:
        for user in USERS:
            if SYSTEM_USERS:
                subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", user],
                               check=True, capture_output=True)
                homes[user] = Path(pwd.getpwnam(user).pw_dir)
                # as a hub's operator keeps them: no user reads another's home
                homes[user].chmod(0o700)
            else:
                homes[user] = state / "home" / user
                homes[user].mkdir(parents=True)
        markers = {}
        for user in USERS:
            other = [u for u in USERS if u != user][0]
            markers[user] = "%s-%s" % (user, secrets.token_hex(4))
            write_notebook(homes[user] / "mine.ipynb", markers[user],
                           str(homes[other] / "mine.ipynb"))
            if SYSTEM_USERS:
                shutil.chown(homes[user] / "mine.ipynb", user, user)
        yield from run_hub(state, kernels, markers, homes)
    finally:
        if SYSTEM_USERS:
            for user in homes:
                end_processes_of(user)
                subprocess.run(["userdel", "--remove", user], capture_output=True)
        shutil.rmtree(kernels, ignore_errors=True)


def end_processes_of(user):
    """What the hub started as `user` and left running, by process id."""
    for process in psutil.process_iter(["username"]):
        if process.info["username"] == user:
            try:
                process.kill()
            except psutil.NoSuchProcess:
                pass


def run_hub(state, kernels, markers, homes):
    """The hub itself, yielded while it runs; its servers end with it."""
    command = program("JUPYTERHUB", "jupyterhub")
    port, password = free_port(), secrets.token_hex(12)
    env = dict(os.environ, CORVANE_HUB_STATE=str(state), CORVANE_HUB_PORT=str(port),
               CORVANE_HUB_API_PORT=str(free_port()),
               CORVANE_HUB_PROXY_API_PORT=str(free_port()),
               CORVANE_HUB_PASSWORD=password, CORVANE_HUB_USERS=" ".join(USERS),
               CORVANE_HUB_SYSTEM_USERS="1" if SYSTEM_USERS else "0",
               JUPYTER_PATH=str(kernels))
    log_path = state / "hub.log"
    log = open(log_path, "w")
    proc = subprocess.Popen([command, "-f", os.path.abspath(CONFIG)], cwd=state, env=env,
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    url = "http://127.0.0.1:%d" % port
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            assert proc.poll() is None, log_path.read_text()
            try:
                # through the proxy: both are up
                with urllib.request.urlopen(url + "/hub/api", timeout=5):
                    break
            except OSError:
                assert time.monotonic() < deadline, "the hub did not come up: " + log_path.read_text()
                try:
                    proc.wait(timeout=0.1)
                except subprocess.TimeoutExpired:
                    pass
        yield {"url": url, "password": password, "markers": markers, "log": log_path,
               "homes": homes}
    finally:
        # the hub stops the users' servers and the proxy it started; what a
        # hub that failed left behind is stopped here
        try:
            started = psutil.Process(proc.pid).children(recursive=True)
        except psutil.NoSuchProcess:
            started = []
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        for child in started:
            try:
                child.kill()
            except psutil.NoSuchProcess:
                pass
        log.close()


def log_in(driver, hub, user):
    driver.get(hub["url"] + "/hub/login")
    until(driver, lambda d: d.find_elements(By.ID, "username_input"), TIMEOUT,
          "no login form")
    driver.find_element(By.ID, "username_input").send_keys(user)
    driver.find_element(By.ID, "password_input").send_keys(hub["password"])
    driver.find_element(By.ID, "login_submit").click()
    # the hub spawns the server and sends the browser on to it
    until(driver, lambda d: "/user/%s/tree" % user in d.current_url, TIMEOUT,
          "%s's server did not open: %s" % (user, hub["log"].read_text()))


def open_notebook(driver, hub, user):
    driver.get("%s/user/%s/notebooks/mine.ipynb" % (hub["url"], user))
    until(driver, lambda d: js(d, "return !!(window.Jupyter && Jupyter.notebook &&"
                                  " Jupyter.notebook.kernel && Jupyter.notebook.kernel.info_reply &&"
                                  " Jupyter.notebook.kernel.info_reply.implementation)"),
          TIMEOUT, "the kernel did not start in %s's notebook" % user)


def run_cells(driver, cells):
    js(driver, "Jupyter.notebook.execute_cells(arguments[0])", cells)
    until(driver, lambda d: done(d, cells), TIMEOUT, "the cells did not finish")


@pytest.fixture(scope="module")
def users(hub, tmp_path_factory):
    """Each user logged in, in a browser of their own, with their notebook
    open and its first cells run."""
    drivers = {}
    try:
        for user in USERS:
            drivers[user] = start_browser(tmp_path_factory.mktemp("profile-" + user))
            log_in(drivers[user], hub, user)
            open_notebook(drivers[user], hub, user)
            run_cells(drivers[user], [0, 1 + WHO])
        yield drivers
    finally:
        for driver in drivers.values():
            driver.quit()


def cell_text(driver, index):
    """What cell `index` of CELLS printed."""
    return "".join(o["text"] for o in outputs(driver, 1 + index) if o["output_type"] == "stream")


def all_outputs(driver):
    return js(driver, "return $('#notebook .output_area').text()")


def kernel_pid(driver):
    (result,) = [o for o in outputs(driver, 1 + WHO) if o["output_type"] == "execute_result"]
    return result["data"]["text/plain"]


def test_each_user_runs_the_r_kernel_in_a_server_of_their_own(users, hub):
    pids = {}
    for user, driver in users.items():
        assert js(driver, "return Jupyter.notebook.kernel.name") == "corvane"
        assert js(driver, "return Jupyter.notebook.metadata.kernelspec.display_name") == "R (Corvane)"
        assert js(driver, "return Jupyter.notebook.kernel.info_reply.language_info.name") == "R"
        # the kernel's process runs as the user's account (under root, a
        # Unix account per user)
        expected = user if SYSTEM_USERS else getpass.getuser()
        assert cell_text(driver, WHO).split() == ["marker", hub["markers"][user], expected]
        pids[user] = kernel_pid(driver)
        assert pids[user].startswith("[1] ")
    assert len(set(pids.values())) == len(USERS)


def test_an_interrupt_and_a_restart_touch_only_their_own_user(users, hub):
    ada, grace = users[ADA], users[GRACE]
    js(ada, "Jupyter.notebook.execute_cells([arguments[0]])", 1 + LONG)
    until(ada, lambda d: "started" in cell_text(d, LONG), TIMEOUT,
          "ada's long cell shows no output")

    # grace restarts her kernel while ada's cell runs: a fresh R for her alone
    before = kernel_pid(grace)
    js(grace, "window.corvaneRestarted = false;"
              "Jupyter.notebook.events.one('kernel_ready.Kernel',"
              "  function () { window.corvaneRestarted = true; });"
              "Jupyter.notebook.restart_kernel({confirm: false});")
    until(grace, lambda d: js(d, "return window.corvaneRestarted"), TIMEOUT,
          "grace's kernel did not come back")
    run_cells(grace, [0, 1 + AFTER])
    # `who` was set before the restart
    assert cell_text(grace, AFTER).split() == ["after", hub["markers"][GRACE], "FALSE"]
    run_cells(grace, [1 + WHO])
    assert kernel_pid(grace) != before
    # the new kernel is hers too
    assert cell_text(grace, WHO).split()[-1] == (GRACE if SYSTEM_USERS else getpass.getuser())

    assert js(ada, "return Jupyter.notebook.get_cell(arguments[0]).element.hasClass('running')",
              1 + LONG), "ada's cell ended before it was interrupted"
    # the toolbar's interrupt button
    ada.find_element(By.CSS_SELECTOR,
                     "button[data-jupyter-action='jupyter-notebook:interrupt-kernel']").click()
    until(ada, lambda d: done(d, [1 + LONG]), TIMEOUT, "ada's cell was not interrupted")
    assert "not reached" not in cell_text(ada, LONG)
    assert [o for o in outputs(ada, 1 + LONG) if o["output_type"] == "error"]
    run_cells(ada, [1 + AFTER])
    # her session goes on: the variables of earlier cells are still there
    assert cell_text(ada, AFTER).split() == ["after", hub["markers"][ADA], "TRUE"]

    for user, driver in users.items():
        other = hub["markers"][[u for u in USERS if u != user][0]]
        assert hub["markers"][user] in all_outputs(driver)
        assert other not in all_outputs(driver), user


@pytest.mark.skipif(not SYSTEM_USERS, reason="Unix accounts for the users need root")
def test_a_users_kernel_reads_no_other_home_and_keeps_its_files_in_its_own(users, hub):
    for user, driver in users.items():
        home = hub["homes"][user]
        run_cells(driver, [1 + OTHER])
        assert cell_text(driver, OTHER).split() == ["reads", "other", "FALSE",
                                                    "home", str(home), "TRUE"], user
        uid = pwd.getpwnam(user).pw_uid
        data = home / ".local" / "share" / "jupyter"
        # the input history, written soon after a cell by the kernel's own
        # thread, and the connection file the server wrote for its kernel
        history = data / "corvane_history.sqlite"
        deadline = time.monotonic() + TIMEOUT
        while not history.exists():
            assert time.monotonic() < deadline, "no history file in %s's home" % user
            time.sleep(0.2)   # polling the file the kernel writes, not an ordering
        assert history.stat().st_uid == uid
        runtime = list((data / "runtime").glob("kernel-*.json"))
        assert runtime and all(f.stat().st_uid == uid for f in runtime), runtime


def test_a_user_cannot_open_another_users_notebook(users, hub):
    grace = users[GRACE]
    grace.get("%s/user/%s/notebooks/mine.ipynb" % (hub["url"], ADA))
    # the hub refuses to hand grace a token for ada's server
    until(grace, lambda d: "403" in js(d, "return document.body ? document.body.innerText : ''"),
          TIMEOUT, "grace was not refused ada's server: " + grace.current_url)
    assert "/user/%s/" % ADA not in grace.current_url.split("?")[0]
    assert hub["markers"][ADA] not in grace.page_source
