// The API key never leaves the agent in the clear: diagnostic text is masked before it
// is shown, and every exception that leaves a method of the agent has the key masked in
// its message, its arguments, its attributes, the HTTP request and response it carries
// (headers and body) and the exceptions chained to it. The exception keeps its type
// (and its traceback), so callers still catch what they expect.
#include <string>
#include <utility>
#include <vector>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Far beyond any error body; bounds the walk over what an exception carries.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxChained = 64;

// `value` with the keys masked in every text it holds, lists, tuples and dicts followed
// (walked as snapshots); the very object when nothing changed.
py::object masked_value(py::handle value, const std::vector<py::object>& keys, int depth) {
    py::object original = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr())) {
        py::object masked = mask_secrets(original, keys);
        if (PyUnicode_CheckExact(value.ptr()) && masked.equal(original)) return original;
        return masked;
    }
    if (depth >= kMaxDepth) return original;
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
        if (!items) throw py::error_already_set();
        py::list out;
        bool changed = false;
        for (py::handle item : items) {
            py::object masked = masked_value(item, keys, depth + 1);
            changed = changed || !masked.is(item);
            out.append(masked);
        }
        if (!changed) return original;
        if (PyTuple_CheckExact(value.ptr())) return py::tuple(out);
        return std::move(out);
    }
    if (PyDict_CheckExact(value.ptr())) {
        py::list items(py::reinterpret_borrow<py::dict>(value).attr("items")());
        py::dict out;
        bool changed = false;
        for (py::handle pair : items) {
            py::object key = masked_value(pair[py::int_(0)], keys, depth + 1);
            py::object item = masked_value(pair[py::int_(1)], keys, depth + 1);
            changed = changed || !key.is(pair[py::int_(0)]) || !item.is(pair[py::int_(1)]);
            out[key] = item;
        }
        if (!changed) return original;
        return std::move(out);
    }
    return original;
}

// The HTTP library's Request or Response type named `type_name`, from whichever of the
// library's names the provider clients loaded (nothing is imported here).
bool is_http(py::handle value, const char* type_name) {
    py::object modules = py::module_::import("sys").attr("modules");
    for (const char* library : {"httpx", "httpx2"}) {
        py::object module = modules.attr("get")(library);
        if (module.is_none()) continue;
        py::object type = cm::getattr_or(module, type_name, py::none());
        if (!type.is_none() && py::isinstance(value, type)) return true;
    }
    return false;
}

// Header values in place: the request carries the key itself (Authorization,
// x-goog-api-key), and printing `error.request.headers` shows it.
void mask_headers(const py::object& headers, const std::vector<py::object>& keys) {
    py::list items(headers.attr("items")());
    for (py::handle pair : items) {
        py::object value = pair[py::int_(1)];
        py::object masked = masked_value(value, keys, 0);
        if (!masked.is(value)) headers[pair[py::int_(0)]] = masked;
    }
}

// A response's body, as `.content`, `.text` and `.json()` give it: a service that
// echoes the key holds it there. Encoded back in the response's own encoding.
void mask_body(const py::object& response, const std::vector<py::object>& keys) {
    if (!PyBytes_Check(cm::getattr_or(response, "_content", py::none()).ptr())) return;  // never read
    py::object text = response.attr("text");
    py::object masked = masked_value(text, keys, 0);
    if (masked.is(text)) return;
    py::object encoding = response.attr("encoding");
    response.attr("_content") = masked.attr("encode")(encoding.is_none() ? py::str("utf-8") : encoding, "replace");
    response.attr("_text") = masked;
}

void mask_http(const py::object& message, const std::vector<py::object>& keys, int depth) {
    if (depth >= kMaxDepth) return;
    if (is_http(message, "Request")) {
        mask_headers(message.attr("headers"), keys);
    } else if (is_http(message, "Response")) {
        mask_headers(message.attr("headers"), keys);
        mask_body(message, keys);
        mask_http(cm::getattr_or(message, "_request", py::none()), keys, depth + 1);
        for (py::handle earlier : cm::list_snapshot(message.attr("history")))
            mask_http(py::reinterpret_borrow<py::object>(earlier), keys, depth + 1);
    }
}

void mask_one(const py::object& exception, const std::vector<py::object>& keys) {
    py::object args = exception.attr("args");
    py::object masked_args = masked_value(args, keys, 0);
    if (!masked_args.is(args)) exception.attr("args") = masked_args;
    // A text that failed to encode (a header holding the key) is kept outside the
    // arguments as well.
    if (PyObject_IsInstance(exception.ptr(), PyExc_UnicodeError) == 1) {
        py::object object = cm::getattr_or(exception, "object", py::none());
        py::object masked = masked_value(object, keys, 0);
        if (!masked.is(object)) exception.attr("object") = masked;
    }
    py::object attributes = cm::getattr_or(exception, "__dict__", py::none());
    if (!PyDict_Check(attributes.ptr())) return;
    py::list items(attributes.attr("items")());
    for (py::handle pair : items) {
        py::object value = pair[py::int_(1)];
        py::object masked = masked_value(value, keys, 0);
        if (!masked.is(value)) attributes[pair[py::int_(0)]] = masked;
        mask_http(masked, keys, 0);
    }
}

}  // namespace

py::str mask_secrets(py::handle text, const std::vector<py::object>& keys) {
    py::object masked = py::str(text);
    for (const py::object& key : keys)
        if (PyUnicode_Check(key.ptr()) && py::len(key) > 0) masked = masked.attr("replace")(key, "***");
    py::object sub = py::module_::import("re").attr("sub");
    // Shapes of OpenAI and Google keys, and keys carried in a query string.
    masked = sub(R"(sk-[A-Za-z0-9_\-]{8,}|AIza[0-9A-Za-z_\-]{20,})", "***", masked);
    masked = sub(R"((?i)(\bkey=)[^&\s'"]+)", R"(\1***)", masked);
    return masked;
}

std::vector<py::object> agent_keys(py::handle self) {
    py::object client = cm::getattr_or(self, "client", py::none());
    // OpenAI's client keeps the key it sends as `api_key`, Google's on its API client.
    py::object google = cm::getattr_or(client, "_api_client", py::none());
    return {cm::getattr_or(self, "api_key", py::none()), cm::getattr_or(client, "api_key", py::none()),
            cm::getattr_or(google, "api_key", py::none())};
}

void mask_key_in_exception(py::handle exception, const std::vector<py::object>& keys) {
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(exception)};
    std::vector<py::object> seen;
    while (!pending.empty() && seen.size() < kMaxChained) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (current.is_none() || !PyExceptionInstance_Check(current.ptr())) continue;
        bool visited = false;
        for (const py::object& earlier : seen) visited = visited || earlier.is(current);
        if (visited) continue;
        seen.push_back(current);
        mask_one(current, keys);
        pending.push_back(current.attr("__cause__"));
        pending.push_back(current.attr("__context__"));
        py::object group = cm::getattr_or(current, "exceptions", py::none());
        if (PyTuple_Check(group.ptr()))
            for (py::handle inner : group) pending.push_back(py::reinterpret_borrow<py::object>(inner));
    }
}

void mask_key_in_method_errors(MethodList& methods) {
    for (cm::MethodDef& method : methods) {
        bool takes_key = false;
        for (const cm::Param& param : method.params) takes_key = takes_key || param.name == "api_key";
        method.impl = [body = std::move(method.impl), takes_key](const cm::Args& a) -> py::object {
            try {
                return body(a);
            } catch (py::builtin_exception& error) {
                // One of our own, not yet a Python exception: make it one to mask it.
                error.set_error();
            } catch (py::error_already_set& error) {
                error.restore();
            }
            py::error_already_set error;
            std::vector<py::object> keys = agent_keys(a["self"]);
            if (takes_key) keys.push_back(a["api_key"]);
            mask_key_in_exception(error.value(), keys);
            throw error;
        };
    }
}

}  // namespace tulvek::agentcore
