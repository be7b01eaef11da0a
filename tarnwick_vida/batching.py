"""Batches of minute-bar jobs: the command line's `update-minbar --batch N`.

In an evening update each file gains one day, and over a network most of a
job's time is the client's wait. The drivers submit one `_append_h5` job per
instrument to the pool class they find in the module (`bundle.
ProgressedProcessPoolExecutor`); while `batches_in_place(bundle, n)` lasts,
that class collects the jobs of instruments whose files exist and hands them,
n at a time, to the pool class that was in place (the engine's, or a
cluster's) as one `_append_h5_batch` job. In the worker, files that resume from
the same date are fetched in one client call and written one by one through
the single job's own steps.

Every instrument keeps its own future, its own step of the progress bar and
its own line in the failure summary, as without batches, so failures, retries
and an interrupted run's count of what was updated are per instrument. A file
that does not exist yet goes as its own job: a new file holds years of bars,
built whole in memory, and one call for several would hold several at once.
"""
import concurrent.futures
import contextlib
import inspect
import io
import os
import threading

from tarnwick_vida.job_tracking import JobProgress, raise_failures

# The category folders of a minute-bar store, where an existing file lies.
_CATEGORIES = ("equities", "future", "option")


def _takes_quiet(pool_class):
    try:
        return "quiet" in inspect.signature(pool_class).parameters
    except (TypeError, ValueError):
        return False


class BatchingPool:
    """The pool the drivers see while batches are in place: the interface of the
    engine's ProgressedProcessPoolExecutor, its jobs run on a pool of the class
    it wraps (`inner_class`, set with `bundle` and `batch_size` by pool_class)."""

    inner_class = None
    bundle = None
    batch_size = 1

    def __init__(self, max_workers=None, initializer=None, initargs=(), quiet=None):
        if quiet is None and os.environ.get("TARNWICK_QUIET", "").strip().lower() in ("1", "true", "yes"):
            quiet = True
        # The inner pool counts batches; the bar here counts instruments.
        extra = {"quiet": True} if _takes_quiet(self.inner_class) else {}
        self._workers = max_workers or os.cpu_count() or 1
        self._inner = self.inner_class(max_workers=max_workers, initializer=initializer, initargs=initargs,
                                       **extra)
        self._jobs = []  # (future, name, args, kwargs) per instrument, in submission order
        self._held = {}  # (path, keywords) -> [(future, order_book_id)] not yet submitted
        self._lock = threading.RLock()
        self._shut_down = False
        self._progress = JobProgress(quiet)

    @property
    def _processes(self):
        # The workers, for a stop that must reach them all.
        return getattr(self._inner, "_processes", None)

    def __enter__(self):
        self._inner.__enter__()
        return self

    def submit(self, fn, *args, **kwargs):
        if self._shut_down:
            raise RuntimeError("cannot schedule new futures after shutdown")
        future = concurrent.futures.Future()
        batched = self._batchable(fn, args, kwargs)
        if not batched:
            inner = self._inner.submit(fn, *args, **kwargs)
        with self._lock:
            self._jobs.append((future, getattr(fn, "__name__", repr(fn)), args, kwargs))
        self._progress.add(future)
        if batched:
            key = (args[1], tuple(sorted(kwargs.items())))
            with self._lock:
                held = self._held.setdefault(key, [])
                held.append((future, args[0]))
                full = len(held) >= self.batch_size
            if full:
                self._submit_batch(key)
        else:
            _follow(inner, [future])
        return future

    def all_submitted(self):
        """The drivers call this after their last submit: what is held goes now,
        spread over the workers (a small update, or the end of a large one,
        would otherwise wait for one worker)."""
        for key in list(self._held):
            with self._lock:
                members = self._held.pop(key, [])
            parts = min(self._workers, len(members))
            for part in range(parts):
                share = members[part * len(members) // parts:(part + 1) * len(members) // parts]
                with self._lock:
                    self._held[key] = share
                self._submit_batch(key)

    def _batchable(self, fn, args, kwargs):
        if self.batch_size < 2 or fn != self.bundle._append_h5 or len(args) != 2:
            return False
        if set(kwargs) - {"min_start_date", "max_end_date"}:
            return False
        order_book_id, path = args
        if not isinstance(order_book_id, str) or not isinstance(path, (str, os.PathLike)):
            return False
        name = order_book_id + ".h5"
        return any(os.path.isfile(os.path.join(path, category, name)) for category in _CATEGORIES)

    def _submit_batch(self, key):
        with self._lock:
            members = self._held.pop(key, [])
        if not members:
            return
        path, keywords = key
        try:
            inner = self._inner.submit(self.bundle._append_h5_batch, [i for _, i in members], path,
                                       batch_size=self.batch_size, **dict(keywords))
        except Exception as error:
            for future, _ in members:
                if future.set_running_or_notify_cancel():
                    future.set_exception(error)
            raise
        _follow(inner, [future for future, _ in members], per_member=True)

    def _cancel_held(self):
        with self._lock:
            held = [future for members in self._held.values() for future, _ in members]
            self._held.clear()
        for future in held:
            # As an executor does: only a cancelled future that is notified counts as done for wait().
            if future.cancel():
                future.set_running_or_notify_cancel()

    def shutdown(self, wait=True, *, cancel_futures=False):
        self._shut_down = True
        if cancel_futures:
            self._cancel_held()
        else:
            self.all_submitted()
        self._inner.shutdown(wait=wait, cancel_futures=cancel_futures)
        if wait:
            concurrent.futures.wait([future for future, _, _, _ in self._jobs])

    def __exit__(self, exc_type, exc_val, exc_tb):
        try:
            if exc_type is None:
                self.all_submitted()
            else:
                self._cancel_held()
            try:
                # The inner pool's summary names batches: each of their
                # instruments has its failure here already.
                with contextlib.redirect_stderr(io.StringIO()):
                    self._inner.__exit__(exc_type, exc_val, exc_tb)
            except Exception as error:
                if exc_type is not None or getattr(error, "failures", None) is None:
                    raise
            concurrent.futures.wait([future for future, _, _, _ in self._jobs])
        finally:
            self._progress.close()
        if exc_type is not None:
            return False
        from tarnwick.data import bundle as engine

        raise_failures(engine, self._jobs)
        return False


def _follow(inner, futures, per_member=False):
    """Resolves `futures` as the inner pool's job `inner` ends: a batch's
    futures each by its own outcome (`per_member`), else by the job's."""

    def landed(done):
        if done.cancelled():
            for future in futures:
                if future.cancel():
                    future.set_running_or_notify_cancel()
            return
        error = done.exception()
        outcomes = [error] * len(futures) if error is not None or not per_member else done.result()
        # A pool that drops what its jobs return must not leave these futures
        # unresolved: the run would wait on them for ever.
        if not isinstance(outcomes, (list, tuple)) or len(outcomes) != len(futures):
            outcomes = [RuntimeError("a batch job gave {!r} as the outcomes of {} instruments".format(
                outcomes if not isinstance(outcomes, (list, tuple)) else "{} outcomes".format(len(outcomes)),
                len(futures)))] * len(futures)
        for future, outcome in zip(futures, outcomes):
            if not future.set_running_or_notify_cancel():
                continue  # cancelled meanwhile
            if outcome is None:
                future.set_result(None)
            else:
                future.set_exception(outcome)

    inner.add_done_callback(landed)


def pool_class(bundle, batch_size, inner_class=None):
    """A pool class for the drivers of `bundle` that runs batches of up to
    `batch_size` instruments on pools of `inner_class` (the one in place)."""
    inner_class = inner_class or bundle.ProgressedProcessPoolExecutor
    return type("BatchingPool", (BatchingPool,),
                {"inner_class": inner_class, "bundle": bundle, "batch_size": batch_size})


@contextlib.contextmanager
def batches_in_place(bundle, batch_size):
    """The minute-bar updates of `bundle` fetch existing files in batches of
    `batch_size` while this lasts; 1 changes nothing."""
    if batch_size <= 1:
        yield
        return
    in_place = bundle.ProgressedProcessPoolExecutor
    bundle.ProgressedProcessPoolExecutor = pool_class(bundle, batch_size, in_place)
    try:
        yield
    finally:
        bundle.ProgressedProcessPoolExecutor = in_place
