"""A process pool that shows the progress of its jobs and reports their failures."""
import multiprocessing
import os
import numbers
import pickle
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Dict, NamedTuple, Tuple

from tqdm import tqdm

__all__ = ["ProgressedProcessPoolExecutor", "JobsFailedError", "WorkerStartupError", "JobFailure"]


class WorkerStartupError(RuntimeError):
    """A job could not run because its worker's initializer failed."""


class JobFailure(NamedTuple):
    name: str  # the job function's name
    args: Tuple[Any, ...]
    error: BaseException
    kwargs: Dict[str, Any] = {}


class JobsFailedError(RuntimeError):
    """Raised when a pool is left and some of its jobs failed; `failures` lists them."""

    def __init__(self, message, failures):
        super().__init__(message)
        self.failures = failures

    def __reduce__(self):
        return type(self), (self.args[0], self.failures)


_REFRESH_SECONDS = 0.2

# Set in a worker whose initializer failed; its jobs then fail with WorkerStartupError
# instead of the whole pool breaking.
_startup_failure = None


def _describe(error):
    return "{}: {}".format(type(error).__name__, " ".join(str(error).splitlines()))


class _GuardedInitializer:
    """Runs the caller's initializer in the worker and records a failure instead of dying.

    The initializer travels pickled, so one that cannot be loaded in the worker
    (a module missing there) is reported the same way.
    """

    def __init__(self, initializer, initargs):
        self._payload = pickle.dumps((initializer, tuple(initargs)))

    def __call__(self):
        global _startup_failure
        try:
            initializer, initargs = pickle.loads(self._payload)
            if initializer is not None:
                initializer(*initargs)
        except BaseException as error:  # noqa: B902 - every failure must reach the jobs
            _startup_failure = "worker start-up failed: {}".format(_describe(error))


def _run_job(payload):
    if _startup_failure is not None:
        raise WorkerStartupError(_startup_failure)
    fn, args, kwargs = pickle.loads(payload)
    return fn(*args, **kwargs)


def _start_method():
    # forkserver: workers do not inherit the threads and native library state of the caller.
    return "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


def _checked_max_workers(max_workers):
    if max_workers is None:
        return None
    if isinstance(max_workers, bool) or not isinstance(max_workers, numbers.Integral):
        raise ValueError("max_workers must be a positive integer, got {!r}".format(max_workers))
    if max_workers <= 0:
        raise ValueError("max_workers must be a positive integer, got {}".format(max_workers))
    return int(max_workers)


class ProgressedProcessPoolExecutor(ProcessPoolExecutor):
    """ProcessPoolExecutor with a progress bar, failure summary and readable start-up errors.

    Submitted jobs are tracked by the pool itself, so callers may drop the futures.
    Leaving the `with` block waits for every job; if any failed, a summary goes to
    stderr and one JobsFailedError is raised. `quiet` None shows progress only when
    stderr is a terminal (and TARNWICK_QUIET is not set); True or False force it
    off or on.
    """

    def __init__(self, max_workers=None, initializer=None, initargs=(), quiet=None):
        max_workers = _checked_max_workers(max_workers)
        if quiet is None and os.environ.get("TARNWICK_QUIET", "").strip().lower() in ("1", "true", "yes"):
            # Callers that cannot pass `quiet` (the update drivers) are silenced this way.
            quiet = True
        super().__init__(max_workers=max_workers,
                         mp_context=multiprocessing.get_context(_start_method()),
                         initializer=_GuardedInitializer(initializer, initargs))
        self._jobs = []  # (future, name, args), in submission order
        self._lock = threading.Lock()
        self._failed = 0
        self._shown_at = float("-inf")
        self._progress = tqdm(total=0, unit="job", file=sys.stderr, dynamic_ncols=True,
                              disable=None if quiet is None else bool(quiet))

    def submit(self, fn, /, *args, **kwargs):
        future = super().submit(_run_job, pickle.dumps((fn, args, kwargs)))
        name = getattr(fn, "__name__", repr(fn))
        with self._lock:
            self._jobs.append((future, name, args, kwargs))
            self._progress.total += 1
            now = time.monotonic()
            if now - self._shown_at >= _REFRESH_SECONDS:  # thousands of submits, few redraws
                self._shown_at = now
                self._progress.refresh()
        future.add_done_callback(self._job_done)
        return future

    def _job_done(self, future):
        with self._lock:
            if _error_of(future) is not None:
                self._failed += 1
                self._progress.set_postfix(failed=self._failed, refresh=False)
            self._progress.update(1)

    def __exit__(self, exc_type, exc_val, exc_tb):
        if exc_type is not None:
            # An error is already on its way: drop jobs that have not started, wait for
            # the running ones and let the error through unchanged.
            for future, _, _, _ in self._jobs:
                future.cancel()
        try:
            self.shutdown(wait=True)
        finally:
            self._progress.close()
        if exc_type is not None:
            return False
        failures = [JobFailure(name, args, _error_of(future), kwargs)
                    for future, name, args, kwargs in self._jobs
                    if _error_of(future) is not None]
        if failures:
            message = _summary(failures, len(self._jobs))
            sys.stderr.write(message + "\n")
            sys.stderr.flush()
            raise JobsFailedError(message, failures)
        return False


def _error_of(future):
    return None if future.cancelled() else future.exception()


def _summary(failures, total):
    """One head line, then one line per failed job: its call and its error, no traceback."""
    startup = sorted({str(f.error) for f in failures if isinstance(f.error, WorkerStartupError)})
    head = "{} of {} jobs failed".format(len(failures), total)
    if startup:
        head = "{}; {}".format("; ".join(startup), head)
    lines = [head + ":"]
    for failure in failures:
        call = [repr(a) for a in failure.args]
        call += ["{}={!r}".format(k, v) for k, v in failure.kwargs.items()]
        lines.append("  {}({}): {}".format(failure.name, ", ".join(call), _describe(failure.error)))
    return "\n".join(lines)
