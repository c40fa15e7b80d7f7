// The API key never leaves the agent in the clear: diagnostic text is masked before it
// is shown, and every exception that leaves a method of the agent has the key masked in
// its message, its arguments, its attributes (at any depth), the HTTP requests and
// responses it carries (addresses, headers and bodies, decoded JSON included, and the
// redirects that led there) and the exceptions chained to it. The exception keeps its
// type (and its traceback), so callers still catch what they expect.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// One container being rebuilt by masked_value: its items as a snapshot (a dict's as
// key, value, key, value, ...), those done so far and whether any of them changed.
struct Rebuild {
    py::object original;
    py::tuple items;
    std::size_t next = 0;
    py::list done;
    bool changed = false;
};

bool is_walked_container(py::handle value) {
    return PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr());
}

py::tuple snapshot(py::handle container) {
    py::object items = PyDict_CheckExact(container.ptr())
                           ? py::object(cm::import_attr("itertools", "chain").attr("from_iterable")(
                                 py::reinterpret_borrow<py::dict>(container).attr("items")()))
                           : py::reinterpret_borrow<py::object>(container);
    py::tuple out = py::reinterpret_steal<py::tuple>(PySequence_Tuple(items.ptr()));
    if (!out) throw py::error_already_set();
    return out;
}

py::object rebuilt(const Rebuild& frame) {
    if (!frame.changed) return frame.original;
    if (PyTuple_CheckExact(frame.original.ptr())) return py::tuple(frame.done);
    if (PyList_CheckExact(frame.original.ptr())) return frame.done;
    py::dict out;
    for (std::size_t i = 0; i + 1 < frame.done.size(); i += 2) out[frame.done[i]] = frame.done[i + 1];
    return std::move(out);
}

// `value` with the keys masked in every text it holds, at any depth, lists, tuples and
// dicts followed (walked as snapshots, with a stack of our own rather than the C
// stack); the very object when nothing changed. A container met again while it is
// being rebuilt (a cycle; decoded JSON has none) is kept as it is there.
py::object masked_value(py::handle value, const std::vector<py::object>& keys) {
    std::vector<Rebuild> stack;
    std::unordered_set<PyObject*> open;
    // The value's masked form when it has no items to walk; else its frame is pushed.
    auto visit = [&](py::handle item) -> py::object {
        py::object original = py::reinterpret_borrow<py::object>(item);
        if (PyUnicode_Check(item.ptr())) {
            py::object masked = mask_secrets(original, keys);
            if (PyUnicode_CheckExact(item.ptr()) && masked.equal(original)) return original;
            return masked;
        }
        if (!is_walked_container(item) || open.count(item.ptr()) != 0) return original;
        open.insert(item.ptr());
        Rebuild frame;
        frame.original = original;
        frame.items = snapshot(item);
        stack.push_back(std::move(frame));
        return py::object();
    };
    py::object result = visit(value);
    while (!stack.empty()) {
        Rebuild& top = stack.back();
        if (top.next < top.items.size()) {
            py::object item = top.items[top.next++];
            py::object masked = visit(item);
            if (!masked) continue;  // a container: its frame is on the stack now
            stack.back().changed = stack.back().changed || !masked.is(item);
            stack.back().done.append(masked);
            continue;
        }
        py::object done = rebuilt(top);
        py::object original = top.original;
        open.erase(original.ptr());
        stack.pop_back();
        if (stack.empty()) {
            result = done;
            break;
        }
        stack.back().changed = stack.back().changed || !done.is(original);
        stack.back().done.append(done);
    }
    return result;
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
        py::object masked = masked_value(value, keys);
        if (!masked.is(value)) headers[pair[py::int_(0)]] = masked;
    }
}

// A request's address: a redirect can lead to one that holds the key, in the clear or
// percent-encoded. Replaced by an address of the same type.
void mask_url(const py::object& request, const std::vector<py::object>& keys) {
    py::object url = request.attr("url");
    py::str text(url);
    py::str masked = mask_secrets(text, keys);
    py::str decoded = cm::import_attr("urllib.parse", "unquote")(masked);
    py::str decoded_masked = mask_secrets(decoded, keys);
    if (!decoded_masked.equal(decoded)) masked = decoded_masked;
    if (!masked.equal(text)) request.attr("url") = py::type::handle_of(url)(masked);
}

// A response's body, as `.content`, `.text` and `.json()` give it: a service that
// echoes the key holds it there, in the clear or escaped in its JSON ("\u002d" for
// "-"), so the decoded body is masked too and, when that changes it, written anew.
// Encoded back in the response's own encoding.
void mask_body(const py::object& response, const std::vector<py::object>& keys) {
    if (!PyBytes_Check(cm::getattr_or(response, "_content", py::none()).ptr())) return;  // never read
    py::object text = response.attr("text");
    py::object masked = masked_value(text, keys);
    py::object decoded = py::none();
    cm::run_guarded([&] { decoded = cm::json_loads(masked); }, cm::ignore_failure);
    py::object masked_decoded = masked_value(decoded, keys);
    if (!masked_decoded.is(decoded)) {
        // A body too deep to be written anew is dropped rather than left holding the key.
        py::object written = py::str("");
        cm::run_guarded([&] { written = cm::json_dumps(masked_decoded); }, cm::ignore_failure);
        masked = written;
    }
    if (masked.is(text)) return;
    py::object encoding = response.attr("encoding");
    response.attr("_content") = masked.attr("encode")(encoding.is_none() ? py::str("utf-8") : encoding, "replace");
    response.attr("_text") = masked;
}

// `message` and every request and response it leads to: a response's own request, the
// redirects before it and the request a redirect would make next.
void mask_http(const py::object& message, const std::vector<py::object>& keys) {
    std::vector<py::object> pending{message};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(current.ptr()).second) continue;
        const bool request = is_http(current, "Request");
        if (!request && !is_http(current, "Response")) continue;
        mask_headers(current.attr("headers"), keys);
        if (request) {
            mask_url(current, keys);
            continue;
        }
        mask_body(current, keys);
        pending.push_back(cm::getattr_or(current, "_request", py::none()));
        pending.push_back(cm::getattr_or(current, "next_request", py::none()));
        for (py::handle earlier : cm::list_snapshot(current.attr("history")))
            pending.push_back(py::reinterpret_borrow<py::object>(earlier));
    }
}

void mask_one(const py::object& exception, const std::vector<py::object>& keys) {
    py::object args = exception.attr("args");
    py::object masked_args = masked_value(args, keys);
    if (!masked_args.is(args)) exception.attr("args") = masked_args;
    // A text that failed to encode (a header holding the key) is kept outside the
    // arguments as well.
    if (PyObject_IsInstance(exception.ptr(), PyExc_UnicodeError) == 1) {
        py::object object = cm::getattr_or(exception, "object", py::none());
        py::object masked = masked_value(object, keys);
        if (!masked.is(object)) exception.attr("object") = masked;
    }
    py::object attributes = cm::getattr_or(exception, "__dict__", py::none());
    if (!PyDict_Check(attributes.ptr())) return;
    py::list items(attributes.attr("items")());
    for (py::handle pair : items) {
        py::object value = pair[py::int_(1)];
        py::object masked = masked_value(value, keys);
        if (!masked.is(value)) attributes[pair[py::int_(0)]] = masked;
        mask_http(masked, keys);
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
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (current.is_none() || !PyExceptionInstance_Check(current.ptr())) continue;
        if (!seen.insert(current.ptr()).second) continue;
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
