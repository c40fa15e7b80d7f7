// Error idioms: catching ordinary failures without swallowing interrupts.
#include <exception>
#include <utility>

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

namespace tulvek::common {

namespace {

// The Python exception a C++ exception stands for (error_already_set keeps its own).
py::object python_exception(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        return error.value();
    } catch (py::builtin_exception& error) {
        error.set_error();
        return py::error_already_set().value();
    } catch (std::exception& error) {
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
    }
}

}  // namespace

void try_finally(const std::function<void()>& body, const std::function<void()>& cleanup) {
    std::exception_ptr failure;
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        cleanup();
        return;
    }
    try {
        cleanup();
    } catch (py::error_already_set& error) {
        // Python chains the clean-up's exception to the one being handled.
        py::object context = python_exception(failure);
        if (error.value().attr("__context__").is_none())
            error.value().attr("__context__") = context;
        throw;
    }
    std::rethrow_exception(failure);
}

void cleanup_noexcept(const std::function<void()>& cleanup) noexcept {
    try {
        cleanup();
    } catch (py::error_already_set& error) {
        // The interpreter raises KeyboardInterrupt again at its next check.
        if (error.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    } catch (...) {
    }
}

ContextScope::ContextScope(py::object manager) : manager_(std::move(manager)) {
    manager_.attr("__enter__")();
}

void ContextScope::close() {
    if (!open_) return;
    open_ = false;
    manager_.attr("__exit__")(py::none(), py::none(), py::none());
}

ContextScope::~ContextScope() {
    if (!open_) return;
    // Leaving during unwinding: the error on its way out stays the one reported.
    PyObject* in_flight = PyErr_GetRaisedException();
    cleanup_noexcept([this] { close(); });
    PyErr_SetRaisedException(in_flight);
}

QuietWarnings::QuietWarnings() : ContextScope(py::module_::import("warnings").attr("catch_warnings")()) {
    py::module_::import("warnings").attr("simplefilter")("ignore");
}

}  // namespace tulvek::common
