// xmem_types.cpp: the companion module _zvo_xmem. It gives the store's copy directions a Python
// type, registered with the binding layer outside _pyzvo's namespace, for processes where no
// other module has registered one.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include "../copy_direction.h"

namespace py = pybind11;

PYBIND11_MODULE(_zvo_xmem, m) {
  // A registration made earlier by another module stays the one in use; expose it here so
  // importing this module never fails.
  if (py::object existing = zvo_py::copy_direction_object(XMEM_BM_COPY_STORE_TO_HOST)) {
    m.attr("xmem_bm_copy_type") = py::type::of(existing);
    return;
  }
  // An IntEnum, so an enumerator is accepted wherever a plain integer direction is.
  py::native_enum<xmem_bm_copy_type>(m, "xmem_bm_copy_type", "enum.IntEnum")
      .value("XMEM_BM_COPY_STORE_TO_DEVICE", XMEM_BM_COPY_STORE_TO_DEVICE)
      .value("XMEM_BM_COPY_DEVICE_TO_STORE", XMEM_BM_COPY_DEVICE_TO_STORE)
      .value("XMEM_BM_COPY_STORE_TO_HOST", XMEM_BM_COPY_STORE_TO_HOST)
      .value("XMEM_BM_COPY_HOST_TO_STORE", XMEM_BM_COPY_HOST_TO_STORE)
      .finalize();
}
