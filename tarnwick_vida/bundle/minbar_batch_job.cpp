// _append_h5_batch: the minute-bar job of several instruments at once.
//
// Over a network the client's wait dominates an evening update, where each
// file gains one day: instruments whose files resume from the same date are
// fetched in one call, and the table is split and written file by file through
// the steps of the single job. What cannot share a call goes alone: a file
// built anew (years of bars, held whole in memory), an instrument missing from
// the shared table, and every instrument of a call that failed, so one bad id
// costs only its own outcome.
#include <Python.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick_vida/bundle/error_translation.hpp"
#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/bundle/minbar_steps.hpp"
#include "tarnwick_vida/bundle/python_glue.hpp"

namespace tarnwick_vida::bundle {

namespace {

struct Member {
  JobArguments job;
  std::optional<MinuteBarTarget> target;
  py::object outcome = py::none();
  bool settled = false;
};

/// Runs one instrument's step: None, or the Exception its own job would have
/// raised, core errors translated as at the module's edge. Anything that is
/// not an Exception (a stop request's KeyboardInterrupt) ends the batch.
py::object outcome_of(const std::function<void()>& step) {
  PyObject* result = call_translating_errors([&]() -> PyObject* {
    step();
    Py_RETURN_NONE;
  });
  if (result != nullptr) return py::reinterpret_steal<py::object>(result);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value == nullptr || !PyErr_GivenExceptionMatches(value, PyExc_Exception)) {
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  if (trace != nullptr) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

void settle(Member& member, py::object outcome) {
  member.outcome = std::move(outcome);
  member.settled = true;
}

/// The single job's fetch and write, for an instrument whose file was located.
void fetch_alone_and_write(py::handle module, Member& member) {
  settle(member, outcome_of([&] { update_located_minute_bars(module, member.job, *member.target); }));
}

/// The rows of each instrument of a table of several, by id, each as a table
/// of its own. An instrument's rows are one run of rows, as the service sends
/// them; a table whose rows of one id are scattered is taken apart by grouping.
py::dict split_by_instrument(const py::object& table) {
  py::object index = table.attr("index");
  if (index.attr("nlevels").cast<int>() < 2) {
    throw py::value_error("the client's table of several instruments has no order_book_id level");
  }
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes =
      py::module_::import("numpy").attr("asarray")(index.attr("codes")[py::int_(0)],
                                                   py::arg("dtype") = "int64");
  py::object ids = index.attr("levels")[py::int_(0)];
  py::object rows = table.attr("iloc");
  py::dict parts;
  const auto* code = codes.data();
  const py::ssize_t count = codes.size();
  std::vector<bool> seen(static_cast<std::size_t>(py::len(ids)), false);
  for (py::ssize_t first = 0; first < count;) {
    py::ssize_t end = first + 1;
    while (end < count && code[end] == code[first]) ++end;
    if (code[first] < 0 || seen[static_cast<std::size_t>(code[first])]) {
      parts = py::dict();
      for (auto group : table.attr("groupby")(py::arg("level") = 0, py::arg("sort") = false)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
        parts[pair[0]] = pair[1];
      }
      return parts;
    }
    seen[static_cast<std::size_t>(code[first])] = true;
    parts[ids[py::int_(code[first])]] = rows[py::slice(first, end, 1)];
    first = end;
  }
  return parts;
}

/// Fetches one call's instruments together, then writes each from its rows.
void fetch_together_and_write(py::handle module, const std::vector<Member*>& call, py::handle start_date,
                              py::handle max_end_date) {
  if (call.size() == 1) {  // the single job's own call
    fetch_alone_and_write(module, *call.front());
    return;
  }
  py::list ids;
  for (const Member* member : call) ids.append(member->job.order_book_id);
  py::dict parts;
  py::object failed = outcome_of([&] {
    py::object table = global(module, "velquo")
                           .attr("get_price")(ids, py::arg("start_date") = start_date,
                                              py::arg("end_date") = max_end_date, py::arg("frequency") = "1m",
                                              py::arg("adjust_type") = "none", py::arg("expect_df") = true);
    if (!table.is_none() && !py::bool_(table.attr("empty"))) parts = split_by_instrument(table);
  });
  for (Member* member : call) {
    // A failed call is retried one instrument at a time; an instrument
    // missing from the table is asked for alone, never taken for up to date.
    if (!failed.is_none() || !parts.contains(member->job.order_book_id)) {
      fetch_alone_and_write(module, *member);
      continue;
    }
    py::object frame = parts[member->job.order_book_id];
    settle(*member, outcome_of([&] { write_minute_bars(module, *member->target, frame); }));
  }
}

/// Locates each instrument's file, then fetches those that resume from the
/// same date in calls of at most `batch_size`, and the rest alone.
void fetch_in_groups(py::handle module, std::vector<Member>& members, const py::list& instruments,
                     py::handle max_end_date, std::size_t batch_size) {
  // Calls are grouped by the date the fetch starts at and by the kind of
  // bars: one table of equities and futures would give the equities the
  // futures' columns, missing.
  std::map<std::pair<std::int32_t, int>, std::vector<Member*>> groups;
  std::vector<Member*> alone;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& member = members[i];
    py::object problem =
        outcome_of([&] { member.target = locate_minute_bars(module, member.job, instruments[i]); });
    if (!problem.is_none()) {
      settle(member, problem);
    } else if (member.target->resume_date) {
      groups[{*member.target->resume_date, static_cast<int>(member.target->category.kind)}].push_back(
          &member);
    } else {
      alone.push_back(&member);
    }
  }
  for (auto& [key, group] : groups) {
    py::int_ start_date(key.first);
    for (std::size_t first = 0; first < group.size(); first += batch_size) {
      const std::size_t end = std::min(group.size(), first + batch_size);
      const std::vector<Member*> call(group.begin() + static_cast<std::ptrdiff_t>(first),
                                      group.begin() + static_cast<std::ptrdiff_t>(end));
      fetch_together_and_write(module, call, start_date, max_end_date);
    }
  }
  for (Member* member : alone) fetch_alone_and_write(module, *member);
}

/// The value of a Python error caught in C++, normalized.
py::object value_of(py::error_already_set& error) {
  error.restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

/// An outcome the pool can send back: an error that does not pickle (a
/// client's exception that needs arguments it does not keep) goes as a
/// RuntimeError with its type and text.
py::object sendable(const py::object& outcome) {
  if (outcome.is_none()) return outcome;
  try {
    py::module_::import("pickle").attr("loads")(py::module_::import("pickle").attr("dumps")(outcome));
    return outcome;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  py::str text = py::str("{}: {}").format(py::type::handle_of(outcome).attr("__name__"), py::str(outcome));
  return py::reinterpret_steal<py::object>(
      PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.ptr(), nullptr));
}

}  // namespace

py::list append_minute_bars_batch(py::handle module, const py::list& order_book_ids,
                                  const JobArguments& shared, std::size_t batch_size) {
  std::vector<Member> members;
  members.reserve(py::len(order_book_ids));
  for (py::handle id : order_book_ids) {
    JobArguments job = shared;
    job.order_book_id = py::reinterpret_borrow<py::object>(id);
    members.push_back(Member{job, std::nullopt});
  }
  try {
    // One lookup for all. Should it fail, or answer in another shape, each
    // instrument runs the single job, lookup included.
    py::list instruments;
    py::object lookup_failed = outcome_of([&] {
      py::object found = global(module, "velquo").attr("instruments")(order_book_ids);
      if (!py::isinstance<py::list>(found) || py::len(found) != members.size()) {
        throw py::value_error("the client's lookup of several instruments gave no list of one record each");
      }
      instruments = py::reinterpret_borrow<py::list>(found);
    });
    if (!lookup_failed.is_none()) {
      for (Member& member : members)
        settle(member, outcome_of([&] { append_minute_bars(module, member.job); }));
    } else {
      fetch_in_groups(module, members, instruments, shared.max_end_date, batch_size);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyboardInterrupt)) throw;
    // A stop request: what was written stays written and is reported so; the
    // rest was not done.
    py::object interruption = value_of(error);
    for (Member& member : members) {
      if (!member.settled) settle(member, interruption);
    }
  }
  py::list outcomes;
  for (Member& member : members) outcomes.append(sendable(member.outcome));
  return outcomes;
}

}  // namespace tarnwick_vida::bundle
