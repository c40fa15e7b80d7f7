// One pass over the stored entries of a CSR or CSC matrix that counts, per group
// of rows and per selected column, the entries above 0. It reads the matrix's own
// buffers in place (no copy, no densified block) and checks every index it uses.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace {

struct Layout {
    py::ssize_t n_major, n_minor, n_out, nnz;
    bool by_rows;                                  // CSR: the major axis is the rows (cells)
    const std::intptr_t* listed_columns = nullptr;  // ascending columns of the output slots
};

[[noreturn]] void malformed(const std::string& what) {
    throw py::value_error("malformed sparse matrix: " + what);
}

// Finds the listed columns (ascending) in one row whose indices are sorted: a
// merge that skips ahead by binary search when the next column is far away, so
// that a short list against a long row does not read every entry.
template <class D, class I>
void count_listed_in_row(const D* data, const I* indices, py::ssize_t begin, py::ssize_t end, const Layout& l,
                         std::int64_t* row_counts) {
    constexpr py::ssize_t kLinearReach = 32;
    const I* at = indices + begin;
    const I* last = indices + end;
    for (py::ssize_t k = 0; k < l.n_out && at != last; ++k) {
        const auto column = static_cast<I>(l.listed_columns[k]);
        const I* reach = last - at > kLinearReach ? at + kLinearReach : last;
        while (at != reach && *at < column) ++at;
        if (at == reach && reach != last) at = std::lower_bound(at, last, column);
        if (at != last && *at == column && data[at - indices] > 0) row_counts[k] += 1;
    }
}

// The hot loop, specialised so that no per-entry branch depends on the layout.
// An index out of range only raises a flag (and is never dereferenced); the
// error is raised once the major slice is done.
template <bool ByRows, bool HasSlots, class D, class I, class P>
void count_entries(const D* data, const I* indices, const P* indptr, const Layout& l,
                   const std::intptr_t* groups, const std::intptr_t* slots, const std::uint8_t* listed,
                   std::int64_t* counts) {
    const auto n_minor = static_cast<std::uint64_t>(l.n_minor);
    for (py::ssize_t major = 0; major < l.n_major; ++major) {
        const auto begin = static_cast<py::ssize_t>(indptr[major]);
        const auto end = static_cast<py::ssize_t>(indptr[major + 1]);
        if (begin < 0 || begin > end || end > l.nnz) malformed("index pointers out of order or range");
        bool out_of_range = false;
        if constexpr (ByRows) {
            std::int64_t* row_counts = counts + groups[major] * l.n_out;
            if constexpr (HasSlots) {
                // Fewer listed genes than entries in the row: look each one up in
                // the row's sorted indices instead of testing every entry.
                if (l.n_out * 4 < end - begin) {
                    count_listed_in_row(data, indices, begin, end, l, row_counts);
                    continue;
                }
            }
            for (py::ssize_t j = begin; j < end; ++j) {
                const auto column = static_cast<std::uint64_t>(indices[j]);
                out_of_range |= column >= n_minor;
                if (column >= n_minor) continue;
                // Unlisted genes are skipped through a byte mask small enough to stay
                // in cache; zeros, negatives and NaN are not detections.
                if constexpr (HasSlots) {
                    if (listed[column] && data[j] > 0) row_counts[slots[column]] += 1;
                } else {
                    if (data[j] > 0) row_counts[column] += 1;
                }
            }
        } else {
            const std::intptr_t out = HasSlots ? slots[major] : major;
            if (out < 0) continue;
            std::int64_t* column_counts = counts + out;
            for (py::ssize_t j = begin; j < end; ++j) {
                const auto row = static_cast<std::uint64_t>(indices[j]);
                out_of_range |= row >= n_minor;
                if (row < n_minor && data[j] > 0) column_counts[groups[row] * l.n_out] += 1;
            }
        }
        if (out_of_range) malformed("index out of range");
    }
}

template <class D, class I, class P>
void count(const D* data, const I* indices, const P* indptr, const Layout& l, const std::intptr_t* groups,
           const std::intptr_t* slots, const std::uint8_t* listed, std::int64_t* counts) {
    if (l.by_rows && slots != nullptr)
        return count_entries<true, true>(data, indices, indptr, l, groups, slots, listed, counts);
    if (l.by_rows) return count_entries<true, false>(data, indices, indptr, l, groups, slots, listed, counts);
    if (slots != nullptr)
        return count_entries<false, true>(data, indices, indptr, l, groups, slots, listed, counts);
    count_entries<false, false>(data, indices, indptr, l, groups, slots, listed, counts);
}

// Calls `f` with a typed pointer to an integer array's data.
template <class F>
void with_integers(const py::array& a, const char* what, F&& f) {
    const char kind = a.dtype().kind();
    if ((kind == 'i' || kind == 'u') && a.itemsize() == 4) {
        f(static_cast<const std::int32_t*>(a.data()));
    } else if (kind == 'i' && a.itemsize() == 8) {
        f(static_cast<const std::int64_t*>(a.data()));
    } else {
        throw py::type_error(std::string("unsupported dtype of sparse ") + what + ": " +
                             std::string(py::str(a.dtype())));
    }
}

// Calls `f` with a typed pointer to the values; other dtypes are reduced to
// their "above 0" mask first.
template <class F>
void with_values(py::array a, F&& f) {
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    if (kind == 'f' && size == 4) return f(static_cast<const float*>(a.data()));
    if (kind == 'f' && size == 8) return f(static_cast<const double*>(a.data()));
    if (kind == 'i' && size == 4) return f(static_cast<const std::int32_t*>(a.data()));
    if (kind == 'i' && size == 8) return f(static_cast<const std::int64_t*>(a.data()));
    if (kind != 'b') a = py::array(binary_op("gt", a, py::int_(0)));
    f(static_cast<const std::uint8_t*>(a.data()));
}

py::array contiguous(const py::object& values) {
    return py::array(py::module_::import("numpy").attr("ascontiguousarray")(values));
}

}  // namespace

void count_positive_entries(const py::object& matrix, bool by_rows, const py::object& group_codes,
                            const py::object& slots, const py::object& counts_out) {
    auto counts = py::array_t<std::int64_t, py::array::c_style>::ensure(counts_out);
    if (!counts || counts.ndim() != 2 || !counts.is(counts_out))
        throw py::type_error("counts must be a C-contiguous int64 matrix");
    py::array data = contiguous(matrix.attr("data"));
    py::array indices = contiguous(matrix.attr("indices"));
    py::array indptr = contiguous(matrix.attr("indptr"));
    auto groups = py::array_t<std::intptr_t, py::array::c_style | py::array::forcecast>::ensure(group_codes);
    py::array_t<std::intptr_t, py::array::c_style | py::array::forcecast> slot_array;
    if (!slots.is_none())
        slot_array = py::array_t<std::intptr_t, py::array::c_style | py::array::forcecast>::ensure(slots);

    py::tuple shape = matrix.attr("shape");
    const auto n_rows = py::cast<py::ssize_t>(shape[0]);
    const auto n_cols = py::cast<py::ssize_t>(shape[1]);
    Layout layout{by_rows ? n_rows : n_cols, by_rows ? n_cols : n_rows, counts.shape(1),
                  static_cast<py::ssize_t>(data.size()), by_rows};
    if (indices.size() != data.size() || indptr.size() != layout.n_major + 1)
        malformed("array lengths do not match the shape");
    if (groups.size() != n_rows) throw py::value_error("one group code per row is needed");
    if (!slots.is_none() && slot_array.size() != n_cols) throw py::value_error("one slot per column is needed");

    const std::intptr_t* group_data = groups.data();
    const auto n_groups = static_cast<std::intptr_t>(counts.shape(0));
    for (py::ssize_t r = 0; r < n_rows; ++r)
        if (group_data[r] < 0 || group_data[r] >= n_groups) throw py::value_error("group code out of range");
    const std::intptr_t* slot_data = slots.is_none() ? nullptr : slot_array.data();
    std::vector<std::uint8_t> listed;
    std::vector<std::intptr_t> listed_columns;
    if (slot_data != nullptr) {
        listed.resize(static_cast<std::size_t>(n_cols));
        listed_columns.assign(static_cast<std::size_t>(layout.n_out), -1);
        for (py::ssize_t c = 0; c < n_cols; ++c) {
            if (slot_data[c] >= layout.n_out) throw py::value_error("slot out of range");
            listed[static_cast<std::size_t>(c)] = slot_data[c] >= 0;
            if (slot_data[c] >= 0) listed_columns[static_cast<std::size_t>(slot_data[c])] = c;
        }
        // The row search needs the slots in column order, each slot used once.
        for (py::ssize_t k = 0; k < layout.n_out; ++k)
            if (listed_columns[k] < 0 || (k > 0 && listed_columns[k] <= listed_columns[k - 1]))
                throw py::value_error("slots must number the listed columns in order");
        layout.listed_columns = listed_columns.data();
    }
    std::int64_t* count_data = counts.mutable_data();
    with_values(data, [&](const auto* values) {
        with_integers(indices, "indices", [&](const auto* index) {
            with_integers(indptr, "indptr", [&](const auto* pointers) {
                py::gil_scoped_release unlocked;
                count(values, index, pointers, layout, group_data, slot_data, listed.data(), count_data);
            });
        });
    });
}

}  // namespace tulvek::datakit
