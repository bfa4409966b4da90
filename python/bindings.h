// bindings.h: the registration functions of the _pyzvo module, one per class family, called in
// this order by the module entry (module.cpp).
#ifndef ZVO_PYTHON_BINDINGS_H
#define ZVO_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

#include "constructed_only.h"

namespace zvo_py {

void bind_values(pybind11::module_& m);        // KeyInfo, ReplicateConfig
void bind_configs(pybind11::module_& m);       // LocalConfig, MetaConfig
void bind_meta_service(pybind11::module_& m);  // MetaService
void bind_store(pybind11::module_& m);         // DistributedObjectStore and its 32 methods

}  // namespace zvo_py

#endif  // ZVO_PYTHON_BINDINGS_H
