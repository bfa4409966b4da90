// foreign_xmem.cpp: a module standing for a third-party one that registers the store's copy
// directions with the binding layer under a type of its own, before _pyzvo is imported.
#include <zvo/zelvo_store.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_zvo_foreign_xmem, m) {
  py::enum_<xmem_bm_copy_type>(m, "ForeignCopyType")
      .value("XMEM_BM_COPY_STORE_TO_DEVICE", XMEM_BM_COPY_STORE_TO_DEVICE)
      .value("XMEM_BM_COPY_DEVICE_TO_STORE", XMEM_BM_COPY_DEVICE_TO_STORE)
      .value("XMEM_BM_COPY_STORE_TO_HOST", XMEM_BM_COPY_STORE_TO_HOST)
      .value("XMEM_BM_COPY_HOST_TO_STORE", XMEM_BM_COPY_HOST_TO_STORE);
}
