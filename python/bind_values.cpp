// bind_values.cpp: KeyInfo and ReplicateConfig, the two value types that cross the store boundary
// with put-style operations (policy in) and key-info queries (placement out).
#include <zvo/zelvo_store.h>

#include <pybind11/stl.h>

#include <memory>

#include "bindings.h"
#include "config_text.h"

namespace py = pybind11;

namespace zvo_py {

#define ZVO_VDOC(text) ZVO_DOC(ZVO_SP9, text, ZVO_SP5)

void bind_values(py::module_& m) {
  using qor::zvo::KeyInfo;
  using qor::zvo::ReplicateConfig;

  // Shared ownership: the key-info queries move each record into a holder the object keeps.
  // No constructor: KeyInfo objects come only from the store.
  py::class_<KeyInfo, std::shared_ptr<KeyInfo>>(m, "KeyInfo")
      .def("size", &KeyInfo::size)
      .def("loc_list", &KeyInfo::loc_list)
      .def("type_list", &KeyInfo::type_list)
      .def("gva_list", &KeyInfo::gva_list)
      .def("__str__", &KeyInfo::to_string)
      .def("__repr__", &KeyInfo::to_string);

  py::class_<ReplicateConfig>(m, "ReplicateConfig",
                              ZVO_VDOC("Configuration for replica allocation policy."))
      .def(py::init<>())
      .def_readwrite("replicaNum", &ReplicateConfig::replicaNum,
                     ZVO_VDOC("Less than or equal to 8."))
      .def_readwrite("preferredLocalServiceIDs", &ReplicateConfig::preferredLocalServiceIDs,
                     ZVO_VDOC("List of instance IDs for forced storage. The values in the list "
                              "must be unique,\n" ZVO_SP9
                              "and the list size must be equal to replicaNum."));
}

#undef ZVO_VDOC

}  // namespace zvo_py
