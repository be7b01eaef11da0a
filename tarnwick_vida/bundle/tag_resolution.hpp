// Turns the tags of an update into the set of instrument ids to update.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// _merge_tags(tags, with_derivatives): the instrument id set the tags select.
py::set merge_tags(py::handle module, py::handle tags, py::handle with_derivatives);

}  // namespace tarnwick_vida::bundle
