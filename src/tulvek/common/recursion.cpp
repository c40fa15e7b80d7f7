// The interpreter's recursion limit for our own recursive walks.
#include "common.hpp"

namespace tulvek::common {

RecursionGuard::RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

}  // namespace tulvek::common
