"""The two update drivers and the start-up of their pool's workers, with a recording pool."""
import concurrent.futures
import functools
import operator
import os
import signal
import types
import warnings

import pytest


class RecordingPool:
    """Stands in for the engine's pool; records how the driver uses it."""

    instances = []

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.submitted = []
        self.exits = []
        self.fail_submit_at = None
        self.swallow = False
        RecordingPool.instances.append(self)

    def __enter__(self):
        return self

    def submit(self, *args, **kwargs):
        if self.fail_submit_at == len(self.submitted):
            raise RuntimeError("submit failed")
        self.submitted.append((args, kwargs))
        return object()

    def __exit__(self, *exc_info):
        self.exits.append(exc_info)
        return self.swallow


@pytest.fixture
def pool(bundle, monkeypatch):
    RecordingPool.instances = []
    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", RecordingPool)
    return RecordingPool


def resolve_to(bundle, monkeypatch, ids):
    calls = []

    def fake_merge(tags, with_derivatives):
        calls.append((tags, with_derivatives))
        return set(ids)

    monkeypatch.setattr(bundle, "_merge_tags", fake_merge)
    return calls


SIX = ["000001.XSHE", "000002.XSHE", "000004.XSHE", "000005.XSHE", "000006.XSHE", "000007.XSHE"]
LONG = "A" * 40


@pytest.mark.parametrize(
    "ids, rendering",
    [
        ([], "set()"),
        (SIX, "{'000001.XSHE', '000002.XSHE', '000004.XSHE', '000005.XSHE', '000006.XSHE', '000007.XSHE'}"),
        (SIX + ["600000.XSHG", "000003.XSHE"],
         "{'000001.XSHE', '000002.XSHE', '000003.XSHE', '000004.XSHE', '000005.XSHE', '000006.XSHE', ...}"),
        ([LONG], "{'AAAAAAAAAAAA...AAAAAAAAAAAAA'}"),
    ],
)
@pytest.mark.parametrize(
    "driver, text",
    [("update_minbar", "开始更新 {} 只标的的分钟线数据：{}"), ("update_tick", "开始更新 {} 只标的的tick数据：{}")],
)
def test_announcement_line(bundle, monkeypatch, capsys, pool, tmp_path, ids, rendering, driver, text):
    resolve_to(bundle, monkeypatch, ids)
    assert getattr(bundle, driver)(str(tmp_path / "store"), ["x"], False, 3) is None
    assert capsys.readouterr().out == text.format(len(ids), rendering) + "\n"


@pytest.mark.parametrize("driver, job", [("update_minbar", "_append_h5"), ("update_tick", "_append_h5_tick")])
def test_one_job_per_id_in_a_pool_of_initialised_workers(bundle, monkeypatch, pool, tmp_path, driver, job):
    calls = resolve_to(bundle, monkeypatch, SIX)
    path = str(tmp_path / "store")
    getattr(bundle, driver)(path, ["stock"], True, 4)
    assert calls == [(["stock"], True)]
    (used,) = pool.instances
    assert used.args == ()
    assert used.kwargs == {"max_workers": 4, "initializer": bundle.init_velquo_with_warnings_catch}
    assert sorted(args[1] for args, _ in used.submitted) == SIX
    for args, kwargs in used.submitted:
        assert kwargs == {}
        assert args[0] is getattr(bundle, job)
        assert args[2] is path
    assert used.exits == [(None, None, None)]


def test_only_the_tick_driver_creates_the_store_directory(bundle, monkeypatch, pool, tmp_path, capsys):
    resolve_to(bundle, monkeypatch, [])
    minbar_store = tmp_path / "minbar" / "deep"
    bundle.update_minbar(str(minbar_store), [], False, 1)
    assert not minbar_store.exists()
    tick_store = tmp_path / "tick" / "deep" / "er"
    bundle.update_tick(str(tick_store), [], False, 1)
    assert tick_store.is_dir()
    bundle.update_tick(str(tick_store), [], False, 1)  # existing: no error
    assert len(pool.instances) == 3


def test_a_failing_submission_reaches_the_pool_exit(bundle, monkeypatch, tmp_path):
    resolve_to(bundle, monkeypatch, SIX)
    created = []

    class FailingPool(RecordingPool):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.fail_submit_at = 2
            created.append(self)

    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", FailingPool)
    with pytest.raises(RuntimeError, match="submit failed"):
        bundle.update_minbar(str(tmp_path), ["x"], False, 2)
    (used,) = created
    assert len(used.submitted) == 2
    exc_type, exc_value, trace = used.exits[0]
    assert exc_type is RuntimeError and str(exc_value) == "submit failed" and trace is not None

    class SwallowingPool(FailingPool):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.swallow = True

    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", SwallowingPool)
    assert bundle.update_minbar(str(tmp_path), ["x"], False, 2) is None


class FinishingPool(RecordingPool):
    """Its jobs end as they are submitted: the first one well, the second with
    an error; `interrupt_at` submission raises KeyboardInterrupt, `signal_at`
    submission sends this process SIGINT, and so does `interrupt_exit` while
    the pool's exit runs."""

    interrupt_at = None
    signal_at = None
    interrupt_exit = False
    exit_error = None

    def submit(self, *args, **kwargs):
        if self.interrupt_at == len(self.submitted):
            raise KeyboardInterrupt
        if self.signal_at == len(self.submitted):
            os.kill(os.getpid(), signal.SIGINT)
        self.submitted.append((args, kwargs))
        future = concurrent.futures.Future()
        if len(self.submitted) == 2:
            future.set_exception(ConnectionError("service unreachable"))
        else:
            future.set_result(None)
        return future

    def __exit__(self, *exc_info):
        if self.interrupt_exit:
            os.kill(os.getpid(), signal.SIGINT)
            self.exits.append("signalled")
        super().__exit__(*exc_info)
        if self.exit_error is not None:
            raise self.exit_error


@pytest.fixture
def finishing_pool(bundle, monkeypatch):
    RecordingPool.instances = []
    handlers = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", FinishingPool)
    yield FinishingPool
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == handlers


def test_an_interrupt_while_submitting_reaches_the_pool_exit_with_what_was_done(bundle, monkeypatch,
                                                                                finishing_pool, tmp_path):
    resolve_to(bundle, monkeypatch, SIX)
    monkeypatch.setattr(finishing_pool, "interrupt_at", 3)
    with pytest.raises(KeyboardInterrupt) as raised:
        bundle.update_minbar(str(tmp_path), ["x"], False, 2)
    (used,) = finishing_pool.instances
    submitted = [args[1] for args, _ in used.submitted]
    assert len(submitted) == 3
    # The failed job counts as not updated, as do the ids never submitted.
    assert raised.value.instruments_updated == [submitted[0], submitted[2]]
    assert sorted(raised.value.instruments_not_updated) == sorted(set(SIX) - {submitted[0], submitted[2]})
    ((exc_type, exc_value, trace),) = used.exits
    assert exc_type is KeyboardInterrupt and exc_value is raised.value and trace is not None


def test_a_ctrl_c_while_submitting_waits_until_every_job_is_submitted(bundle, monkeypatch, finishing_pool,
                                                                     tmp_path):
    resolve_to(bundle, monkeypatch, SIX)
    monkeypatch.setattr(finishing_pool, "signal_at", 1)
    with pytest.raises(KeyboardInterrupt) as raised:
        bundle.update_minbar(str(tmp_path), ["x"], False, 2)
    (used,) = finishing_pool.instances
    assert len(used.submitted) == 6, "no job is left half submitted"
    assert used.exits[0][0] is KeyboardInterrupt
    assert raised.value.instruments_not_updated == [used.submitted[1][0][1]]


@pytest.mark.parametrize("exit_error", [None, RuntimeError("1 of 6 jobs failed")])
def test_a_ctrl_c_while_the_pool_exits_is_raised_once_it_has(bundle, monkeypatch, finishing_pool, tmp_path,
                                                             exit_error):
    resolve_to(bundle, monkeypatch, SIX)
    monkeypatch.setattr(finishing_pool, "interrupt_exit", True)
    monkeypatch.setattr(finishing_pool, "exit_error", exit_error)
    with pytest.raises(KeyboardInterrupt) as raised:
        bundle.update_minbar(str(tmp_path), ["x"], False, 2)
    (used,) = finishing_pool.instances
    assert used.exits == ["signalled", (None, None, None)], "the exit ran to its end"
    submitted = [args[1] for args, _ in used.submitted]
    assert raised.value.instruments_not_updated == [submitted[1]]
    assert sorted(raised.value.instruments_updated) == sorted(set(SIX) - {submitted[1]})


def test_resolution_errors_come_before_anything_else(bundle, monkeypatch, pool, tmp_path, capsys):
    def broken(tags, with_derivatives):
        raise ConnectionError("service unreachable")

    monkeypatch.setattr(bundle, "_merge_tags", broken)
    store = tmp_path / "ticks"
    with pytest.raises(ConnectionError):
        bundle.update_tick(str(store), ["stock"], False, 2)
    assert not store.exists()
    assert capsys.readouterr().out == ""
    assert pool.instances == []


class WarningClient:
    def __init__(self, fail=False):
        self.fail = fail
        self.initialised = 0

    def init(self):
        warnings.warn("client settings are deprecated", DeprecationWarning)
        warnings.simplefilter("ignore")  # a client that changes the filters for good
        self.initialised += 1
        if self.fail:
            raise ConnectionError("cannot reach the service")


@pytest.mark.parametrize("fail", [False, True])
def test_worker_start_up_keeps_init_warnings_off_the_console(bundle, monkeypatch, capsys, fail):
    client = WarningClient(fail)
    monkeypatch.setattr(bundle, "velquo", client)
    with warnings.catch_warnings():
        warnings.resetwarnings()
        warnings.simplefilter("always")
        filters_before = list(warnings.filters)
        showwarning_before = warnings.showwarning
        if fail:
            with pytest.raises(ConnectionError, match="cannot reach the service"):
                bundle.init_velquo_with_warnings_catch()
        else:
            assert bundle.init_velquo_with_warnings_catch() is None
        assert client.initialised == 1
        assert warnings.filters == filters_before, "the client's filter change is undone"
        assert warnings.showwarning is showwarning_before
        assert capsys.readouterr().err == ""
        # A warning after start-up, during a job, is shown as usual.
        with pytest.warns(UserWarning, match="during a job"):
            warnings.warn("during a job", UserWarning)


# Errors raised by C code reach the `with` emulation without a traceback.
C_FAILURES = [
    (types.SimpleNamespace(), AttributeError, "has no attribute 'init'"),
    (types.SimpleNamespace(init=functools.partial(int, "x")), ValueError, "invalid literal for int"),
    (types.SimpleNamespace(init=functools.partial(operator.truediv, 1, 0)), ZeroDivisionError, "division by zero"),
]


@pytest.mark.parametrize("client, error_type, text", C_FAILURES)
def test_worker_start_up_passes_errors_of_c_code_unchanged_and_restores_the_filters(bundle, monkeypatch, client,
                                                                                   error_type, text):
    monkeypatch.setattr(bundle, "velquo", client)
    with warnings.catch_warnings():
        filters_before = warnings.filters
        showwarning_before = warnings.showwarning
        with pytest.raises(error_type, match=text):
            bundle.init_velquo_with_warnings_catch()
        assert warnings.filters is filters_before, "catch_warnings.__exit__ ran"
        assert warnings.showwarning is showwarning_before


@pytest.mark.parametrize("driver", ["update_minbar", "update_tick"])
def test_an_error_of_a_c_implemented_submit_reaches_the_pool_exit_unchanged(bundle, monkeypatch, tmp_path, driver):
    resolve_to(bundle, monkeypatch, SIX)
    created = []

    class CSubmitPool(RecordingPool):
        submit = functools.partial(divmod, 1)  # a builtin: no Python frame, no traceback

        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            created.append(self)

    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", CSubmitPool)
    with pytest.raises(TypeError, match="divmod expected 2 arguments") as raised:
        getattr(bundle, driver)(str(tmp_path / "store"), ["x"], False, 2)
    (used,) = created
    assert used.exits == [(TypeError, raised.value, None)], "None for the missing traceback, as `with` passes"

    class SwallowingPool(CSubmitPool):
        def __exit__(self, *exc_info):
            super().__exit__(*exc_info)
            return True

    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", SwallowingPool)
    assert getattr(bundle, driver)(str(tmp_path / "store"), ["x"], False, 2) is None
    assert created[-1].exits[0][0] is TypeError


def test_an_error_in_the_pool_exit_replaces_the_one_in_flight_which_becomes_its_context(bundle, monkeypatch,
                                                                                      tmp_path):
    resolve_to(bundle, monkeypatch, SIX)

    class BrokenExitPool(RecordingPool):
        submit = functools.partial(divmod, 1)

        def __exit__(self, *exc_info):
            super().__exit__(*exc_info)
            raise OSError("cannot shut the workers down")

    monkeypatch.setattr(bundle, "ProgressedProcessPoolExecutor", BrokenExitPool)
    with pytest.raises(OSError, match="cannot shut the workers down") as raised:
        bundle.update_minbar(str(tmp_path), ["x"], False, 2)
    assert isinstance(raised.value.__context__, TypeError), "as a `with` statement chains them"


def test_a_client_start_up_failing_in_c_keeps_its_error(bundle, monkeypatch):
    # A C function raising straight into the module leaves no traceback behind.
    monkeypatch.setattr(bundle, "velquo", type("CClient", (), {"init": staticmethod(functools.partial(int, "x"))}))
    with pytest.raises(ValueError, match="invalid literal for int"):
        bundle.init_velquo_with_warnings_catch()
