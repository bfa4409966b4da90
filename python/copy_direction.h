// copy_direction.h: makes sure the binding layer can turn an xmem_bm_copy_type value into a
// Python object, which the default `direct` arguments of the transfer methods need.
#ifndef ZVO_PYTHON_COPY_DIRECTION_H
#define ZVO_PYTHON_COPY_DIRECTION_H

#include <zvo/zelvo_store.h>

#include <pybind11/pybind11.h>

namespace zvo_py {

// The Python form of a copy direction under whatever registration the binding layer's shared
// registry holds, or a null object when there is none. Leaves no Python error set.
inline pybind11::object copy_direction_object(xmem_bm_copy_type direction) {
  auto object = pybind11::reinterpret_steal<pybind11::object>(
      pybind11::detail::make_caster<xmem_bm_copy_type>::cast(
          direction, pybind11::return_value_policy::copy, pybind11::handle()));
  if (!object) PyErr_Clear();
  return object;
}

// Keeps a registration that another module already made; otherwise imports the companion
// module `_zvo_xmem`, which registers the type in its own namespace so `_pyzvo` keeps only its
// six classes. Throws (failing the import) when neither gives a Python form.
void ensure_copy_direction_type();

}  // namespace zvo_py

#endif  // ZVO_PYTHON_COPY_DIRECTION_H
