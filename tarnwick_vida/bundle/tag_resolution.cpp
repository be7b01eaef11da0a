#include "tarnwick_vida/bundle/tag_resolution.hpp"

#include "tarnwick_vida/bundle/python_glue.hpp"

namespace tarnwick_vida::bundle {

namespace {

/// The rows of `table` whose `column` is in `members`.
py::object rows_where_in(py::handle table, const char* column, py::handle members) {
  py::object mask = table[column].attr("isin")(members);
  return table[mask];
}

/// The `column` values of `rows`, as a list in row order.
py::list values_of(py::handle rows, const char* column) { return rows[column].attr("to_list")(); }

/// set(iterable); unlike pybind11's py::set(object), copies an existing set too.
py::set new_set(py::handle iterable) {
  PyObject* result = PySet_New(iterable.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::set>(result);
}

void add_all(py::set& target, py::handle values) {
  for (py::handle value : values) target.add(value);
}

}  // namespace

py::set merge_tags(py::handle module, py::handle tags_in, py::handle with_derivatives) {
  // A copy: the caller's collection is never changed, duplicates collapse.
  py::set tags = new_set(tags_in);

  py::object client = global(module, "velquo");
  py::object instrument_type = global(module, "INSTRUMENT_TYPE");
  py::object df = client.attr("all_instruments")();
  py::object option_df = client.attr("all_instruments")(instrument_type.attr("OPTION"));
  py::object future_df = client.attr("all_instruments")(instrument_type.attr("FUTURE"));

  py::set order_book_id_set;
  py::object tag_map = global(module, "TAG_MAP");

  py::list ins_types;
  py::str all_tag("all");
  if (tags.contains(all_tag)) {
    py::object chain = global(module, "chain");
    for (py::handle member : chain(*tag_map.attr("values")())) ins_types.append(member);
    tags.attr("discard")(all_tag);
  } else {
    for (py::handle tag : tags) {
      if (tag_map.contains(tag)) {
        for (py::handle member : tag_map[tag]) ins_types.append(member);
      }
    }
  }
  for (py::handle key : tag_map) tags.attr("discard")(key);

  // An underlying symbol stands for every futures contract listed on it.
  py::object underlying_symbol_df = rows_where_in(future_df, "underlying_symbol", tags);
  add_all(tags, values_of(underlying_symbol_df, "order_book_id"));
  for (py::handle symbol : new_set(values_of(underlying_symbol_df, "underlying_symbol"))) {
    tags.attr("remove")(symbol);
  }

  add_all(order_book_id_set, values_of(rows_where_in(df, "type", ins_types), "order_book_id"));
  add_all(order_book_id_set, values_of(rows_where_in(df, "order_book_id", tags), "order_book_id"));
  // An option named by its id brings in its underlying instrument.
  add_all(order_book_id_set,
          values_of(rows_where_in(option_df, "order_book_id", tags), "underlying_order_book_id"));

  // Fixed before the derivatives are added: what the tags failed to select.
  py::set unresolved = tags.attr("difference")(order_book_id_set);

  const int derivatives_wanted = PyObject_IsTrue(with_derivatives.ptr());
  if (derivatives_wanted < 0) throw py::error_already_set();
  if (derivatives_wanted != 0) {
    py::object future_derivatives = rows_where_in(future_df, "underlying_order_book_id", order_book_id_set);
    add_all(order_book_id_set, values_of(future_derivatives, "order_book_id"));
    // Sees the futures just added, so options on them come too.
    py::object option_derivatives = rows_where_in(option_df, "underlying_order_book_id", order_book_id_set);
    add_all(order_book_id_set, values_of(option_derivatives, "order_book_id"));
  }

  if (py::len(unresolved) != 0) {
    py::str separator(", ");
    py::object message =
        py::str("不支持的参数值:[{}]，\n可选的参数值有 [{}] 或 underlying_symbol 或 order_book_id")
            .attr("format")(separator.attr("join")(unresolved), separator.attr("join")(tag_map));
    global(module, "click").attr("echo")(message);
  }
  return order_book_id_set;
}

}  // namespace tarnwick_vida::bundle
