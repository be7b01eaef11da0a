"""The command line: help texts, exit codes, one-line errors, quiet runs, and
retries through a real pool with a client that fails on purpose."""
import json
import os
import subprocess
import sys
import textwrap

import h5py
import pytest
from click.testing import CliRunner

from helpers import SIMULATED_MARKET, bar_records, make_bars, write_minbar_file
from tarnwick_vida.cli import main
from tarnwick_vida.inspection import inspect_store

COMMANDS = ["update-minbar", "update-tick", "select", "inspect", "verify", "plot", "rebuild", "remove", "repair",
            "gaps", "export"]
WITH_PROGRESS = ["update-minbar", "update-tick", "inspect", "verify", "plot", "rebuild", "repair", "gaps", "export"]


def invoke(*args):
    # The update commands set TARNWICK_QUIET for --quiet; the runner undoes it afterwards.
    runner = CliRunner(mix_stderr=False, env={"TARNWICK_QUIET": None})
    return runner.invoke(main, [str(arg) for arg in args])


def one_line_error(result, *words):
    assert result.exit_code == 2, (result.stdout, result.stderr)
    assert isinstance(result.exception, SystemExit), "no traceback for a user's mistake"
    (line,) = result.stderr.splitlines()
    assert line.startswith("error: ")
    for word in words:
        assert word in line
    return line


@pytest.mark.parametrize("command", [None] + COMMANDS)
def test_every_command_explains_itself_with_examples(command):
    result = invoke(*([command] if command else []), "--help")
    assert result.exit_code == 0
    assert "Examples:" in result.stdout or "Example:" in result.stdout
    assert "python -m tarnwick_vida {}".format(command or "") in result.stdout
    if command in WITH_PROGRESS:
        assert "-q, --quiet" in result.stdout
    if command is None:
        assert "Exit status: 0 when all went well, 1 when some instruments failed" in result.stdout
        for name in COMMANDS:
            assert "  {} ".format(name) in result.stdout


@pytest.fixture
def client_env(monkeypatch):
    for name, value in dict(SIMULATED_MARKET, VELQUO_HISTORY_START="20241223").items():
        monkeypatch.setenv(name, value)


@pytest.mark.parametrize("command", ["update-minbar", "update-tick", "select"])
def test_unknown_tags_are_one_line_errors(client_env, tmp_path, command):
    store = [] if command == "select" else [tmp_path / "store"]
    result = invoke(command, *store, "stock", "NOPE", "000001.XSHX")
    one_line_error(result, "unknown tags NOPE, 000001.XSHX", "expected all, stock, futures")
    assert not (tmp_path / "store").exists()


@pytest.mark.parametrize("command", ["update-minbar", "update-tick"])
def test_a_store_under_a_file_is_a_one_line_error(client_env, tmp_path, command):
    (tmp_path / "plain").write_text("a file")
    one_line_error(invoke(command, tmp_path / "plain" / "store", "stock"), "is a file")
    one_line_error(invoke(command, tmp_path / "plain", "stock"), "is a file")


@pytest.mark.parametrize("args, words", [
    (["inspect", "{missing}"], ["no store at", "does not exist"]),
    (["verify", "{missing}"], ["no store at", "does not exist"]),
    (["plot", "{missing}", "IF2412", "-o", "{tmp}/x.png"], ["no store at"]),
    (["inspect", "{empty}"], ["holds no store: no equities/, future/ or option/ folder"]),
    (["verify", "{empty}"], ["holds no store"]),
    (["plot", "{minbar}", "IF2413", "-o", "{tmp}/x.png"], ["no minute bars", "'IF2413'", "did you mean IF2412"]),
    (["plot", "{minbar}", "IF2412", "--start", "2025-01-06", "-o", "{tmp}/x.png"],
     ["has minute bars from 2024-11-18 to 2024-12-20", "lies outside"]),
    (["plot", "{minbar}", "IF2412", "--start", "2024-13-01", "-o", "{tmp}/x.png"], ["'2024-13-01' is not a date"]),
    (["plot", "{minbar}", "IF2412", "--start", "2024-11-30", "--end", "2024-12-01", "-o", "{tmp}/x.png"],
     ["has no bars from 2024-11-30 to 2024-12-01"]),
    (["plot", "{minbar}", "IF2412", "-o", "{tmp}/no/x.png"], ["the folder", "does not exist"]),
    (["inspect", "{file}"], ["is a file, not a store", "give the directory"]),
    (["verify", "{file}"], ["is a file, not a store"]),
    (["plot", "{file}", "IF2412", "-o", "{tmp}/x.png"], ["is a file, not a store"]),
    (["plot", "{minbar}", "IF2412", "-o", "{tmp}"], ["cannot write", "it is a directory", "give a file name"]),
    (["plot", "{minbar}", "IF2412", "-o", "{tmp}/x.xyz"], ["cannot write", "writes no .xyz files", ".pdf"]),
])
def test_user_mistakes_on_a_store_are_one_line_errors(real_store, tmp_path, args, words):
    (tmp_path / "empty").mkdir()
    (tmp_path / "file").write_text("")
    places = dict(missing=tmp_path / "missing", empty=tmp_path / "empty", minbar=real_store.minbar, tmp=tmp_path,
                  file=tmp_path / "file")
    one_line_error(invoke(*[arg.format(**places) for arg in args]), *words)


@pytest.mark.parametrize("args, words", [
    (["update-minbar"], ["Missing argument 'STORE'", "update-minbar --help)"]),
    (["inspect", ".", "--bogus"], ["No such option: --bogus", "inspect --help)"]),
    (["bogus"], ["No such command 'bogus'", "(see main --help)"]),  # the runner's program name
    (["plot", ".", "IF2412", "-o"], ["'-o' requires an argument"]),
])
def test_mistakes_in_the_options_are_one_line_errors(args, words):
    one_line_error(invoke(*args), *words)


@pytest.mark.parametrize("tags, shown", [([""], 'unknown tag ""'), (["stock", " "], 'unknown tag " "')])
def test_an_empty_tag_is_shown_quoted(client_env, tags, shown):
    one_line_error(invoke("select", *tags), shown + ": expected all")


def test_bad_options_are_usage_errors(tmp_path):
    result = invoke("update-minbar", tmp_path, "stock", "--retries", "-1")
    assert result.exit_code == 2 and "Invalid value for '--retries'" in result.stderr
    result = invoke("plot", tmp_path, "IF2412")
    assert result.exit_code == 2 and "Missing option '--output'" in result.stderr


def test_inspect_prints_the_table_or_json(real_store):
    result = invoke("inspect", real_store.minbar)
    assert result.exit_code == 0
    lines = result.stdout.splitlines()
    assert lines[0] == "store {}".format(real_store.minbar)
    assert [line.split()[0] for line in lines[1:]] == ["category", "equities", "future", "option", "total"]
    result = invoke("inspect", real_store.ticks, "--json", "--instruments")
    assert result.exit_code == 0
    report = json.loads(result.stdout)
    assert report == inspect_store(real_store.ticks, per_instrument=True)
    assert sorted(row["instrument"] for row in report["instruments"]) == ["000001.XSHE", "CU2502"]


def test_verify_exit_status_says_whether_problems_were_found(real_store, bundle, tmp_path):
    clean = invoke("verify", real_store.minbar)
    assert (clean.exit_code, clean.stdout) == (0, "checked 5 files in {}: no problems\n".format(real_store.minbar))
    assert invoke("verify", real_store.minbar, "--quiet").stdout == ""
    data, index = bar_records(make_bars([20240102, 20240103]), bundle.EQUITIES_DTYPE)
    index["date"][1] = 20240102
    write_minbar_file(tmp_path / "equities" / "A.h5", data=data, index=index)
    write_minbar_file(tmp_path / "equities" / "B.h5", data=data)
    damaged = invoke("verify", tmp_path, "--quiet")
    assert damaged.exit_code == 1
    lines = damaged.stdout.splitlines()
    path_a, path_b = (str(tmp_path / "equities" / name) for name in ("A.h5", "B.h5"))
    assert lines[0].startswith(path_a + ": index dates not strictly ascending")
    assert lines[-2] == path_b + ": the 'index' dataset is missing"
    assert lines[-1] == "checked 2 files in {}: {} problems in 2 files".format(tmp_path, len(lines) - 1)
    as_json = json.loads(invoke("verify", tmp_path, "--json").stdout)
    assert as_json["files"] == 2 and as_json["problems"][-1] == {
        "path": path_b, "problem": "the 'index' dataset is missing"}


def test_plot_writes_a_png(real_store, tmp_path):
    output = tmp_path / "if.png"
    result = invoke("plot", real_store.minbar, "IF2412", "--start", "20241202", "--end", "2024-12-02", "-o", output)
    assert result.exit_code == 0, result.stderr
    assert result.stderr == "wrote {} (1-minute candles)\n".format(output)
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    quiet = invoke("plot", real_store.minbar, "IF2412", "-q", "-o", output)
    assert (quiet.exit_code, quiet.stdout, quiet.stderr) == (0, "", "")


@pytest.mark.parametrize("name, magic", [
    ("if.pdf", b"%PDF-"),
    ("if.svg", b"<svg"),
    ("if.JPG", b"\xff\xd8\xff"),
    ("if", b"\x89PNG\r\n\x1a\n"),  # no extension: PNG
])
def test_plot_writes_the_format_its_extension_names(real_store, tmp_path, name, magic):
    output = tmp_path / name
    result = invoke("plot", real_store.minbar, "IF2412", "--start", "20241202", "--end", "2024-12-02", "-o", output)
    assert result.exit_code == 0, result.stderr
    head = output.read_bytes()[:400]
    assert head.startswith(magic) if magic != b"<svg" else magic in head


def copy_with(tmp_path, source, *extra_dirs):
    import shutil

    store = tmp_path / "store"
    shutil.copytree(source, store)
    for name in extra_dirs:
        (store / name).mkdir()
    return store


def listing(store):
    return sorted(os.path.relpath(os.path.join(folder, name), store)
                  for folder, _, names in os.walk(store) for name in names)


@pytest.mark.parametrize("command, kind, extra_dirs, words", [
    ("update-minbar", "ticks", [], ["holds instrument files directly", "as a tick store does",
                                    "equities/, future/ and option/"]),
    ("update-tick", "minbar", [], ["is a minute-bar store (it has equities/)", "holds the tick files directly"]),
    ("update-tick", "ticks", ["future"], ["is a minute-bar store (it has future/)"]),
])
def test_updates_refuse_a_store_of_the_other_kind(client_env, real_store, tmp_path, command, kind, extra_dirs,
                                                   words):
    store = copy_with(tmp_path, getattr(real_store, kind), *extra_dirs)
    before = listing(store)
    one_line_error(invoke(command, store, "000001.XSHE", "-j", "1"), *words)
    assert listing(store) == before


def test_a_category_folder_is_refused_by_update_tick(client_env, real_store, tmp_path):
    store = copy_with(tmp_path, real_store.minbar)
    one_line_error(invoke("update-tick", store / "future", "CU2502"), "is a minute-bar store (a category folder)")


def test_inspect_rows_of_instruments_carry_no_instrument_count(real_store):
    report = json.loads(invoke("inspect", real_store.minbar, "--json", "-i").stdout)
    assert report["instruments"] and all("instruments" not in row for row in report["instruments"])
    assert all(row["kind"] == "minute bars" for row in report["instruments"])
    assert report["total"]["kind"] == "minute bars"
    assert [row["instruments"] for row in report["categories"]] == [2, 2, 1]


def test_the_update_help_says_an_option_brings_its_underlying(client_env):
    for command in ("update-minbar", "update-tick"):
        text = " ".join(invoke(command, "--help").stdout.split())
        assert "An option's id selects its underlying too (90241200 also selects 510050.XSHG)" in text
    selected = invoke("select", "90241200")
    assert selected.stdout == "2 instruments: 510050.XSHG 90241200\n"


# --------------------------------------------------- real processes and pools

def cli_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_"))}
    env.update(SIMULATED_MARKET, VELQUO_HISTORY_START="20241223")
    env.update(extra)
    return env


def run_cli(args, env, cwd):
    return subprocess.run([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args], capture_output=True,
                          text=True, env=env, cwd=str(cwd), timeout=120)


def run_on_terminal(args, env, cwd):
    """Runs the command line with stderr on a terminal, as a user at a shell sees it.
    Returns (exit status, stdout, what reached the terminal)."""
    master, slave = os.openpty()
    child = subprocess.Popen([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args],
                             stdout=subprocess.PIPE, stderr=slave, env=env, cwd=str(cwd))
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every process holding the terminal has gone
            break
        if not chunk:
            break
        seen += chunk
    out = child.stdout.read().decode()
    child.stdout.close()
    os.close(master)
    return child.wait(timeout=60), out, seen.decode(errors="replace")


def test_quiet_silences_progress_on_a_terminal(tmp_path):
    env = cli_env(tmp_path)
    status, out, terminal = run_on_terminal(["update-minbar", tmp_path / "loud", "000001.XSHE", "-j", "1"],
                                            env, tmp_path)
    assert status == 0
    assert out.startswith("开始更新 1 只标的的分钟线数据")
    assert "1/1" in terminal and "done in" in terminal  # the pool's bar, then the summary
    status, out, terminal = run_on_terminal(
        ["update-minbar", tmp_path / "quiet", "000001.XSHE", "-j", "1", "--quiet"], env, tmp_path)
    assert (status, out, terminal) == (0, "", "")
    assert os.path.isfile(tmp_path / "quiet" / "equities" / "000001.XSHE.h5")
    status, out, terminal = run_on_terminal(["verify", tmp_path / "quiet"], env, tmp_path)
    assert status == 0 and "verify" in terminal and out.startswith("checked 1 file in")
    assert run_on_terminal(["verify", tmp_path / "quiet", "-q"], env, tmp_path) == (0, "", "")


FAILING_CLIENT = '''
"""Makes the simulated market fail on purpose, in every process of a run: the
instruments in TEST_BROKEN always, those in TEST_FLAKY on their first fetch."""
import os

if os.environ.get("TEST_CALLS"):
    import velquo

    _real_get_price = velquo.get_price

    def get_price(*args, **kwargs):
        order_book_id = kwargs.get("order_book_ids", args[0] if args else None)
        frequency = kwargs.get("frequency", args[3] if len(args) > 3 else "1d")
        start = kwargs.get("start_date", args[1] if len(args) > 1 else None)
        # An attempt's first fetch starts at the history's start (a new file's
        # later slices start elsewhere).
        if frequency == "tick" or frequency == "1m" and start == 20050104:
            record = os.path.join(os.environ["TEST_CALLS"], order_book_id)
            with open(record, "a") as calls:
                calls.write("x")
            count = os.path.getsize(record)
            if order_book_id in os.environ.get("TEST_BROKEN", "").split():
                raise ConnectionError("service unreachable for " + order_book_id)
            if order_book_id in os.environ.get("TEST_FLAKY", "").split() and count == 1:
                raise ConnectionError("connection reset while fetching " + order_book_id)
        return _real_get_price(*args, **kwargs)

    velquo.get_price = get_price
'''


@pytest.fixture
def failing_client(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(textwrap.dedent(FAILING_CLIENT))
    calls = tmp_path / "calls"
    calls.mkdir()

    def env(**extra):
        return cli_env(tmp_path, PYTHONPATH=str(site), TEST_CALLS=str(calls), **extra)

    def fetches():
        return {name: os.path.getsize(calls / name) for name in os.listdir(calls)}

    return env, fetches


def test_failed_instruments_are_retried_through_the_public_operation(failing_client, tmp_path):
    env, fetches = failing_client
    store = tmp_path / "store"
    done = run_cli(["update-minbar", store, "000001.XSHE", "600000.XSHG", "IF2501", "-j", "2"],
                   env(TEST_FLAKY="600000.XSHG", TEST_BROKEN="IF2501"), tmp_path)
    assert done.returncode == 1, done.stderr
    # One fetch for the sound instrument, two for the flaky one, 1 + 2 retries for the broken one.
    assert fetches() == {"000001.XSHE": 1, "600000.XSHG": 2, "IF2501": 3}
    announced = [line[:10] for line in done.stdout.splitlines()]
    assert announced == ["开始更新 3 只标的", "开始更新 2 只标的", "开始更新 1 只标的"]
    lines = done.stderr.splitlines()
    assert "retrying 2 failed instruments (round 1 of 2)" in lines
    assert "retrying 1 failed instrument (round 2 of 2)" in lines
    assert any("ConnectionError: connection reset while fetching 600000.XSHG" in line for line in lines)
    assert lines[-1] == "1 instrument still failed after 2 retries: IF2501"
    assert "Traceback" not in done.stderr
    assert sorted(os.listdir(store / "equities")) == ["000001.XSHE.h5", "600000.XSHG.h5"]
    assert not os.path.exists(store / "future" / "IF2501.h5")
    with h5py.File(store / "equities" / "600000.XSHG.h5", "r") as h5:
        assert h5["data"].shape[0] > 0
    assert run_cli(["verify", store, "-q"], env(), tmp_path).returncode == 0


def test_without_retries_a_quiet_run_reports_only_the_failures(failing_client, tmp_path):
    env, fetches = failing_client
    done = run_cli(["update-tick", tmp_path / "ticks", "000001.XSHE", "600000.XSHG", "--retries", "0", "-q"],
                   env(TEST_FLAKY="600000.XSHG 000001.XSHE"), tmp_path)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == "2 instruments still failed after 0 retries: 000001.XSHE 600000.XSHG"
    assert "retrying" not in done.stderr
    done = run_cli(["update-tick", tmp_path / "ticks", "000001.XSHE", "600000.XSHG", "-q"],
                   env(TEST_FLAKY="600000.XSHG 000001.XSHE"), tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


@pytest.mark.parametrize("broken, retries, status, report_heads", [
    # Recovered on the retry: the failure of the first round is not reported.
    ("", "2", 0, []),
    # Still failing: every round's report, then the line naming what failed.
    ("000001.XSHE", "1", 1, ["failed: 000001.XSHE", "failed: 600000.XSHG", "failed: 000001.XSHE"]),
])
def test_a_quiet_run_reports_failures_only_when_it_ends_failing(failing_client, tmp_path, broken, retries, status,
                                                                report_heads):
    env, fetches = failing_client
    done = run_cli(["update-minbar", tmp_path / "store", "000001.XSHE", "600000.XSHG", "--retries", retries, "-q"],
                   env(TEST_FLAKY="600000.XSHG", TEST_BROKEN=broken), tmp_path)
    assert fetches()["600000.XSHG"] == 2, "the flaky instrument failed once, then recovered"
    assert (done.returncode, done.stdout) == (status, "")
    lines = done.stderr.splitlines()
    if not status:
        assert lines == []
    else:
        assert [": ".join(line.split(": ")[:2]) for line in lines[:-1]] == report_heads
        assert lines[-1] == "1 instrument still failed after 1 retry: 000001.XSHE"


def test_a_read_only_file_system_is_not_called_permission_denied(tmp_path):
    """The store's nearest existing folder lies on a read-only mount (a private mount
    namespace, so nothing outside the test sees it)."""
    mount = tmp_path / "ro"
    mount.mkdir()
    script = 'mount -t tmpfs -o ro none "$1" || exit 99; shift; exec "$@"'
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(mount),
               sys.executable, "-m", "tarnwick_vida", "update-minbar", str(mount / "store"), "stock"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=cli_env(tmp_path), cwd=str(tmp_path),
                              timeout=120)
    except FileNotFoundError:
        pytest.skip("unshare is not installed")
    if done.returncode == 99 or "unshare: " in done.stderr:
        pytest.skip("no private mount namespace here: " + done.stderr.strip())
    assert (done.returncode, done.stderr) == (2, "error: cannot write to {}: read-only file system\n".format(mount))


def test_more_user_mistakes_are_one_line_errors(tmp_path, real_store):
    """A broken link as the store, a directory as the plot's output, a file whose
    datasets are groups: exit 2 or a listed problem, never a traceback."""
    import h5py

    from helpers import run_python

    link = tmp_path / "gone"
    link.symlink_to(tmp_path / "nowhere" / "store")
    (tmp_path / "nowhere").mkdir()
    (tmp_path / "nowhere" / "store").write_text("")
    (tmp_path / "nowhere" / "store").unlink()
    out_dir = tmp_path / "a-directory.png"
    out_dir.mkdir()
    odd = tmp_path / "odd"
    (odd / "equities").mkdir(parents=True)
    with h5py.File(odd / "equities" / "X.h5", "w") as f:
        f.create_group("data")
        f.create_group("index")
    for args, expected in (
        (["update-tick", str(link), "000001.XSHE"], 2),
        (["plot", real_store.minbar, "000001.XSHE", "-o", str(out_dir)], 2),
        (["inspect", str(odd)], 0),
    ):
        result = run_python("import sys; from tarnwick_vida.cli import main; sys.argv = ['tarnwick_vida'] + {!r}; "
                            "main()".format(args))
        assert result.returncode == expected, (args, result.stderr)
        assert "Traceback" not in result.stderr, result.stderr
        if expected == 2:
            assert result.stderr.startswith("error: ") and result.stderr.count("\n") == 1, result.stderr


def test_hdf5_error_stacks_are_cut_to_one_short_line_unless_verbose(tmp_path):
    """A directory where an instrument's file belongs: HDF5 fails to open it with a
    stack of messages (a timestamp, flags); the failed job's line keeps its gist."""
    env = cli_env(tmp_path)
    (tmp_path / "store" / "equities" / "000001.XSHE.h5").mkdir(parents=True)
    args = ["update-minbar", tmp_path / "store", "000001.XSHE", "-j", "1", "--retries", "0", "-q"]
    short = run_cli(args, env, tmp_path)
    assert short.returncode == 1
    failed, last = short.stderr.splitlines()
    assert failed == ("failed: 000001.XSHE: OSError: cannot open {}: unable to open file: is a directory (a "
                      "directory has the file's name: move it away; --verbose shows HDF5's messages)").format(
                          tmp_path / "store" / "equities" / "000001.XSHE.h5")
    assert last == "1 instrument still failed after 0 retries: 000001.XSHE"
    full = run_cli(args + ["--verbose"], env, tmp_path)
    assert full.returncode == 1
    failed, last = full.stderr.splitlines()
    assert failed.startswith("failed: 000001.XSHE: OSError: cannot open ")
    assert "errno = 21" in failed and "time = " in failed and "--verbose" not in failed
