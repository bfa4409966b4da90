// bind_meta_service.cpp: MetaService, two static methods acting on the process's one meta
// service object.
#include <zvo/zelvo_store.h>

#include <cstdint>

#include "bindings.h"
#include "config_text.h"
#include "store_call.h"

namespace py = pybind11;

namespace zvo_py {
namespace {

// Static storage, zero-initialised: the type is trivially constructible, so no code runs to
// build, reset or destroy it; Setup gives it its state.
qor::zvo::ZvoMetaServiceProcess meta_service_process;

}  // namespace

void bind_meta_service(py::module_& m) {
  // Bound to the process type only to hold the static methods; no instance is ever made.
  py::class_<qor::zvo::ZvoMetaServiceProcess>(
      m, "MetaService", ZVO_DOC(ZVO_SP9, "Class for zelvo meta service process.", ZVO_SP5))
      .def_static(
          "setup",
          [](const zvo_meta_service_config_t& config) -> int32_t {
            return meta_service_process.Setup(config);
          },
          py::arg("config"), "Set meta service startup config.")
      .def_static(
          "main",
          []() -> int32_t { return without_gil([] { return meta_service_process.MainForPython(); }); },
          "Start the meta service process directly. This is a blocking call.");
}

}  // namespace zvo_py
