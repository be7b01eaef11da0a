"""What the command line's pools (batches, a cluster) show and report of their
jobs as the engine's pool does: a progress bar, one step per job, and on
leaving, the summary of the failed jobs and one JobsFailedError."""
import sys
import threading
import time

from tqdm import tqdm

from tarnwick_vida.messages import pool_failure_summary

_REFRESH_SECONDS = 0.2


def error_of(future):
    """What a finished job raised; None when it succeeded or was cancelled."""
    return None if future.cancelled() else future.exception()


class JobProgress:
    """A progress bar over jobs, counting the failed ones; its steps come from
    whichever thread finishes a future."""

    def __init__(self, quiet):
        self._lock = threading.Lock()
        self._failed = 0
        self._shown_at = float("-inf")
        self._bar = tqdm(total=0, unit="job", file=sys.stderr, dynamic_ncols=True,
                         disable=None if quiet is None else bool(quiet))

    def add(self, future):
        with self._lock:
            self._bar.total += 1
            now = time.monotonic()
            if now - self._shown_at >= _REFRESH_SECONDS:  # thousands of submits, few redraws
                self._shown_at = now
                self._bar.refresh()
        future.add_done_callback(self._done)

    def _done(self, future):
        with self._lock:
            if error_of(future) is not None:
                self._failed += 1
                self._bar.set_postfix(failed=self._failed, refresh=False)
            self._bar.update(1)

    def close(self):
        self._bar.close()


def raise_failures(engine, jobs):
    """`jobs` as (future, name, args, kwargs), all finished: when some failed,
    writes their summary to stderr and raises the engine's JobsFailedError."""
    failures = [engine.JobFailure(name, args, error_of(future), kwargs)
                for future, name, args, kwargs in jobs if error_of(future) is not None]
    if failures:
        message = pool_failure_summary(failures, len(jobs))
        sys.stderr.write(message + "\n")
        sys.stderr.flush()
        raise engine.JobsFailedError(message, failures)
