// The extension module. PYBIND11_MODULE gives the multi-phase definition: PyInit__ferrowick checks
// the interpreter's major.minor version against the one this module was compiled for, and the exec
// step registers the classes once per process (a re-import returns the cached module).
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "python/bindings.h"

namespace py = pybind11;

namespace {

// The Python exception that pybind11 raises for a standard exception of this kind.
PyObject* PythonTypeOf(const std::exception& e) {
  if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
  return PyExc_RuntimeError;
}

// A message may quote bytes of a damaged model file or of a path given as bytes that are not UTF-8.
// Raised as it is, Python's decoding of it would replace the error by a UnicodeDecodeError and lose
// the message; such a message is raised as the same exception with those bytes escaped (\xNN).
// Every other exception goes on to pybind11's own translation unchanged.
void TranslateMessagesThatAreNotUtf8(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const py::error_already_set&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    const char* text = e.what();
    const Py_ssize_t length = static_cast<Py_ssize_t>(std::strlen(text));
    PyObject* message = PyUnicode_DecodeUTF8(text, length, "strict");
    if (message == nullptr) {
      PyErr_Clear();
      message = PyUnicode_DecodeUTF8(text, length, "backslashreplace");
      if (message == nullptr) throw;
      PyErr_SetObject(PythonTypeOf(e), message);
      Py_DECREF(message);
      return;
    }
    Py_DECREF(message);
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(_ferrowick, m) {
  m.doc() = "Ferrowick: Attentive GBDT Python bindings";
  py::register_local_exception_translator(&TranslateMessagesThatAreNotUtf8);
  ferrowick::RegisterConfig(m);
  ferrowick::RegisterDataset(m);
  ferrowick::RegisterBooster(m);
}
