#include "tarnwick_vida/bundle/interruption.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace tarnwick_vida::bundle {

namespace {

// Long enough for a job to reach its next call into Python (a fetch, a block
// of conversion) or to finish a write; short enough for a user at a terminal.
constexpr double kStopGraceSeconds = 3.0;
constexpr double kStopRequestInterval = 0.2;
// For the pool to see its killed workers gone: moments, unless the machine is
// very busy; it only bounds a wait that should never get near it.
constexpr double kDismissSeconds = 30.0;

// What the driver sends its workers to ask them to stop. Its default action is
// to do nothing, so a worker still starting up (its handler not yet in place)
// is not harmed by it, as it would be by SIGINT; a worker also takes the
// terminal's SIGINT as the same request.
constexpr const char* kStopRequest = "SIGURG";

// Worker state; read and written with the GIL held.
bool g_stop_requested = false;
bool g_job_running = false;
bool g_job_interrupted = false;
bool g_terminate_requested = false;

[[noreturn]] void raise_keyboard_interrupt() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

void on_stop_request(const py::args& /*signal_number_and_frame*/) {
  g_stop_requested = true;
  // Once per job: a second Ctrl-C must not strike the job's own unwinding, or
  // the worker's loop after the job has returned.
  if (g_job_running && !g_job_interrupted) {
    g_job_interrupted = true;
    raise_keyboard_interrupt();
  }
}

// Who sent the last SIGTERM (0: not known), noted by the C handler that runs
// before Python's own handler for it.
std::atomic<pid_t> g_terminate_sender{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read and written in a signal handler");

#if PY_VERSION_HEX >= 0x030A0000
extern "C" void note_terminate_sender(int /*signal_number*/, siginfo_t* info, void* /*context*/) {
  g_terminate_sender.store(info != nullptr ? info->si_pid : 0);
  PyErr_SetInterruptEx(SIGTERM);  // async-signal-safe: Python's handler then runs as usual
}
#endif

/// Whether the SIGTERM being handled came from this worker's pool (its
/// process, or this worker itself), or from a sender not known.
bool terminated_by_pool() {
  const pid_t sender = g_terminate_sender.exchange(0);
  if (sender == 0 || sender == ::getpid()) return true;
  py::object parent = py::module_::import("multiprocessing").attr("parent_process")();
  return parent.is_none() || parent.attr("pid").cast<pid_t>() == sender;
}

void on_terminate(const py::args& arguments) {
  if (!terminated_by_pool()) {
    // A SIGTERM to every process of the run: the pool's process stops the
    // update and then dismisses this worker. Ending here would break the pool,
    // which then fails the jobs other workers are still reporting on, written
    // or not, and the update could not tell what it updated.
    on_stop_request(arguments);
    return;
  }
  // A busy worker finishes what it writes, stops at its job's next call into
  // Python and ends once the job has returned; an idle one ends at once, as a
  // pool that terminates its workers expects.
  if (g_job_running) {
    g_terminate_requested = true;
    on_stop_request(arguments);
    return;
  }
  py::module_ signal = py::module_::import("signal");
  signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("SIG_DFL"));
  py::module_ os = py::module_::import("os");
  os.attr("kill")(os.attr("getpid")(), signal.attr("SIGTERM"));
}

bool in_main_thread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

/// Sends `signal_number` to each pid; a process already gone (or a pid no longer
/// ours) needs nothing.
void signal_each(const py::list& pids, py::handle signal_number) {
  py::object kill = py::module_::import("os").attr("kill");
  for (py::handle pid : pids) {
    try {
      kill(pid, signal_number);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ProcessLookupError) && !error.matches(PyExc_PermissionError)) throw;
    }
  }
}

/// Live children of this process that were not among `children_before`.
py::list children_since(py::handle children_before) {
  py::list started;
  py::object children = py::module_::import("multiprocessing").attr("active_children")();
  for (py::handle child : children) {
    const int known = PySequence_Contains(children_before.ptr(), child.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 0) started.append(child);
  }
  return started;
}

/// The pool's workers: those in its own table, if it keeps one the way
/// ProcessPoolExecutor does, and every child started since the pool was made
/// (which also finds a worker started just as the interrupt came).
py::list worker_pids(py::handle pool, py::handle children_before) {
  py::set pids;
  py::object table = py::getattr(pool, "_processes", py::none());
  if (py::isinstance<py::dict>(table)) {
    for (auto item : py::reinterpret_borrow<py::dict>(table)) pids.add(item.second.attr("pid"));
  }
  for (py::handle child : children_since(children_before)) pids.add(child.attr("pid"));
  return py::list(pids);
}

bool takes_cancel_futures(py::handle shutdown) {
  try {
    py::object parameters = py::module_::import("inspect").attr("signature")(shutdown).attr("parameters");
    return parameters.contains("cancel_futures");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    return false;  // no signature to read: take it for the older one
  }
}

/// The pool's own shutdown, dropping the jobs not started. The pool drops them
/// itself where it can (Python 3.9): a future cancelled behind its back makes
/// it fail if a worker then dies.
void shut_down(py::handle pool, const py::list& futures) {
  if (!py::hasattr(pool, "shutdown")) return;
  py::object shutdown = pool.attr("shutdown");
  if (takes_cancel_futures(shutdown)) {
    shutdown(py::arg("wait") = true, py::arg("cancel_futures") = true);
    return;
  }
  for (py::handle future : futures) {
    if (py::hasattr(future, "cancel")) future.attr("cancel")();
  }
  shutdown(py::arg("wait") = true);
}

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

}  // namespace

void handle_stop_requests_in_worker() {
  if (py::module_::import("multiprocessing").attr("parent_process")().is_none()) return;
  if (!in_main_thread()) return;
  py::module_ signal = py::module_::import("signal");
  py::cpp_function handler(&on_stop_request);
  signal.attr("signal")(signal.attr("SIGINT"), handler);
  signal.attr("signal")(signal.attr(kStopRequest), handler);
  signal.attr("signal")(signal.attr("SIGTERM"), py::cpp_function(&on_terminate));
#if PY_VERSION_HEX >= 0x030A0000
  // Python's handler does not say who sent a signal; this one notes it first.
  struct sigaction noting {};
  noting.sa_sigaction = &note_terminate_sender;
  noting.sa_flags = SA_SIGINFO | SA_ONSTACK;  // no SA_RESTART: a blocking call returns, as under Python's
  sigemptyset(&noting.sa_mask);
  if (::sigaction(SIGTERM, &noting, nullptr) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
#endif
  // A worker may have started with SIGINT and SIGTERM held (the command line
  // starts the fork server so): from now on they are requests to stop.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

RunningJob::RunningJob() {
  if (g_stop_requested) raise_keyboard_interrupt();
  g_job_running = true;
  g_job_interrupted = false;
}

RunningJob::~RunningJob() {
  g_job_running = false;
  // Its handler, outside the job now, ends the worker.
  if (g_terminate_requested) ::kill(::getpid(), SIGTERM);
}

InterruptShield::InterruptShield() {
  if (!in_main_thread()) return;
  py::module_ signal = py::module_::import("signal");
  py::cpp_function note([noted = noted_](const py::args& arguments) mutable {
    py::handle number = arguments[0];
    if (!noted.contains(number)) noted.append(number);
  });
  try {
    for (const char* name : {"SIGINT", "SIGTERM"}) {
      py::object number = signal.attr(name);
      py::object previous = signal.attr("getsignal")(number);
      if (!PyCallable_Check(previous.ptr())) continue;  // SIG_DFL, SIG_IGN or not set from Python
      signal.attr("signal")(number, note);
      saved_.emplace_back(number, previous);
    }
  } catch (...) {
    restore();
    throw;
  }
}

InterruptShield::~InterruptShield() { restore(); }

void InterruptShield::release() {
  std::vector<std::pair<py::object, py::object>> saved = saved_;
  restore();
  py::list noted = noted_;
  noted_ = py::list();  // each is handed over once
  for (py::handle number : noted) {
    for (auto& [saved_number, handler] : saved) {
      if (saved_number.equal(number)) handler(number, py::none());
    }
  }
}

void InterruptShield::restore() noexcept {
  if (saved_.empty()) return;
  py::error_scope in_flight;  // an error being raised stays as it is
  try {
    py::module_ signal = py::module_::import("signal");
    for (auto& [number, previous] : saved_) signal.attr("signal")(number, previous);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("restoring the signal handlers after stopping an update");
  }
  saved_.clear();
}

void wait_for_jobs(const py::list& futures) {
  py::module_ concurrent = py::module_::import("concurrent.futures");
  py::object future_type = concurrent.attr("Future");
  py::list waited;
  for (py::handle future : futures) {
    if (py::isinstance(future, future_type)) waited.append(future);
  }
  if (py::len(waited) != 0) concurrent.attr("wait")(waited);
}

void stop_pool(py::handle pool, const py::list& futures, py::handle children_before) {
  py::module_ signal = py::module_::import("signal");
  py::list pids = worker_pids(pool, children_before);  // before the shutdown forgets them

  // The shutdown runs in a thread of its own, so that waiting for it has an end.
  py::list errors;
  py::object pool_object = py::reinterpret_borrow<py::object>(pool);
  py::cpp_function shutting_down([pool_object, futures, errors]() mutable {
    try {
      shut_down(pool_object, futures);
    } catch (py::error_already_set& error) {
      errors.append(error.value());
    }
  });
  py::object thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = shutting_down, py::arg("daemon") = true,
                                          py::arg("name") = "tarnwick_vida-stop");
  thread.attr("start")();
  const double deadline = monotonic() + kStopGraceSeconds;
  do {
    // Sent again each round: a worker still starting up could not take it yet.
    signal_each(pids, signal.attr(kStopRequest));
    thread.attr("join")(kStopRequestInterval);
  } while (py::bool_(thread.attr("is_alive")()) && monotonic() < deadline);
  if (py::bool_(thread.attr("is_alive")())) {
    // A job that reached no stopping point in the grace period is abandoned.
    // The pool then fails the jobs of the killed workers: the pool's own exit
    // must wait for that, or it would cancel futures the pool is failing.
    signal_each(pids, signal.attr("SIGKILL"));
    thread.attr("join")(kDismissSeconds);
  }
  if (py::len(errors) != 0) {
    py::handle error = errors[0];
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }

  // A worker its pool lost track of (its fork server ended) ends too; one
  // that is still busy does so once its job stops.
  signal_each(pids, signal.attr("SIGTERM"));

  // A worker the pool did not know of (started as the interrupt came) would
  // wait for work forever.
  py::list leftovers = children_since(children_before);
  if (py::len(leftovers) == 0) return;
  py::list leftover_pids;
  for (py::handle child : leftovers) leftover_pids.append(child.attr("pid"));
  signal_each(leftover_pids, signal.attr("SIGKILL"));
  for (py::handle child : leftovers) child.attr("join")(kStopGraceSeconds);
}

void note_progress(py::handle interruption, py::handle ids, const py::list& futures) {
  py::object future_type = py::module_::import("concurrent.futures").attr("Future");
  py::list updated;
  py::list not_updated;
  std::size_t position = 0;
  for (py::handle id : ids) {
    bool done = false;
    if (position < futures.size()) {
      py::handle future = futures[position];
      done = py::isinstance(future, future_type) && py::bool_(future.attr("done")()) &&
             !py::bool_(future.attr("cancelled")()) && future.attr("exception")().is_none();
    }
    (done ? updated : not_updated).append(id);
    ++position;
  }
  py::setattr(interruption, "instruments_updated", updated);
  py::setattr(interruption, "instruments_not_updated", not_updated);
}

}  // namespace tarnwick_vida::bundle
