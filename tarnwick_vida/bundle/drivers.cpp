#include "tarnwick_vida/bundle/drivers.hpp"

#include <functional>
#include <optional>

#include "tarnwick_vida/bundle/interruption.hpp"
#include "tarnwick_vida/bundle/python_glue.hpp"

namespace tarnwick_vida::bundle {

namespace {

/// Runs `submit_jobs` inside the pool `make_pool` gives as a `with` block
/// would, except that an interrupt stops the pool in order before the pool's
/// own exit sees it, and goes on carrying which instruments were done.
void run_in_pool(const std::function<py::object()>& make_pool, py::handle ids, const py::list& futures,
                 const std::function<void(py::object entered)>& submit_jobs) {
  py::object children_before = py::module_::import("multiprocessing").attr("active_children")();
  // Making the pool and submitting start its helpers and workers: an
  // interrupt in the middle could leave a pool half made, a worker the pool
  // does not know of, or a job whose future never came back. It waits.
  InterruptShield starting;
  py::object pool;
  py::object exit;
  py::object entered;
  try {
    pool = make_pool();
    // Special methods are looked up on the type, and __exit__ before __enter__.
    py::object pool_type = py::reinterpret_borrow<py::object>(py::type::handle_of(pool));
    exit = pool_type.attr("__exit__");
    entered = pool_type.attr("__enter__")(pool);
  } catch (py::error_already_set&) {
    starting.release();  // an interrupt noted meanwhile outranks the error
    throw;
  }
  try {
    try {
      submit_jobs(entered);
    } catch (py::error_already_set&) {
      starting.release();
      throw;
    }
    starting.release();
    // Waiting here rather than in the pool's exit keeps an interrupt away
    // from the join of the pool's thread.
    wait_for_jobs(futures);
  } catch (py::error_already_set& error) {
    std::optional<InterruptShield> shield;
    if (error.matches(PyExc_KeyboardInterrupt)) {
      shield.emplace();
      stop_pool(pool, futures, children_before);
      note_progress(error.value(), ids, futures);
    }
    if (exit_with_error(pool, exit, error)) return;
    throw;
  }
  // The jobs are done and the pool dismisses its workers: an interrupt now
  // waits until it has.
  InterruptShield shield;
  try {
    try {
      exit(pool, py::none(), py::none(), py::none());
    } catch (py::error_already_set&) {
      shield.release();  // an interrupt noted meanwhile outranks the pool's report
      throw;
    }
    shield.release();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_KeyboardInterrupt)) note_progress(error.value(), ids, futures);
    throw;
  }
}

/// The steps both drivers share once the ids are known: announce, then run one
/// job per id in a pool whose workers start the client first.
void announce_and_run(py::handle module, const char* announcement, const char* job_name,
                      py::handle order_book_ids, py::handle path, py::handle concurrency) {
  py::object rendering = global(module, "repr")(order_book_ids);
  py::object line = py::str(announcement).attr("format")(py::len(order_book_ids), rendering);
  global(module, "click").attr("echo")(line);

  py::list ids = py::list(py::reinterpret_borrow<py::object>(order_book_ids));  // the order of submission
  py::list futures;
  auto make_pool = [&] {
    return global(module, "ProgressedProcessPoolExecutor")(
        py::arg("max_workers") = concurrency,
        py::arg("initializer") = global(module, "init_velquo_with_warnings_catch"));
  };
  run_in_pool(make_pool, ids, futures, [&](py::object executor) {
    // The job goes by reference: a worker finds it by name in this module.
    py::object job = global(module, job_name);
    py::object submit = executor.attr("submit");
    for (py::handle order_book_id : ids) futures.append(submit(job, order_book_id, path));
    // A pool that holds jobs back to run several as one (the command line's
    // batches) hears that no more will come; the engine's pool has no such call.
    py::object all_submitted = py::getattr(executor, "all_submitted", py::none());
    if (!all_submitted.is_none()) all_submitted();
  });
}

py::object resolve(py::handle module, py::handle tags, py::handle with_derivatives) {
  return global(module, "_merge_tags")(tags, with_derivatives);
}

}  // namespace

void update_minbar(py::handle module, py::handle path, py::handle tags, py::handle with_derivatives,
                   py::handle concurrency) {
  py::object ids = resolve(module, tags, with_derivatives);
  announce_and_run(module, "开始更新 {} 只标的的分钟线数据：{}", "_append_h5", ids, path, concurrency);
}

void update_tick(py::handle module, py::handle path, py::handle tags, py::handle with_derivatives,
                 py::handle concurrency) {
  py::object ids = resolve(module, tags, with_derivatives);
  global(module, "os").attr("makedirs")(path, py::arg("exist_ok") = true);
  announce_and_run(module, "开始更新 {} 只标的的tick数据：{}", "_append_h5_tick", ids, path, concurrency);
}

void init_velquo_with_warnings_catch(py::handle module) {
  // First, so that a Ctrl-C while the client starts is a request to stop too.
  handle_stop_requests_in_worker();
  py::object warnings = py::module_::import("warnings");
  py::object scope = warnings.attr("catch_warnings")(py::arg("record") = true);
  with_context(scope, [&](py::object) { global(module, "velquo").attr("init")(); });
}

}  // namespace tarnwick_vida::bundle
