// constructed_only.h: the module's classes convert from Python only when their C++ object exists.
//
// `cls.__new__(cls)` makes an instance whose C++ object was never constructed (its __init__ never
// ran). The binding layer's own conversion hands such an instance over anyway, as freshly
// allocated raw memory: a method called on it would read garbage or call through a garbage
// virtual table. Here an instance converts only once it was registered, which the binding layer
// does when the object is constructed (by __init__, or when a C++ result becomes a Python
// object). Anything else fails to convert, and the call ends with the argument error before any
// member is read, any store operation is called or any memory is allocated for it.
//
// Every translation unit that converts one of these types includes this header through
// bindings.h, before its first use, so one rule holds everywhere.
#ifndef ZVO_PYTHON_CONSTRUCTED_ONLY_H
#define ZVO_PYTHON_CONSTRUCTED_ONLY_H

#include <zvo/zelvo_store.h>

#include <pybind11/pybind11.h>

namespace zvo_py {

template <typename T>
class constructed_only_caster : public pybind11::detail::type_caster_base<T> {
 public:
  bool load(pybind11::handle src, bool convert) {
    return this->template load_impl<constructed_only_caster>(src, convert) &&
           this->value != nullptr;
  }

  // Called by load_impl with the instance's slot for T; replaces the base's version, which
  // allocates raw memory for an instance without a value.
  void load_value(pybind11::detail::value_and_holder&& v_h) {
    this->value = v_h.instance_registered() ? v_h.value_ptr() : nullptr;
  }
};

}  // namespace zvo_py

#define ZVO_CONSTRUCTED_ONLY(T)                                                     \
  namespace pybind11::detail {                                                      \
  template <>                                                                       \
  class type_caster<T> : public zvo_py::constructed_only_caster<T> {};              \
  }

ZVO_CONSTRUCTED_ONLY(qor::zvo::KeyInfo)
ZVO_CONSTRUCTED_ONLY(qor::zvo::ReplicateConfig)
ZVO_CONSTRUCTED_ONLY(local_config)
ZVO_CONSTRUCTED_ONLY(zvo_meta_service_config_t)
ZVO_CONSTRUCTED_ONLY(qor::zvo::ZvoMetaServiceProcess)
ZVO_CONSTRUCTED_ONLY(qor::zvo::ZelvoStore)

#undef ZVO_CONSTRUCTED_ONLY

#endif  // ZVO_PYTHON_CONSTRUCTED_ONLY_H
