// Error idioms: catching ordinary failures without swallowing interrupts.
#include "common.hpp"

namespace tulvek::common {

bool is_interrupt(const py::error_already_set& error) {
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

bool run_guarded(const std::function<void()>& body,
                 const std::function<void(const py::object&)>& on_error) {
    py::object failure;
    try {
        body();
        return true;
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        failure = error.value();
    } catch (py::builtin_exception& error) {
        // pybind11's C++ exceptions become their Python counterparts first.
        error.set_error();
        py::error_already_set python_error;
        failure = python_error.value();
    } catch (std::exception& error) {
        failure = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
    }
    on_error(failure);
    return false;
}

void print_traceback(const py::object& exception) {
    py::module_::import("traceback").attr("print_exception")(exception);
}

}  // namespace tulvek::common
