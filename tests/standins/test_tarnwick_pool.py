import importlib
import os

import pytest

from tarnwick.data.bundle import (JobsFailedError, ProgressedProcessPoolExecutor,
                                  WorkerStartupError)


@pytest.fixture
def jobs(monkeypatch):
    """The job module, importable by name here and (through sys.path) in the workers."""
    monkeypatch.syspath_prepend(os.path.dirname(__file__))
    return importlib.import_module("standin_pool_jobs")


def test_failed_jobs_are_summarised_and_raised_once(jobs, capfd):
    bad = {"b", "e"}
    with pytest.raises(JobsFailedError) as raised:
        with ProgressedProcessPoolExecutor(max_workers=2) as executor:
            for tag in "abcdef":
                executor.submit(jobs.fail_on, tag, bad)
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert [(f.name, f.args) for f in error.failures] == [("fail_on", ("b", bad)),
                                                          ("fail_on", ("e", bad))]
    assert all(isinstance(f.error, ValueError) for f in error.failures)
    lines = str(error).splitlines()
    assert lines == [
        "2 of 6 jobs failed:",
        "  fail_on('b', {!r}): ValueError: no data for b".format(bad),
        "  fail_on('e', {!r}): ValueError: no data for e".format(bad),
    ]
    err = capfd.readouterr().err
    assert str(error) in err
    assert "Traceback" not in err


def test_every_job_runs_though_handles_are_dropped(jobs, tmp_path):
    names = ["{:02d}.h5".format(i) for i in range(12)]
    with ProgressedProcessPoolExecutor(max_workers=2) as executor:
        for name in names:
            executor.submit(jobs.touch, str(tmp_path), name)
    assert sorted(os.listdir(tmp_path)) == names


def test_initializer_runs_once_per_worker_before_its_jobs(jobs):
    with ProgressedProcessPoolExecutor(max_workers=2, initializer=jobs.count_init) as executor:
        futures = [executor.submit(jobs.report, i) for i in range(10)]
    results = [f.result() for f in futures]
    assert [tag for tag, _, _ in results] == list(range(10))
    assert {count for _, _, count in results} == {1}
    workers = {pid for _, pid, _ in results}
    assert 1 <= len(workers) <= 2 and os.getpid() not in workers


def test_failing_initializer_is_reported_plainly(jobs, capfd):
    with pytest.raises(JobsFailedError) as raised:
        with ProgressedProcessPoolExecutor(max_workers=2, initializer=jobs.broken_init) as executor:
            for tag in range(3):
                executor.submit(jobs.report, tag)
    error = raised.value
    assert str(error).startswith(
        "worker start-up failed: ValueError: no account configured; 3 of 3 jobs failed:")
    assert len(error.failures) == 3
    for failure in error.failures:
        assert isinstance(failure.error, WorkerStartupError)
        assert str(failure.error) == "worker start-up failed: ValueError: no account configured"
    err = capfd.readouterr().err
    assert "BrokenProcessPool" not in err and "Traceback" not in err


@pytest.mark.parametrize("max_workers", [0, -1, True, 1.5, "2"])
def test_invalid_max_workers(max_workers):
    with pytest.raises(ValueError, match="max_workers must be a positive integer"):
        ProgressedProcessPoolExecutor(max_workers=max_workers)


def test_an_error_in_flight_passes_through_unchanged(jobs):
    with pytest.raises(LookupError, match="from the caller"):
        with ProgressedProcessPoolExecutor(max_workers=2) as executor:
            executor.submit(jobs.fail_on, "x", {"x"})
            raise LookupError("from the caller")


@pytest.mark.parametrize("quiet, shown", [(None, False), (True, False), (False, True)])
def test_progress_display(jobs, capfd, quiet, shown):
    with ProgressedProcessPoolExecutor(max_workers=2, quiet=quiet) as executor:
        executor.submit(jobs.report, 1)
        executor.submit(jobs.report, 2)
    err = capfd.readouterr().err
    # stderr is captured here, not a terminal: quiet=None stays silent.
    assert ("2/2" in err) is shown
