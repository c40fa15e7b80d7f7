// Error idioms: catching what `except Exception` catches, and nothing more.
#include <exception>
#include <utility>

#include "common.hpp"

namespace tulvek::common {

// Runs code that may fail and decides which exception survives, across both C++ and Python
// exceptions. run_guarded hands an ordinary failure to a callback as a Python object, and
// guarded_value builds on it to supply a fallback. try_finally and cleanup_noexcept run clean-up
// code: the first reports its failures, the second drops them. ContextScope ties a Python context
// manager to a C++ scope and relies on cleanup_noexcept when it is left early.
bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

bool run_guarded(const std::function<void()>& body,
                 const std::function<void(const py::object&)>& on_error) {
    py::object failure;
    try {
        body();
        return true;
    } catch (py::error_already_set& error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through to
        // the caller.
        if (!is_ordinary(error)) throw;
        failure = error.value();
    } catch (py::builtin_exception& error) {
        // pybind11's C++ exceptions become their Python counterparts first.
        error.set_error();
        // Constructing error_already_set takes the error that set_error left in the interpreter
        // and clears it there.
        py::error_already_set python_error;
        failure = python_error.value();
    } catch (std::exception& error) {
        failure = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
    }
    // Called outside the try block, so an exception thrown by the handler itself reaches the
    // caller.
    on_error(failure);
    return false;
}

py::object guarded_value(const std::function<py::object()>& body, py::object fallback) {
    // The assignment happens only after body has returned, so a failure leaves the caller's
    // fallback untouched.
    run_guarded([&] { fallback = body(); }, ignore_failure);
    return fallback;
}

void ignore_failure(const py::object&) {}

void print_traceback(const py::object& exception) {
    py::module_::import("traceback").attr("print_exception")(exception);
}

}  // namespace tulvek::common

namespace tulvek::common {

namespace {

// The Python exception a C++ exception stands for (error_already_set keeps its own).
py::object python_exception(std::exception_ptr failure) {
    try {
        // An exception_ptr can only be examined by throwing it again, so it must not be null here.
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        return error.value();
    } catch (py::builtin_exception& error) {
        error.set_error();
        return py::error_already_set().value();
    } catch (std::exception& error) {
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
    } catch (...) {
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("unknown C++ exception");
    }
}

// Raises this very exception object, with the traceback it carries.
[[noreturn]] void raise_object(const py::object& exception) {
    // PyErr_SetRaisedException steals a reference, hence the inc_ref.
    PyErr_SetRaisedException(exception.inc_ref().ptr());
    throw py::error_already_set();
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
    std::exception_ptr cleanup_failure;
    try {
        cleanup();
    } catch (...) {
        cleanup_failure = std::current_exception();
    }
    // Only the body failed: its C++ exception goes on with its own type, not converted to a Python
    // one.
    if (!cleanup_failure) std::rethrow_exception(failure);

    py::object original = python_exception(failure);
    py::object later = python_exception(cleanup_failure);
    // An ordinary clean-up failure does not hide the first one: a ValueError followed by an
    // OSError is raised as the ValueError with a note. A KeyboardInterrupt during clean-up wins
    // instead.
    if (PyErr_GivenExceptionMatches(later.ptr(), PyExc_Exception) != 0) {
        original.attr("add_note")(py::str("The clean-up that followed also failed: {}: {}")
                                      .format(py::type::handle_of(later).attr("__name__"), later));
        raise_object(original);
    }
    // Python chains the clean-up's exception to the one being handled.
    if (later.attr("__context__").is_none()) later.attr("__context__") = original;
    raise_object(later);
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
    // If __enter__ raises, the object was never constructed, so the destructor does not run and
    // __exit__ is not called.
    manager_.attr("__enter__")();
}

void ContextScope::close() {
    if (!open_) return;
    // Cleared before the call, so an __exit__ that raises is not called a second time by the
    // destructor.
    open_ = false;
    manager_.attr("__exit__")(py::none(), py::none(), py::none());
}

ContextScope::~ContextScope() {
    if (!open_) return;
    // Leaving during unwinding: the error on its way out stays the one reported.
    PyObject* in_flight = PyErr_GetRaisedException();
    cleanup_noexcept([this] { close(); });
    // Gives the saved error back to the interpreter, reference included; a null pointer simply
    // leaves no error set.
    PyErr_SetRaisedException(in_flight);
}

QuietWarnings::QuietWarnings() : ContextScope(py::module_::import("warnings").attr("catch_warnings")()) {
    // The base class has already entered catch_warnings, so this filter change is undone when the
    // scope closes.
    py::module_::import("warnings").attr("simplefilter")("ignore");
}

}  // namespace tulvek::common
