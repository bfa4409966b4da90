// copy_direction.cpp: see copy_direction.h.
#include "copy_direction.h"

#include <stdexcept>

namespace py = pybind11;

namespace zvo_py {

void ensure_copy_direction_type() {
  if (copy_direction_object(XMEM_BM_COPY_STORE_TO_HOST)) return;
  py::module_::import("_zvo_xmem");
  // A companion built against another binding layer registers the type in a registry we do not
  // share; say so instead of failing later on a default argument.
  if (!copy_direction_object(XMEM_BM_COPY_STORE_TO_HOST)) {
    throw std::runtime_error(
        "_zvo_xmem was imported but xmem_bm_copy_type is still unknown to this module's "
        "binding layer");
  }
}

}  // namespace zvo_py
