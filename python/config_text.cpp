// config_text.cpp: the one store and load routine of every fixed-capacity text member.
#include "config_text.h"

#include <Python.h>

#include <algorithm>
#include <cstring>

namespace py = pybind11;

namespace zvo_py {

void store_text(char* member, std::size_t capacity, const std::string& value) {
  const std::size_t n = std::min(value.size(), capacity - 1);
  std::memcpy(member, value.data(), n);
  member[n] = '\0';
}

namespace {

py::str decode_strict(const char* bytes, std::size_t size) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(size), "strict");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

py::str load_text(const char* member, std::size_t capacity) {
  return decode_strict(member, strnlen(member, capacity));
}

py::str decode_text(const std::string& text) { return decode_strict(text.data(), text.size()); }

}  // namespace zvo_py
