"""Runs the updates' jobs on a Dask distributed cluster instead of local processes.

The drivers look their pool class up when they run (the module global
`bundle.ProgressedProcessPoolExecutor`), so a pool whose jobs go to a cluster's
workers can stand in for the engine's. It keeps the engine pool's interface and
behaviour: one job per submit, the same progress bar and failure summary, the
same errors, and `max_workers` as the number of jobs in flight (across the
cluster here). From Python:

    with tarnwick_vida.cluster.on_cluster("tcp://10.0.0.5:8786", "/data/store"):
        bundle.update_minbar("/data/store", ["stock"], False, 64)

Before any job runs, every worker must read a probe file written into the store
by this process: the store has to be the same directory on every worker. The
worker start-up (the drivers' initializer) runs once on every worker as a
worker plugin, and again on any worker that joins later. A worker that dies
mid-job costs nothing: Dask runs the job again elsewhere, and the file's
journal has rolled back what the dead one half wrote.

Dask is imported only here, so a local update does not need it.
"""
import collections
import concurrent.futures
import contextlib
import functools
import numbers
import os
import pickle
import socket
import threading
import time
import uuid

import distributed
from distributed.utils import sync

from tarnwick_vida.job_tracking import JobProgress, raise_failures

SCHEDULER_VARIABLE = "TARNWICK_VIDA_SCHEDULER"
CALLS_PER_SECOND_VARIABLE = "TARNWICK_VIDA_CALLS_PER_SECOND"

# How long a run waits for a scheduler, and for its first worker.
CONNECT_SECONDS = 30

_WORKER_PLUGIN = "tarnwick_vida-worker-start"
_RATE_PLUGIN = "tarnwick_vida-call-rate"
_RATE_HANDLER = "tarnwick_vida_reserve_call"
_PROBE_PREFIX = ".tarnwick_vida-probe-"


class ClusterError(RuntimeError):
    """The cluster cannot run the update: no scheduler, no workers, or a store not shared."""


class JobNotStarted(RuntimeError):
    """The update was interrupted before this job started on its worker."""


def _engine():
    # The engine's pool module: failures are reported in its own types.
    from tarnwick.data import bundle as engine

    return engine


def _describe(error):
    return "{}: {}".format(type(error).__name__, " ".join(str(error).splitlines()))


# ----------------------------------------------------------------- on a worker

# This worker process's state: why its start-up failed (None when it did not),
# the runs that were interrupted, and the client as the start-up left it.
_worker_state = {"failure": None, "stopped": set(), "unlimited_client": None}
# HDF5 as Debian builds it is not thread-safe: a worker with several threads
# still runs one job at a time.
_job_lock = threading.Lock()


def _probe_failure(path, token):
    """Why this process cannot read the probe at `path`, or None when it can."""
    try:
        with open(path) as probe:
            seen = probe.read()
    except OSError as error:
        return "{}: {}".format(path, error.strerror or error)
    if seen != token:
        return "{} holds another run's probe".format(path)
    return None


def _read_probe(path, token):
    return socket.gethostname(), _probe_failure(path, token)


def _stop_run(run):
    _worker_state["stopped"].add(run)


def _run_job(fn, args, kwargs, run):
    if run in _worker_state["stopped"]:
        raise JobNotStarted("the update was interrupted before this job started")
    if _worker_state["failure"] is not None:
        raise _engine().WorkerStartupError(_worker_state["failure"])
    with _job_lock:
        return fn(*args, **kwargs)


class _RateLimitedClient:
    """The market data client with every call first reserving a slot at the
    scheduler, which spaces the calls of all workers 1/rate seconds apart."""

    def __init__(self, client, rate, worker):
        self._client = client
        self._rate = rate
        self._worker = worker

    def _wait_for_slot(self):
        delay = sync(self._worker.loop, getattr(self._worker.scheduler, _RATE_HANDLER), rate=self._rate)
        if delay > 0:
            time.sleep(delay)

    def __getattr__(self, name):
        value = getattr(self._client, name)
        if name == "init" or isinstance(value, type) or not callable(value):
            return value

        @functools.wraps(value)
        def call(*args, **kwargs):
            self._wait_for_slot()
            return value(*args, **kwargs)

        return call


class _WorkerStart(distributed.WorkerPlugin):
    """Starts a worker for the updates: checks that it sees the store, then runs
    the drivers' initializer. A failure is kept, not raised, and the worker's
    jobs fail with it, as in the engine's pool."""

    name = _WORKER_PLUGIN

    def __init__(self, initializer_payload, probe, token, calls_per_second):
        self.initializer_payload = initializer_payload
        self.probe = probe
        self.token = token
        self.calls_per_second = calls_per_second

    def setup(self, worker):
        _worker_state["failure"] = None
        not_seen = _probe_failure(self.probe, self.token)
        if not_seen is not None:
            _worker_state["failure"] = "worker start-up failed: worker {} cannot see the store: {}".format(
                worker.address, not_seen)
            return
        try:
            initializer, initargs = pickle.loads(self.initializer_payload)
            if initializer is not None:
                initializer(*initargs)
        except BaseException as error:  # noqa: B902 - every failure must reach the jobs
            _worker_state["failure"] = "worker start-up failed: {}".format(_describe(error))
            return
        if self.calls_per_second:
            from tarnwick_vida import bundle

            _worker_state["unlimited_client"] = bundle.velquo
            bundle.velquo = _RateLimitedClient(bundle.velquo, self.calls_per_second, worker)

    def teardown(self, worker):
        client = _worker_state["unlimited_client"]
        if client is not None:
            from tarnwick_vida import bundle

            bundle.velquo = client
            _worker_state["unlimited_client"] = None


class _CallRate(distributed.SchedulerPlugin):
    """On the scheduler: hands out the slots of client calls, one every
    1/rate seconds across all workers (a token bucket without a burst)."""

    name = _RATE_PLUGIN

    def __init__(self):
        self._next_free = 0.0

    async def start(self, scheduler):
        scheduler.handlers[_RATE_HANDLER] = self.reserve

    def reserve(self, rate):
        """Seconds the caller waits before its call."""
        now = time.monotonic()
        slot = max(now, self._next_free)
        self._next_free = slot + 1.0 / float(rate)
        return slot - now


# ------------------------------------------------------------ in the caller

def _checked_positive(name, value, kinds=numbers.Integral):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, kinds) or not value > 0:
        raise ValueError("{} must be a positive {}, got {!r}".format(
            name, "integer" if kinds is numbers.Integral else "number", value))
    return value


class ClusterSession:
    """One update run's hold on a cluster: the client, the store's probe, and
    the worker start-up registered once for all the run's pools."""

    def __init__(self, address, store, calls_per_second=None):
        self.address = address
        self.store = os.path.abspath(store)
        self.calls_per_second = _checked_positive("calls_per_second", calls_per_second, numbers.Real)
        self.client = None
        self.token = uuid.uuid4().hex
        self.probe = os.path.join(self.store, "{}{}-{}".format(_PROBE_PREFIX, socket.gethostname(), self.token))
        self._registered = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def _start(self):
        try:
            self.client = distributed.Client(self.address, timeout=CONNECT_SECONDS, set_as_default=False)
        except Exception as error:  # unreachable, refused, a malformed address
            raise ClusterError("cannot reach the scheduler at {}: {}".format(self.address, _describe(error)))
        try:
            self.client.wait_for_workers(1, timeout=CONNECT_SECONDS)
        except Exception as error:  # Dask's own TimeoutError
            raise ClusterError("the scheduler at {} has no workers (waited {} s)".format(
                self.address, CONNECT_SECONDS)) from error
        self._check_store_is_shared()
        if self.calls_per_second:
            try:
                self.client.register_scheduler_plugin(_CallRate(), name=_RATE_PLUGIN, idempotent=True)
            except Exception as error:
                raise ClusterError("the scheduler at {} cannot keep the call rate: {} (tarnwick_vida must be "
                                   "installed beside the scheduler)".format(self.address, _describe(error)))

    def _check_store_is_shared(self):
        os.makedirs(self.store, exist_ok=True)
        descriptor = os.open(self.probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        with os.fdopen(descriptor, "w") as probe:
            probe.write(self.token)
        seen = self.client.run(_read_probe, self.probe, self.token, on_error="return")
        for worker, answer in sorted(seen.items()):
            if isinstance(answer, BaseException):
                raise ClusterError("worker {} could not check the store: {}".format(worker, _describe(answer)))
            host, failure = answer
            if failure is not None:
                raise ClusterError("worker {} on {} cannot see the store: {}; the store must be the same "
                                   "directory on every worker".format(worker, host, failure))

    def close(self):
        if self.client is not None:
            with contextlib.suppress(Exception):  # a cluster gone already has nothing to undo
                if self._registered is not None:
                    self.client.unregister_worker_plugin(_WORKER_PLUGIN)
            self.client.close()
            self.client = None
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.probe)

    def start_workers(self, initializer, initargs):
        """Registers the worker start-up, unless this run already has the same one."""
        payload = pickle.dumps((initializer, tuple(initargs)))
        if payload == self._registered:
            return
        self.client.register_worker_plugin(_WorkerStart(payload, self.probe, self.token, self.calls_per_second),
                                           name=_WORKER_PLUGIN)
        self._registered = payload

    def threads(self):
        workers = self.client.scheduler_info()["workers"].values()
        return sum(worker["nthreads"] for worker in workers) or 1

    def pool_class(self):
        """A pool class for the drivers, bound to this session."""
        return type("ClusterPool", (ClusterPool,), {"session": self})

    @contextlib.contextmanager
    def pool_in_place(self, bundle):
        """The drivers of `bundle` run their jobs on this cluster while this lasts."""
        local = bundle.ProgressedProcessPoolExecutor
        bundle.ProgressedProcessPoolExecutor = self.pool_class()
        try:
            yield
        finally:
            bundle.ProgressedProcessPoolExecutor = local


@contextlib.contextmanager
def on_cluster(address, store, calls_per_second=None):
    """The updates of tarnwick_vida.bundle run on the cluster at `address` while
    this lasts. Give the updates the store as an absolute path: the workers do
    not share this process's working directory."""
    from tarnwick_vida import bundle

    with ClusterSession(address, store, calls_per_second) as session, session.pool_in_place(bundle):
        yield session


class ClusterPool:
    """The engine's ProgressedProcessPoolExecutor, with its jobs on a cluster.

    At most `max_workers` jobs are on the cluster at once (by default one per
    worker thread); the rest wait here, in submission order. Leaving the `with`
    block waits for every job; if any failed, the summary goes to stderr and one
    JobsFailedError is raised. An error or interrupt on its way drops the jobs
    not started, lets the running ones finish their files, and passes on.
    """

    session = None  # set by ClusterSession.pool_class

    def __init__(self, max_workers=None, initializer=None, initargs=(), quiet=None):
        max_workers = _checked_positive("max_workers", max_workers)
        if quiet is None and os.environ.get("TARNWICK_QUIET", "").strip().lower() in ("1", "true", "yes"):
            quiet = True
        if self.session is None or self.session.client is None:
            raise RuntimeError("a ClusterPool needs a started ClusterSession")
        self.session.start_workers(initializer, initargs)
        self._client = self.session.client
        self._limit = max_workers or self.session.threads()
        self._run = uuid.uuid4().hex
        self._jobs = []  # (future, name, args, kwargs), in submission order
        self._waiting = collections.deque()  # (future, fn, args, kwargs) not yet on the cluster
        self._in_flight = {}  # Dask key: our future
        self._lock = threading.RLock()
        self._stopped = False
        self._shut_down = False
        self._progress = JobProgress(quiet)

    def __enter__(self):
        return self

    def submit(self, fn, *args, **kwargs):
        if self._shut_down:
            raise RuntimeError("cannot schedule new futures after shutdown")
        for arg in args:
            if isinstance(arg, str) and not os.path.isabs(arg) and os.path.abspath(arg) == self.session.store:
                # A worker would take it relative to its own working directory.
                raise ValueError("give the store as an absolute path on a cluster: {}".format(self.session.store))
        future = concurrent.futures.Future()
        name = getattr(fn, "__name__", repr(fn))
        with self._lock:
            self._jobs.append((future, name, args, kwargs))
            self._waiting.append((future, fn, args, kwargs))
        self._progress.add(future)
        self._dispatch()
        return future

    def _dispatch(self):
        """Sends waiting jobs to the cluster while fewer than the limit are there."""
        while True:
            with self._lock:
                if self._stopped or not self._waiting or len(self._in_flight) >= self._limit:
                    return
                future, fn, args, kwargs = self._waiting.popleft()
                if not future.set_running_or_notify_cancel():
                    continue
                name = getattr(fn, "__name__", "job")
                key = "{}-{}-{}".format(name, args[0] if args else "", uuid.uuid4().hex)
                remote = self._client.submit(_run_job, fn, args, kwargs, self._run, key=key, pure=False)
                self._in_flight[remote.key] = future
            remote.add_done_callback(self._landed)

    def _landed(self, remote):
        # Runs on Dask's callback thread.
        with self._lock:
            future = self._in_flight.pop(remote.key, None)
        if future is not None and not future.done():
            status = remote.status
            if status == "finished":
                # A job's return value is its outcome too (a batch's, one per instrument).
                try:
                    future.set_result(remote.result())
                except Exception as error:  # the result could not be fetched back
                    future.set_exception(error)
            elif status == "error":
                future.set_exception(remote.exception())
            else:  # cancelled by the scheduler, or lost with it
                future.set_exception(ClusterError("the job was {} on the cluster".format(status)))
        remote.release()
        self._dispatch()

    def _stop(self):
        """No more jobs start: those waiting here are cancelled, those sent and
        not yet started give up on their worker."""
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
            waiting = list(self._waiting)
            self._waiting.clear()
        for future, _, _, _ in waiting:
            # As an executor does: only a cancelled future that is notified counts as done for wait().
            if future.cancel():
                future.set_running_or_notify_cancel()
        with contextlib.suppress(Exception):  # a worker out of reach cannot start anything either
            self._client.run(_stop_run, self._run, on_error="ignore")

    def shutdown(self, wait=True, *, cancel_futures=False):
        self._shut_down = True
        if cancel_futures:
            self._stop()
        if wait:
            concurrent.futures.wait([future for future, _, _, _ in self._jobs])

    def __exit__(self, exc_type, exc_val, exc_tb):
        try:
            try:
                self.shutdown(wait=True, cancel_futures=exc_type is not None)
            except KeyboardInterrupt:
                self.shutdown(wait=True, cancel_futures=True)
                raise
        finally:
            self._progress.close()
        if exc_type is not None:
            return False
        raise_failures(_engine(), self._jobs)
        return False
