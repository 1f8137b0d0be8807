// Classes: the class builder and the trampolines it compiles.
#include "kv/classes.hpp"

#include "kv/errors.hpp"
#include "kv/wire.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace kv {

namespace {

// Splits a parameter list at top-level commas.
std::vector<std::string> split_params(const std::string& params) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char ch : params) {
        if (quote) {
            cur += ch;
            if (ch == quote) quote = 0;
            continue;
        }
        if (ch == '\'' || ch == '"') quote = ch;
        if (ch == '(' || ch == '[' || ch == '{') ++depth;
        if (ch == ')' || ch == ']' || ch == '}') --depth;
        if (ch == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// "self, a: int = 1, *args, b, **kw" -> "self, a, args, b, kw": every
// parameter reaches the body positionally (varargs as a tuple, varkw as a dict).
std::string forward_args(const std::string& params) {
    std::string out;
    for (const std::string& raw : split_params(params)) {
        std::string p = trim(raw);
        if (p.empty() || p == "*" || p == "/") continue;
        while (!p.empty() && p[0] == '*') p.erase(0, 1);
        size_t cut = p.find_first_of(":=");
        std::string name = trim(cut == std::string::npos ? p : p.substr(0, cut));
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

namespace {

// A module's trampolines as linecache holds them: each new one is appended.
struct Text {
    size_t lines = 0;  // so far: where the next one starts
    size_t size = 0;   // in bytes
    py::list cached;   // the lines, the list linecache holds
};

// Compiles a trampoline under the file name "<module>", e.g. "<kavrel.agent.agent>",
// so that a traceback names the module the kit was entered by. The module's
// trampolines read as one text, kept in linecache under that name: each is
// compiled at its own lines of it, and a traceback shows the line.
void compile_trampoline(const std::string& module, const std::string& src, py::dict ns) {
    static auto* texts = new std::unordered_map<std::string, Text>();  // under the GIL
    std::string filename = "<" + module + ">";
    Text& text = (*texts)[filename];
    py::object code = builtin("compile")(std::string(text.lines, '\n') + src, filename, "exec");
    // src ends with a newline, as every generated text does.
    for (size_t at = 0, nl; at < src.size(); at = nl + 1) {
        nl = src.find('\n', at);
        text.cached.append(py::str(src.substr(at, nl + 1 - at)));
        ++text.lines;
    }
    text.size += src.size();
    py::module_::import("linecache").attr("cache")[py::str(filename)] =
        py::make_tuple(text.size, py::none(), text.cached, filename);
    builtin("exec")(code, ns);
}

}  // namespace

py::object make_function(const std::string& module, const std::string& qualname, const char* params,
                         Kind kind, py::object body) {
    detail::require_wired(qualname);
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    std::string args = forward_args(params);
    std::string src;
    if (body.is_none()) {
        src = (kind == Kind::Coroutine ? "async def " : "def ") + name + "(" + params + "):\n return None\n";
        if (kind == Kind::AsyncGen)
            src = "async def " + name + "(" + params + "):\n return\n yield\n";
    } else if (kind == Kind::Coroutine) {
        src = "async def " + name + "(" + params + "):\n return await _impl(" + args + ")\n";
    } else if (kind == Kind::AsyncGen) {
        src = "async def " + name + "(" + params + "):\n async for _v in _impl(" + args + "):\n  yield _v\n";
    } else {
        src = "def " + name + "(" + params + "):\n return _impl(" + args + ")\n";
    }
    py::dict ns;
    ns["__name__"] = module;
    ns["_impl"] = body;
    // The trampoline template above is the only Python text the kit runs.
    compile_trampoline(module, src, ns);
    py::object fn = ns[py::str(name)];
    fn.attr("__qualname__") = qualname;
    return fn;
}

py::object fast_function(const char* name, const std::string& qualname, const char* params, FastCall body) {
    detail::require_wired(qualname);
    py::list names;
    names.append(py::str(qualname));
    for (const std::string& arg : split_params(forward_args(params)))
        if (!trim(arg).empty()) names.append(py::str(trim(arg)));
    // Kept for the function's life, which is the process's.
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(body)),
                                METH_FASTCALL, nullptr};
    PyObject* fn = PyCFunction_New(def, py::tuple(names).ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

Class::Class(py::module_ m, const char* name, py::tuple bases)
    : module_(std::move(m)), name_(name), bases_(std::move(bases)) {
    detail::require_wired(name_);
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = name_;
}

Class::Class(py::module_ m, const char* name, std::initializer_list<py::handle> bases)
    : Class(std::move(m), name, [&] {
          py::tuple t(bases.size());
          size_t i = 0;
          for (py::handle b : bases) t[i++] = py::reinterpret_borrow<py::object>(b);
          return t;
      }()) {}

Class& Class::add(const char* name, const char* params, Kind kind, py::object body) {
    Kind fn_kind = (kind == Kind::Static || kind == Kind::ClassMethod) ? Kind::Plain : kind;
    py::object fn =
        make_function(py::str(module_.attr("__name__")), name_ + "." + name, params, fn_kind, std::move(body));
    last_ = fn;
    if (kind == Kind::Static)
        ns_[name] = builtin("staticmethod")(fn);
    else if (kind == Kind::ClassMethod)
        ns_[name] = builtin("classmethod")(fn);
    else
        ns_[name] = fn;
    return *this;
}

Class& Class::def_abstract(const char* name, const char* params, Kind kind) {
    add(name, params, kind, py::none());
    return abstract();
}

Class& Class::abstract() {
    last_.attr("__isabstractmethod__") = true;
    return *this;
}

Class& Class::annotate(py::dict annotations) {
    last_.attr("__annotations__") = annotations;
    return *this;
}

Class& Class::add_property(const char* name, py::object getter, py::object setter) {
    ns_[name] = builtin("property")(getter, setter);
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

PyObject* wrong_arity(PyObject* names, Py_ssize_t given) noexcept {
    // Python's own texts, e.g. "f() missing 2 required positional arguments:
    // 'a' and 'b'", "f() takes 1 positional argument but 2 were given".
    Py_ssize_t expected = PyTuple_GET_SIZE(names) - 1;
    std::string text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, 0));
    text += "() ";
    if (given < expected) {
        Py_ssize_t missing = expected - given;
        text += "missing " + std::to_string(missing) + " required positional argument" +
                (missing == 1 ? ": " : "s: ");
        for (Py_ssize_t i = given; i < expected; ++i) {
            if (i > given) text += missing == 2 ? " and " : (i == expected - 1 ? ", and " : ", ");
            text += '\'';
            text += PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, i + 1));
            text += '\'';
        }
    } else {
        text += "takes " + std::to_string(expected) + " positional argument" + (expected == 1 ? "" : "s") +
                " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    }
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

py::object Class::finish() {
    py::dict ns = ns_;
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), fill);
    module_.attr(name_.c_str()) = cls;
    return cls;
}


}  // namespace kv
