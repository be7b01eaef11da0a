#include "tarnwick_vida/bundle/drivers.hpp"

#include "tarnwick_vida/bundle/python_glue.hpp"

namespace tarnwick_vida::bundle {

namespace {

/// The steps both drivers share once the ids are known: announce, then run one
/// job per id in a pool whose workers start the client first.
void announce_and_run(py::handle module, const char* announcement, const char* job_name,
                      py::handle order_book_ids, py::handle path, py::handle concurrency) {
  py::object rendering = global(module, "repr")(order_book_ids);
  py::object line = py::str(announcement).attr("format")(py::len(order_book_ids), rendering);
  global(module, "click").attr("echo")(line);

  py::object pool = global(module, "ProgressedProcessPoolExecutor")(
      py::arg("max_workers") = concurrency,
      py::arg("initializer") = global(module, "init_velquo_with_warnings_catch"));
  with_context(pool, [&](py::object executor) {
    // The job goes by reference: a worker finds it by name in this module.
    py::object job = global(module, job_name);
    py::object submit = executor.attr("submit");
    for (py::handle order_book_id : order_book_ids) submit(job, order_book_id, path);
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
  py::object warnings = py::module_::import("warnings");
  py::object scope = warnings.attr("catch_warnings")(py::arg("record") = true);
  with_context(scope, [&](py::object) { global(module, "velquo").attr("init")(); });
}

}  // namespace tarnwick_vida::bundle
