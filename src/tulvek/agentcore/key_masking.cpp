// The API key never leaves the agent in the clear: diagnostic text is masked before it
// is shown, and every exception that leaves a method of the agent has the key masked in
// its message, its arguments, its attributes (at any depth), the HTTP requests and
// responses it carries (addresses, headers, status lines and bodies, and the redirects
// that led there) and the exceptions chained to it. The key is found however it is
// written: in the clear, percent-encoded (an address) or with JSON's escapes (a body),
// in any mix. The exception keeps its type (and its traceback), so callers still catch
// what they expect.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

using CodePoints = std::vector<Py_UCS4>;

// The code points of a text, read in place.
class TextView {
public:
    explicit TextView(py::handle text)
        : kind_(PyUnicode_KIND(text.ptr())), data_(PyUnicode_DATA(text.ptr())),
          length_(PyUnicode_GET_LENGTH(text.ptr())) {}
    Py_ssize_t size() const { return length_; }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

private:
    int kind_;
    const void* data_;
    Py_ssize_t length_;
};

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
    return -1;
}

// Whether the `digits` hex digits (of either case) at `i` spell `value`.
bool hex_at(const TextView& text, Py_ssize_t i, int digits, Py_UCS4 value) {
    if (i + digits > text.size()) return false;
    Py_UCS4 read = 0;
    for (Py_ssize_t k = i; k < i + digits; ++k) {
        const int digit = hex_value(text[k]);
        if (digit < 0) return false;
        read = read * 16 + static_cast<Py_UCS4>(digit);
    }
    return read == value;
}

// The UTF-8 bytes of one code point.
std::vector<Py_UCS4> utf8_bytes(Py_UCS4 c) {
    if (c < 0x80) return {c};
    if (c < 0x800) return {0xC0 | (c >> 6), 0x80 | (c & 0x3F)};
    if (c < 0x10000) return {0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)};
    return {0xF0 | (c >> 18), 0x80 | ((c >> 12) & 0x3F), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)};
}

// Every place in `text` where one character `c` of a key, written from `i` on, can
// end: the character itself, its percent-encoding (of its UTF-8 bytes), JSON's
// "\uXXXX" and, for "/", a quote and a backslash, JSON's short escapes.
void character_ends(const TextView& text, Py_ssize_t i, Py_UCS4 c, std::vector<Py_ssize_t>& ends) {
    if (i >= text.size()) return;
    const Py_UCS4 first = text[i];
    if (first == c) ends.push_back(i + 1);
    if (first == '%') {
        Py_ssize_t at = i;
        bool written = true;
        for (Py_UCS4 byte : utf8_bytes(c)) {
            if (at >= text.size() || text[at] != '%' || !hex_at(text, at + 1, 2, byte)) {
                written = false;
                break;
            }
            at += 3;
        }
        if (written) ends.push_back(at);
    }
    if (first == '\\' && i + 1 < text.size()) {
        const Py_UCS4 second = text[i + 1];
        if (second == 'u' && c <= 0xFFFF && hex_at(text, i + 2, 4, c)) ends.push_back(i + 6);
        if (second == c && (c == '/' || c == '"' || c == '\\')) ends.push_back(i + 2);
    }
}

// Where the longest writing of `key` that starts at `i` ends; -1 when none starts there.
Py_ssize_t key_end(const TextView& text, Py_ssize_t i, const CodePoints& key) {
    std::vector<Py_ssize_t> reached{i};
    std::vector<Py_ssize_t> next;
    for (Py_UCS4 c : key) {
        next.clear();
        for (Py_ssize_t at : reached) character_ends(text, at, c, next);
        if (next.empty()) return -1;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        reached.swap(next);
    }
    return reached.back();
}

bool holds_at(const TextView& text, Py_ssize_t i, const char* word, bool any_case) {
    for (Py_ssize_t k = 0; word[k] != '\0'; ++k) {
        if (i + k >= text.size()) return false;
        Py_UCS4 c = text[i + k];
        if (any_case && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c != static_cast<Py_UCS4>(word[k])) return false;
    }
    return true;
}

// Whether the text holds anything the shape patterns of SecretMask could match.
bool has_key_shape(const TextView& text) {
    for (Py_ssize_t i = 0; i < text.size(); ++i) {
        const Py_UCS4 c = text[i];
        if ((c == 's' && holds_at(text, i, "sk-", false)) || (c == 'A' && holds_at(text, i, "AIza", false)) ||
            ((c == 'k' || c == 'K') && holds_at(text, i, "key=", true)))
            return true;
    }
    return false;
}

// Masks the keys in texts. Built once per masking, as a body can hold a million texts:
// each is scanned in place, and only a text holding something shaped like a key goes
// through the patterns.
class SecretMask {
public:
    explicit SecretMask(const std::vector<py::object>& keys) {
        for (const py::object& key : keys) {
            if (!PyUnicode_Check(key.ptr()) || py::len(key) == 0) continue;
            TextView view(key);
            CodePoints points;
            for (Py_ssize_t i = 0; i < view.size(); ++i) points.push_back(view[i]);
            if (std::find(keys_.begin(), keys_.end(), points) == keys_.end()) keys_.push_back(points);
        }
        py::object compile = cm::import_attr("re", "compile");
        // Shapes of OpenAI and Google keys, and keys carried in a query string.
        shapes_ = compile(R"(sk-[A-Za-z0-9_\-]{8,}|AIza[0-9A-Za-z_\-]{20,})").attr("sub");
        query_key_ = compile(R"((?i)(\bkey=)[^&\s'"]+)").attr("sub");
    }

    // `text` (a str) with the keys replaced by "***"; the very object when it holds none.
    py::object operator()(py::handle text) const {
        py::object masked = without_keys(text);
        if (!has_key_shape(TextView(masked))) return masked;
        py::object shaped = query_key_(R"(\1***)", shapes_("***", masked));
        return shaped.equal(masked) ? masked : shaped;
    }

private:
    py::object without_keys(py::handle text) const {
        const TextView view(text);
        CodePoints out;
        bool found = false;
        for (Py_ssize_t i = 0; i < view.size();) {
            const Py_UCS4 c = view[i];
            Py_ssize_t end = -1;
            for (const CodePoints& key : keys_)
                if (c == key[0] || c == '%' || c == '\\') end = std::max(end, key_end(view, i, key));
            if (end > i) {
                if (!found) {
                    out.reserve(static_cast<std::size_t>(view.size()));
                    for (Py_ssize_t k = 0; k < i; ++k) out.push_back(view[k]);
                    found = true;
                }
                out.insert(out.end(), {'*', '*', '*'});
                i = end;
                continue;
            }
            if (found) out.push_back(c);
            ++i;
        }
        if (!found) return py::reinterpret_borrow<py::object>(text);
        return cm::from_code_points(out);
    }

    std::vector<CodePoints> keys_;
    py::object shapes_;
    py::object query_key_;
};

// One container being rebuilt by masked_value: its items as a snapshot (a dict's as
// key, value, key, value, ...) and, once one of them changed, those done so far.
struct Rebuild {
    py::object original;
    py::tuple items;
    std::size_t next = 0;
    py::object done;  // a list, made when the first item changes
};

bool is_walked_container(py::handle value) {
    return PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr());
}

// The items of a list, tuple or dict, taken without calling back into Python (a
// decoded body holds a million of them).
py::tuple snapshot(py::handle container) {
    if (!PyDict_CheckExact(container.ptr())) {
        py::tuple out = py::reinterpret_steal<py::tuple>(PySequence_Tuple(container.ptr()));
        if (!out) throw py::error_already_set();
        return out;
    }
    py::tuple out(static_cast<std::size_t>(2 * PyDict_Size(container.ptr())));
    Py_ssize_t position = 0;
    Py_ssize_t i = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(container.ptr(), &position, &key, &value)) {
        PyTuple_SET_ITEM(out.ptr(), i++, Py_NewRef(key));
        PyTuple_SET_ITEM(out.ptr(), i++, Py_NewRef(value));
    }
    return out;
}

// Records the item just walked (at `next` - 1) in its masked form.
void keep(Rebuild& frame, const py::object& masked, py::handle item) {
    if (!frame.done) {
        if (masked.is(item)) return;
        py::list done;
        for (std::size_t k = 0; k + 1 < frame.next; ++k) done.append(frame.items[k]);
        frame.done = done;
    }
    frame.done.cast<py::list>().append(masked);
}

py::object rebuilt(const Rebuild& frame) {
    if (!frame.done) return frame.original;
    py::list done = frame.done.cast<py::list>();
    if (PyTuple_CheckExact(frame.original.ptr())) return py::tuple(done);
    if (PyList_CheckExact(frame.original.ptr())) return std::move(done);
    py::dict out;
    for (std::size_t i = 0; i + 1 < done.size(); i += 2) out[done[i]] = done[i + 1];
    return std::move(out);
}

// `value` with the keys masked in every text it holds, at any depth, lists, tuples and
// dicts followed (walked as snapshots, with a stack of our own rather than the C
// stack); the very object when nothing changed. A container met again while it is
// being rebuilt (a cycle; decoded JSON has none) is kept as it is there.
py::object masked_value(py::handle value, const SecretMask& mask) {
    std::vector<Rebuild> stack;
    std::unordered_set<PyObject*> open;
    // The value's masked form when it has no items to walk; else its frame is pushed.
    auto visit = [&](py::handle item) -> py::object {
        py::object original = py::reinterpret_borrow<py::object>(item);
        if (PyUnicode_Check(item.ptr())) return mask(original);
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
            keep(stack.back(), masked, item);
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
        keep(stack.back(), done, original);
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
void mask_headers(const py::object& headers, const SecretMask& mask) {
    py::list items(headers.attr("items")());
    for (py::handle pair : items) {
        py::object value = pair[py::int_(1)];
        py::object masked = masked_value(value, mask);
        if (!masked.is(value)) headers[pair[py::int_(0)]] = masked;
    }
}

// A request's address: a redirect can lead to one that holds the key, in the clear or
// percent-encoded. Replaced by an address of the same type.
void mask_url(const py::object& request, const SecretMask& mask) {
    py::object url = request.attr("url");
    py::str text(url);
    py::object masked = mask(text);
    if (!masked.is(text)) request.attr("url") = py::type::handle_of(url)(masked);
}

// A response's body, as `.content`, `.text` and `.json()` give it: a service that
// echoes the key holds it there, in the clear or escaped in its JSON ("\u002d" for
// "-"), whether or not the body decodes. Encoded back in the response's own encoding.
void mask_body(const py::object& response, const SecretMask& mask) {
    if (!PyBytes_Check(cm::getattr_or(response, "_content", py::none()).ptr())) return;  // never read
    py::object text = response.attr("text");
    py::object masked = mask(text);
    if (masked.is(text)) return;
    py::object encoding = response.attr("encoding");
    response.attr("_content") = masked.attr("encode")(encoding.is_none() ? py::str("utf-8") : encoding, "replace");
    response.attr("_text") = masked;
}

// What the transport keeps beside the headers as bytes, such as a response's reason
// phrase, which shows in its repr() and which a service may fill with the key.
void mask_extensions(const py::object& message, const SecretMask& mask) {
    py::object extensions = cm::getattr_or(message, "extensions", py::none());
    if (!PyDict_Check(extensions.ptr())) return;
    for (py::handle pair : py::list(extensions.attr("items")())) {
        py::object value = pair[py::int_(1)];
        if (!PyBytes_Check(value.ptr())) continue;
        py::object text = value.attr("decode")("latin-1");
        py::object masked = mask(text);
        if (!masked.is(text)) extensions[pair[py::int_(0)]] = masked.attr("encode")("latin-1", "replace");
    }
}

// `message` and every request and response it leads to: a response's own request, the
// redirects before it and the request a redirect would make next.
void mask_http(const py::object& message, const SecretMask& mask) {
    std::vector<py::object> pending{message};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(current.ptr()).second) continue;
        const bool request = is_http(current, "Request");
        if (!request && !is_http(current, "Response")) continue;
        mask_headers(current.attr("headers"), mask);
        mask_extensions(current, mask);
        if (request) {
            mask_url(current, mask);
            continue;
        }
        mask_body(current, mask);
        pending.push_back(cm::getattr_or(current, "_request", py::none()));
        pending.push_back(cm::getattr_or(current, "next_request", py::none()));
        for (py::handle earlier : cm::list_snapshot(current.attr("history")))
            pending.push_back(py::reinterpret_borrow<py::object>(earlier));
    }
}

void mask_one(const py::object& exception, const SecretMask& mask) {
    py::object args = exception.attr("args");
    py::object masked_args = masked_value(args, mask);
    if (!masked_args.is(args)) exception.attr("args") = masked_args;
    // A text that failed to encode (a header holding the key) is kept outside the
    // arguments as well.
    if (PyObject_IsInstance(exception.ptr(), PyExc_UnicodeError) == 1) {
        py::object object = cm::getattr_or(exception, "object", py::none());
        py::object masked = masked_value(object, mask);
        if (!masked.is(object)) exception.attr("object") = masked;
    }
    py::object attributes = cm::getattr_or(exception, "__dict__", py::none());
    if (!PyDict_Check(attributes.ptr())) return;
    py::list items(attributes.attr("items")());
    for (py::handle pair : items) {
        py::object value = pair[py::int_(1)];
        py::object masked = masked_value(value, mask);
        if (!masked.is(value)) attributes[pair[py::int_(0)]] = masked;
        mask_http(masked, mask);
    }
}

}  // namespace

py::str mask_secrets(py::handle text, const std::vector<py::object>& keys) {
    return SecretMask(keys)(py::str(text));
}

std::vector<py::object> agent_keys(py::handle self) {
    py::object client = cm::getattr_or(self, "client", py::none());
    // OpenAI's client keeps the key it sends as `api_key`, Google's on its API client.
    py::object google = cm::getattr_or(client, "_api_client", py::none());
    return {cm::getattr_or(self, "api_key", py::none()), cm::getattr_or(client, "api_key", py::none()),
            cm::getattr_or(google, "api_key", py::none())};
}

void mask_key_in_exception(py::handle exception, const std::vector<py::object>& keys) {
    const SecretMask mask(keys);
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(exception)};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (current.is_none() || !PyExceptionInstance_Check(current.ptr())) continue;
        if (!seen.insert(current.ptr()).second) continue;
        mask_one(current, mask);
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
