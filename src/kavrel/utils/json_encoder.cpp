// JSON encoder for records that carry protobuf messages: a message becomes the
// object of protobuf's JSON mapping (camelCase field names, 64-bit integers as
// text, bytes in base64); anything else the base encoder cannot take fails.
// For the step publisher it also writes records of texts and wire-schema
// messages straight from the messages' wire bytes, in the very same text.
#include "kv.hpp"
#include "json_encoder_api.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator message_attr, json_format_attr, json_attr;

// ---------------------------------------------------------------- JSON text pieces

const char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    char buf[6] = {'\\', 'u', hex_digits[(unit >> 12) & 0xf], hex_digits[(unit >> 8) & 0xf],
                   hex_digits[(unit >> 4) & 0xf], hex_digits[unit & 0xf]};
    out.append(buf, 6);
}

// One code point as json.dumps writes it with ensure_ascii.
void append_code_point(std::string& out, uint32_t c) {
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
        out.push_back(static_cast<char>(c));
        return;
    }
    switch (c) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        case '\b': out.append("\\b"); return;
        case '\f': out.append("\\f"); return;
        default: break;
    }
    if (c >= 0x10000) {
        uint32_t v = c - 0x10000;
        append_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
        append_u_escape(out, 0xdc00 | (v & 0x3ff));
    } else {
        append_u_escape(out, c);
    }
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// The first byte from p on that is not plain_ascii, or end; 16 bytes a step
// where SSE2 is there (long base64 runs pass through here).
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed, bytes from 0x80 up compare below 0x20 as control bytes do.
        __m128i escaped = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
        int mask = _mm_movemask_epi8(escaped);
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && plain_ascii(*p)) ++p;
    return p;
}

// Valid UTF-8 in (protobuf checks strings when they are set), JSON string out.
void append_utf8_string(std::string& out, const char* s, size_t n) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const auto* end = p + n;
    while (p < end) {
        const auto* run = p;
        p = skip_plain(p, end);
        out.append(reinterpret_cast<const char*>(run), p - run);
        if (p == end) break;
        uint32_t c = *p;
        int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        if (extra) c &= (0x3f >> extra);
        ++p;
        for (int i = 0; i < extra && p < end; ++i, ++p) c = (c << 6) | (*p & 0x3f);
        append_code_point(out, c);
    }
    out.push_back('"');
}

void append_ascii_string(std::string& out, const char* s, size_t n) { append_utf8_string(out, s, n); }

int append_py_string(std::string& out, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "expected str");
        return -1;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* p = static_cast<const unsigned char*>(data);
        Py_ssize_t i = 0;
        while (i < n) {
            Py_ssize_t run = i;
            i = skip_plain(p + i, p + n) - p;
            out.append(reinterpret_cast<const char*>(p + run), i - run);
            if (i < n) append_code_point(out, p[i++]);
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) append_code_point(out, PyUnicode_READ(kind, data, i));
    }
    out.push_back('"');
    return 0;
}

// A finite double as Python's repr writes it: shortest round-trip digits,
// positional from 1e-4 up to 1e16, else d.ddde+XX.
void append_float_repr(std::string& out, double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
    *res.ptr = '\0';
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[32];
    int nd = 0;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    int exp = std::atoi(p + 1);
    int decpt = exp + 1;
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<size_t>(-decpt), '0');
            out.append(digits, nd);
        } else if (decpt >= nd) {
            out.append(digits, nd);
            out.append(static_cast<size_t>(decpt - nd), '0');
            out.append(".0");
        } else {
            out.append(digits, decpt);
            out.push_back('.');
            out.append(digits + decpt, nd - decpt);
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        char e[8];
        int len = std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out.append(e, len);
    }
}

// Infinities and NaN become the mapping's texts; callers write finite values.
bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("\"NaN\"");
        return true;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "\"-Infinity\"" : "\"Infinity\"");
        return true;
    }
    return false;
}

// A float field's value: the fewest digits (from 6) that read back as the same float.
void append_float32(std::string& out, float f) {
    double original = f;
    if (append_non_finite(out, original)) return;
    double rounded = original;
    for (int precision = 6; precision <= 17; ++precision) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", precision, original);
        rounded = std::strtod(buf, nullptr);
        if (static_cast<double>(static_cast<float>(rounded)) == original) break;
    }
    append_float_repr(out, rounded);
}

const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 digits for every 12-bit value, as they lie in memory.
const std::array<std::array<char, 2>, 4096> base64_pairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (int i = 0; i < 4096; ++i) pairs[i] = {base64_digits[i >> 6], base64_digits[i & 63]};
    return pairs;
}();

#ifdef __x86_64__
// Twelve bytes (sixteen digits) a step while sixteen can be read, with SSSE3:
// each 3-byte group is spread over a 32-bit lane, its four 6-bit values moved
// into the lane's bytes, and each value turned into its digit by adding the
// offset of its range. Returns how many bytes it took.
__attribute__((target("ssse3"))) size_t base64_ssse3(const uint8_t* p, size_t n, char* o) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    for (; i + 16 <= n; i += 12) {
        __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
        __m128i first = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        __m128i second = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        __m128i values = _mm_or_si128(first, second);
        // 0-25 -> 13 ('A'), 26-51 -> 0 ('a'), 52-61 -> 1-10 ('0'), 62 -> 11 ('+'), 63 -> 12 ('/').
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
        __m128i digits = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), digits);
        o += 16;
    }
    return i;
}

const bool has_ssse3 = __builtin_cpu_supports("ssse3");
#endif

void append_base64(std::string& out, const uint8_t* p, size_t n) {
    out.push_back('"');
    size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4);
    char* o = &out[start];
    size_t i = 0;
#ifdef __x86_64__
    if (has_ssse3) {
        i = base64_ssse3(p, n, o);
        o += i / 3 * 4;
    }
#endif
    // Six bytes (eight digits) a step while eight bytes can be read.
    for (; i + 8 <= n; i += 6) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v = __builtin_bswap64(v) >> 16;  // the six bytes, big-endian, in the low 48 bits
        std::memcpy(o, base64_pairs[(v >> 36) & 0xfff].data(), 2);
        std::memcpy(o + 2, base64_pairs[(v >> 24) & 0xfff].data(), 2);
        std::memcpy(o + 4, base64_pairs[(v >> 12) & 0xfff].data(), 2);
        std::memcpy(o + 6, base64_pairs[v & 0xfff].data(), 2);
        o += 8;
    }
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        std::memcpy(o, base64_pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, base64_pairs[v & 0xfff].data(), 2);
        o += 4;
    }
    if (i < n) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        *o++ = base64_digits[v >> 18];
        *o++ = base64_digits[(v >> 12) & 63];
        *o++ = i + 1 < n ? base64_digits[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    out.push_back('"');
}

template <class I>
void append_int(std::string& out, I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

template <class I>
void append_quoted_int(std::string& out, I v) {
    out.push_back('"');
    append_int(out, v);
    out.push_back('"');
}

// ---------------------------------------------------------------- schema

// protobuf's FieldDescriptor.TYPE_* numbers.
enum FieldType : int {
    kDouble = 1, kFloat = 2, kInt64 = 3, kUint64 = 4, kInt32 = 5, kFixed64 = 6, kFixed32 = 7, kBool = 8,
    kString = 9, kGroup = 10, kMessage = 11, kBytes = 12, kUint32 = 13, kEnum = 14, kSfixed32 = 15,
    kSfixed64 = 16, kSint32 = 17, kSint64 = 18,
};

struct FieldInfo {
    uint32_t number = 0;
    int type = 0;
    bool repeated = false;
    bool map = false;
    int message = -1;     // nested message (or map entry) index
    std::string key;      // "jsonName": , ready to append
};

struct MessageInfo {
    std::vector<FieldInfo> fields;  // by field number, as ListFields orders them
    bool writable = true;           // false: a kind the writer leaves to MessageToDict
};

std::vector<MessageInfo> g_messages;
std::unordered_map<PyObject*, int> g_message_of_type;  // message class -> index

int schema_index(py::handle descriptor, std::unordered_map<PyObject*, int>& seen) {
    auto found = seen.find(descriptor.ptr());
    if (found != seen.end()) return found->second;
    int index = static_cast<int>(g_messages.size());
    seen[descriptor.ptr()] = index;
    g_messages.emplace_back();
    MessageInfo info;
    if (py::str(descriptor.attr("full_name")).cast<std::string>().rfind("google.protobuf.", 0) == 0) {
        info.writable = false;  // well-known types have JSON forms of their own
    }
    for (py::handle field : descriptor.attr("fields")) {
        FieldInfo f;
        f.number = field.attr("number").cast<uint32_t>();
        f.type = field.attr("type").cast<int>();
        f.repeated = field.attr("is_repeated").cast<bool>();
        if (kv::truth(field.attr("is_extension")) || f.type == kGroup || f.type == kEnum) info.writable = false;
        std::string name = field.attr("json_name").cast<std::string>();
        append_utf8_string(f.key, name.data(), name.size());
        f.key.append(": ");
        if (f.type == kMessage) {
            py::object nested = field.attr("message_type");
            f.map = nested.attr("GetOptions")().attr("map_entry").cast<bool>();
            f.message = schema_index(nested, seen);
        }
        info.fields.push_back(std::move(f));
    }
    std::sort(info.fields.begin(), info.fields.end(),
              [](const FieldInfo& a, const FieldInfo& b) { return a.number < b.number; });
    g_messages[index] = std::move(info);
    return index;
}

void build_schema(py::module_ api) {
    std::unordered_map<PyObject*, int> seen;
    for (auto item : py::dict(api.attr("DESCRIPTOR").attr("message_types_by_name"))) {
        int index = schema_index(item.second, seen);
        py::object cls = api.attr(item.first);
        g_message_of_type[cls.inc_ref().ptr()] = index;  // kept for the interpreter's life
    }
    // A message is writable only if everything it holds is.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto& m : g_messages) {
            if (!m.writable) continue;
            for (auto& f : m.fields) {
                if (f.message >= 0 && !g_messages[f.message].writable) {
                    m.writable = false;
                    changed = true;
                    break;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- wire reading

struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    bool varint(uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64 && p < end; shift += 7) {
            uint8_t b = *p++;
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool fixed(void* dst, size_t n) {
        if (static_cast<size_t>(end - p) < n) return false;
        std::memcpy(dst, p, n);
        p += n;
        return true;
    }
};

// One field occurrence: its value for varint/fixed kinds, its bytes for the rest.
struct Item {
    uint32_t number = 0;
    int wire = 0;
    uint64_t value = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

bool next_item(Reader& r, Item& it) {
    uint64_t tag;
    if (!r.varint(tag)) return false;
    it.number = static_cast<uint32_t>(tag >> 3);
    it.wire = static_cast<int>(tag & 7);
    switch (it.wire) {
        case 0: return r.varint(it.value);
        case 1: return r.fixed(&it.value, 8);
        case 5: {
            uint32_t v;
            if (!r.fixed(&v, 4)) return false;
            it.value = v;
            return true;
        }
        case 2: {
            uint64_t n;
            if (!r.varint(n) || n > static_cast<uint64_t>(r.end - r.p)) return false;
            it.data = r.p;
            it.size = static_cast<size_t>(n);
            r.p += n;
            return true;
        }
        default: return false;  // groups: never in a proto3 schema
    }
}

int scalar_wire(int type) {
    switch (type) {
        case kDouble: case kFixed64: case kSfixed64: return 1;
        case kFloat: case kFixed32: case kSfixed32: return 5;
        case kString: case kBytes: case kMessage: return 2;
        default: return 0;
    }
}

bool write_message(std::string& out, int index, const uint8_t* data, size_t size, int depth);

bool write_scalar(std::string& out, int type, uint64_t v) {
    switch (type) {
        case kDouble: {
            double d;
            std::memcpy(&d, &v, 8);
            if (!append_non_finite(out, d)) append_float_repr(out, d);
            return true;
        }
        case kFloat: {
            uint32_t bits = static_cast<uint32_t>(v);
            float f;
            std::memcpy(&f, &bits, 4);
            append_float32(out, f);
            return true;
        }
        case kInt64: case kSfixed64: append_quoted_int(out, static_cast<int64_t>(v)); return true;
        case kUint64: case kFixed64: append_quoted_int(out, v); return true;
        case kSint64: append_quoted_int(out, static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1))); return true;
        case kInt32: case kSfixed32: append_int(out, static_cast<int32_t>(static_cast<uint32_t>(v))); return true;
        case kUint32: case kFixed32: append_int(out, static_cast<uint32_t>(v)); return true;
        case kSint32: {
            uint32_t u = static_cast<uint32_t>(v);
            append_int(out, static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1)));
            return true;
        }
        case kBool: out.append(v ? "true" : "false"); return true;
        default: return false;
    }
}

bool write_value(std::string& out, const FieldInfo& f, const Item& it, int depth) {
    switch (f.type) {
        case kString: append_utf8_string(out, reinterpret_cast<const char*>(it.data), it.size); return true;
        case kBytes: append_base64(out, it.data, it.size); return true;
        case kMessage: return write_message(out, f.message, it.data, it.size, depth + 1);
        default: return write_scalar(out, f.type, it.value);
    }
}

// Elements of a repeated scalar field, packed or not, in order.
bool write_repeated(std::string& out, const FieldInfo& f, const uint8_t* data, size_t size, int depth) {
    out.push_back('[');
    bool first = true;
    Reader r{data, data + size};
    Item it;
    int wire = scalar_wire(f.type);
    while (r.p < r.end) {
        if (!next_item(r, it)) return false;
        if (it.number != f.number) continue;
        if (it.wire == 2 && wire != 2) {  // packed run
            Reader run{it.data, it.data + it.size};
            while (run.p < run.end) {
                uint64_t v = 0;
                bool ok;
                if (wire == 0) {
                    ok = run.varint(v);
                } else if (wire == 1) {
                    ok = run.fixed(&v, 8);
                } else {
                    uint32_t v32 = 0;
                    ok = run.fixed(&v32, 4);
                    v = v32;
                }
                if (!ok) return false;
                if (!first) out.append(", ");
                first = false;
                if (!write_scalar(out, f.type, v)) return false;
            }
        } else {
            if (it.wire != wire) return false;
            if (!first) out.append(", ");
            first = false;
            if (!write_value(out, f, it, depth)) return false;
        }
    }
    out.push_back(']');
    return true;
}

// A map's entries, in the order Python iterates the map: the reverse of the
// order in which the serializer wrote them.
bool write_map(std::string& out, const FieldInfo& f, const uint8_t* data, size_t size, int depth) {
    const MessageInfo& entry = g_messages[f.message];
    const FieldInfo* key_field = nullptr;
    const FieldInfo* value_field = nullptr;
    for (const auto& ef : entry.fields) (ef.number == 1 ? key_field : value_field) = &ef;
    if (!key_field || !value_field) return false;

    std::vector<std::pair<const uint8_t*, size_t>> entries;
    Reader r{data, data + size};
    Item it;
    while (r.p < r.end) {
        if (!next_item(r, it)) return false;
        if (it.number == f.number) {
            if (it.wire != 2) return false;
            entries.emplace_back(it.data, it.size);
        }
    }
    out.push_back('{');
    bool first = true;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        Item key, value;
        bool has_key = false, has_value = false;
        Reader er{e->first, e->first + e->second};
        while (er.p < er.end) {
            if (!next_item(er, it)) return false;
            if (it.number == 1) key = it, has_key = true;
            else if (it.number == 2) value = it, has_value = true;
        }
        if (!first) out.append(", ");
        first = false;
        // The key as str(key) gives it, then as a JSON text.
        std::string key_text;
        if (key_field->type == kString) {
            key_text.assign(has_key ? reinterpret_cast<const char*>(key.data) : "", has_key ? key.size : 0);
        } else if (key_field->type == kBool) {
            key_text = has_key && key.value ? "true" : "false";
        } else {
            if (!write_scalar(key_text, key_field->type, has_key ? key.value : 0)) return false;
            if (!key_text.empty() && key_text.front() == '"') key_text = key_text.substr(1, key_text.size() - 2);
        }
        append_utf8_string(out, key_text.data(), key_text.size());
        out.append(": ");
        if (has_value) {
            if (!write_value(out, *value_field, value, depth)) return false;
        } else if (value_field->type == kMessage) {
            out.append("{}");
        } else if (value_field->type == kString || value_field->type == kBytes) {
            out.append("\"\"");
        } else if (!write_scalar(out, value_field->type, 0)) {
            return false;
        }
    }
    out.push_back('}');
    return true;
}

bool write_message(std::string& out, int index, const uint8_t* data, size_t size, int depth) {
    if (depth > 200) return false;  // deeper than the wire allows: left to MessageToDict
    const MessageInfo& m = g_messages[index];
    out.push_back('{');
    bool first = true;
    Item it;
    for (const FieldInfo& f : m.fields) {
        // Present? For a singular field the last occurrence counts.
        Reader r{data, data + size};
        bool present = false;
        Item last;
        while (r.p < r.end) {
            if (!next_item(r, it)) return false;
            if (it.number == f.number) {
                present = true;
                last = it;
            }
        }
        if (!present) continue;
        if (!first) out.append(", ");
        first = false;
        out.append(f.key);
        bool ok;
        if (f.map) {
            ok = write_map(out, f, data, size, depth);
        } else if (f.repeated) {
            ok = write_repeated(out, f, data, size, depth);
        } else {
            ok = last.wire == scalar_wire(f.type) && write_value(out, f, last, depth);
        }
        if (!ok) return false;
    }
    out.push_back('}');
    return true;
}

// ---------------------------------------------------------------- records

PyObject* g_serialize_name = nullptr;  // "SerializeToString", interned

int message_index(PyObject* value) {
    auto found = g_message_of_type.find(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    if (found == g_message_of_type.end() || !g_messages[found->second].writable) return -1;
    return found->second;
}

int write_record(PyObject* record, std::string* out) {
    if (!PyDict_CheckExact(record)) return 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return 0;
        if (!(value == Py_None || PyUnicode_CheckExact(value) || message_index(value) >= 0)) return 0;
    }
    if (!out) return 1;

    size_t start = out->size();
    out->push_back('{');
    pos = 0;
    bool first = true;
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!first) out->append(", ");
        first = false;
        if (append_py_string(*out, key) < 0) return -1;
        out->append(": ");
        if (value == Py_None) {
            out->append("null");
        } else if (PyUnicode_CheckExact(value)) {
            if (append_py_string(*out, value) < 0) return -1;
        } else {
            Py_INCREF(value);  // the record may change while the call runs Python
            PyObject* wire = PyObject_CallMethodNoArgs(value, g_serialize_name);
            bool ok = false;
            if (wire && PyBytes_Check(wire)) {
                ok = write_message(*out, message_index(value), reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(wire)),
                                   static_cast<size_t>(PyBytes_GET_SIZE(wire)), 0);
            }
            Py_XDECREF(wire);
            Py_DECREF(value);
            if (!ok) {
                // Whatever this writer cannot take, MessageToDict gets to decide.
                PyErr_Clear();
                out->resize(start);
                return 0;
            }
        }
    }
    out->push_back('}');
    return 1;
}

int capture_record(PyObject* record, kv_json::Captured* out) {
    int writable = write_record(record, nullptr);
    if (writable <= 0) return writable;
    out->pieces.clear();
    auto text = [&]() -> std::string& {
        if (out->pieces.empty() || out->pieces.back().message >= 0) out->pieces.emplace_back();
        return out->pieces.back().bytes;
    };
    text().push_back('{');
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!first) text().append(", ");
        first = false;
        if (append_py_string(text(), key) < 0) return -1;
        text().append(": ");
        if (value == Py_None) {
            text().append("null");
        } else if (PyUnicode_CheckExact(value)) {
            if (append_py_string(text(), value) < 0) return -1;
        } else {
            int index = message_index(value);
            Py_INCREF(value);
            PyObject* wire = PyObject_CallMethodNoArgs(value, g_serialize_name);
            Py_DECREF(value);
            if (!wire || !PyBytes_Check(wire)) {
                Py_XDECREF(wire);
                PyErr_Clear();  // left to MessageToDict, as write_record does
                return 0;
            }
            kv_json::Captured::Piece piece;
            piece.message = index;
            piece.bytes.assign(PyBytes_AS_STRING(wire), static_cast<size_t>(PyBytes_GET_SIZE(wire)));
            Py_DECREF(wire);
            out->pieces.push_back(std::move(piece));
        }
    }
    text().push_back('}');
    return 1;
}

bool write_captured(const kv_json::Captured& record, std::string* out) {
    size_t start = out->size();
    for (const auto& piece : record.pieces) {
        if (piece.message < 0) {
            out->append(piece.bytes);
        } else if (!write_message(*out, piece.message, reinterpret_cast<const uint8_t*>(piece.bytes.data()),
                                  piece.bytes.size(), 0)) {
            out->resize(start);
            return false;
        }
    }
    return true;
}

const kv_json::RecordWriter g_writer = {write_record, append_ascii_string, append_py_string, capture_record,
                                        write_captured};

// The publisher's way for Python (tests and benchmarks): the text, or None.
py::object encode_record(py::handle record) {
    kv_json::Captured captured;
    int r = capture_record(record.ptr(), &captured);
    if (r < 0) throw py::error_already_set();
    std::string out;
    if (r == 0 || !write_captured(captured, &out)) return py::none();
    return py::str(out);
}

py::object encoder_default(py::object self, py::object o) {
    if (py::isinstance(o, message_attr.get())) return json_format_attr.get().attr("MessageToDict")(o);
    return json_attr.get().attr("JSONEncoder").attr("default")(self, o);
}

}  // namespace

PYBIND11_MODULE(json_encoder, m) {
    m.doc() = "JSON encoder that renders protobuf messages.";
    g_serialize_name = PyUnicode_InternFromString("SerializeToString");

    py::module_ json = py::module_::import("json");
    m.attr("json") = json;
    m.attr("json_format") = py::module_::import("google.protobuf.json_format");
    m.attr("Message") = py::module_::import("google.protobuf.message").attr("Message");
    build_schema(py::module_::import("kavrel.proto.kavrel.v1.main_pb2"));

    kv::Class(m, "JsonEncoder", {json.attr("JSONEncoder")})
        .def("default", "self, o", encoder_default)
        .finish();
    m.def("_encode_record", encode_record,
          "The record's JSON text as json.dumps(record, cls=JsonEncoder) writes it, when the record holds only "
          "texts, None and wire-schema messages; None otherwise.");
    m.attr("_record_writer") = py::capsule(&g_writer, kv_json::capsule_name);
    message_attr = kv::Collaborator(m, "Message");
    json_format_attr = kv::Collaborator(m, "json_format");
    json_attr = kv::Collaborator(m, "json");
}
