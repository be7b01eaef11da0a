// How an update stops when its process is interrupted (Ctrl-C, SIGTERM).
//
// The driver's process shuts its pool down, dropping the jobs that have not
// started, asks the workers to stop and waits a little for the running jobs,
// so that no worker outlives the update. A worker answers the request at its
// job's next call into Python, never inside a write (writes run with the GIL
// released), and answers a Ctrl-C that reached the whole terminal the same way;
// one that reaches no such point within a few seconds is killed.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// In a pool worker, makes SIGINT (and SIGURG, which the driver sends) a
/// request to stop rather than an error that may strike anywhere: a running
/// job raises KeyboardInterrupt once, an idle worker waits for its pool to
/// dismiss it, and any job that starts later is abandoned at once. SIGTERM from
/// the pool's own process stops a running job the same way and then ends the
/// worker; an idle worker it ends at once. SIGTERM from anyone else (a service
/// manager stopping every process) is a request to stop: the worker stays until
/// its pool dismisses it, as its end would break the pool and lose what the
/// other workers' jobs still have to report. Does nothing outside a
/// multiprocessing child.
void handle_stop_requests_in_worker();

/// Marks a job as running in this process for as long as it lives; raises
/// KeyboardInterrupt at once when this worker was already asked to stop.
class RunningJob {
 public:
  RunningJob();
  ~RunningJob();
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;
};

/// While alive, SIGINT and SIGTERM are only noted: a stop under way is not cut
/// short by a second Ctrl-C, nor is a thread being joined (Python 3.11 takes a
/// join cut short by an exception for the thread's end). Only signals that a
/// Python handler answers are touched, and only in the main thread (no other
/// receives them).
class InterruptShield {
 public:
  InterruptShield();
  /// Puts the handlers back; what was noted is dropped.
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;

  /// Puts the handlers back, then hands each signal noted meanwhile to its
  /// handler, which may raise (KeyboardInterrupt).
  void release();

 private:
  void restore() noexcept;
  std::vector<std::pair<py::object, py::object>> saved_;  // signal number, previous handler
  py::list noted_;                                        // signal numbers, once each
};

/// Waits for every job of `futures` that is a concurrent.futures.Future. An
/// interrupt here leaves the pool as it was, unlike one while the pool's exit
/// joins its threads.
void wait_for_jobs(const py::list& futures);

/// Stops `pool` after an interrupt: shuts it down dropping the jobs not
/// started, asks its workers to stop, waits up to a grace period for the
/// running jobs and kills the workers still busy after it. Returns once the
/// pool is down; a worker it lost track of is told to end.
/// `children_before` is multiprocessing.active_children() from before the pool
/// was made: what started since is the pool's, for a pool that keeps no table
/// of its workers.
void stop_pool(py::handle pool, const py::list& futures, py::handle children_before);

/// Records on the KeyboardInterrupt which instruments were updated before it and
/// which were not (attributes instruments_updated and instruments_not_updated,
/// lists of ids in submission order); `futures` are those of the first ids.
void note_progress(py::handle interruption, py::handle ids, const py::list& futures);

}  // namespace tarnwick_vida::bundle
