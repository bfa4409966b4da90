// module.cpp: the entry of the _pyzvo module. The registration body is the module's table of
// contents; its order is also the order of the module's classes.
//
// PYBIND11_MODULE provides the version check, the multi-phase definition and the module cache
// that keeps a second import in the process from running the body again.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "copy_direction.h"
#include "store_call.h"

PYBIND11_MODULE(_pyzvo, m) {
  zvo_py::bind_values(m);        // KeyInfo, ReplicateConfig
  zvo_py::bind_configs(m);       // LocalConfig, MetaConfig
  zvo_py::bind_meta_service(m);  // MetaService
  zvo_py::ensure_copy_direction_type();  // the Python form of the default `direct` arguments
  zvo_py::bind_store(m);         // DistributedObjectStore
  zvo_py::park_store_callers_at_exit();  // threads inside store calls when the interpreter exits
}
