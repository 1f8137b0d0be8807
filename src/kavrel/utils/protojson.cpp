// protobuf's JSON mapping from wire bytes, with json.dumps's string escapes,
// base64 and Python's float text.
#include "protojson.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace protojson {

const char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    char buf[6] = {'\\', 'u', hex_digits[(unit >> 12) & 0xf], hex_digits[(unit >> 8) & 0xf],
                   hex_digits[(unit >> 4) & 0xf], hex_digits[unit & 0xf]};
    out.append(buf, 6);
}

// One code point as json.dumps writes it with ensure_ascii.
void append_code_point(std::string& out, uint32_t c) {
    // DEL (0x7f) is left out of the plain range, since json.dumps escapes it as well.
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

// Must agree with the first test of append_code_point and with the SSE2 comparison in skip_plain;
// otherwise a character would be escaped or not depending on where it lies in the text.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// The first byte from p on that is not plain_ascii, or end; 16 bytes a step
// where SSE2 is there (long base64 runs pass through here).
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    // Full blocks only, so the load never reads past end; the remaining bytes go through the loop
    // below.
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed, bytes from 0x80 up compare below 0x20 as control bytes do.
        __m128i escaped = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
        // Bit k of the mask stands for byte k, so the count of trailing zeros is the distance to
        // the first byte to escape: a quote after three letters gives 3.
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
        // The lead byte tells how many continuation bytes follow, and the shifted mask strips its
        // length bits. For é, c3 a9, one byte follows: c3 & 1f is 3, and (3 << 6) | 29 is e9 in
        // hex.
        int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        if (extra) c &= (0x3f >> extra);
        ++p;
        // The test against end keeps a sequence cut short from being read past the buffer.
        for (int i = 0; i < extra && p < end; ++i, ++p) c = (c << 6) | (*p & 0x3f);
        append_code_point(out, c);
    }
    out.push_back('"');
}


// A finite double as Python's repr writes it: shortest round-trip digits,
// positional from 1e-4 up to 1e16, else d.ddde+XX.
void append_float_repr(std::string& out, double v) {
    // Takes the shortest digits from to_chars and places the point anew. 1234.5 comes as
    // 1.2345e+03, giving the digits 12345 and decpt 4, hence 1234.5. The value must be finite, as
    // the parsing relies on an exponent being there.
    char buf[64];
    // One byte is held back for the terminator that atoi needs.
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
    // The number of digits before the decimal point, zero or negative when the value is below 0.1
    // or the point comes right before the first digit.
    int decpt = exp + 1;
    // The bounds are repr's: 0.0001 has decpt -3 and stays positional, 0.00001 has -4 and becomes
    // 1e-05; 1e15 has 16 and is written out, 1e16 has 17 and becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<size_t>(-decpt), '0');
            out.append(digits, nd);
        } else if (decpt >= nd) {
            // A whole number gets its zeros back and the .0 that marks a float: 1500 has the
            // digits 15 and decpt 4, so two zeros follow. Zero itself comes out as 0.0.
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
        // At least two exponent digits, as in repr: e-05, but e+300.
        int len = std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out.append(e, len);
    }
}

// Infinities and NaN become the mapping's texts; callers write finite values.
bool append_non_finite(std::string& out, double v) {
    // Returns true when it has written the value, so callers go on to the digits only on false.
    // The texts carry their own quotes, as JSON has no literal for these values.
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
    // Widened to double, 0.1f would print as 0.10000000149011612. Six digits give 0.1, which reads
    // back as the same float, so 0.1 is written. 16777216 takes eight digits, since six and seven
    // round to other floats.
    double original = f;
    if (append_non_finite(out, original)) return;
    double rounded = original;
    for (int precision = 6; precision <= 17; ++precision) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", precision, original);
        rounded = std::strtod(buf, nullptr);
        // Compared after narrowing to float: the decimal text has to name the same float, not the
        // same double.
        if (static_cast<double>(static_cast<float>(rounded)) == original) break;
    }
    append_float_repr(out, rounded);
}

const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 digits for every 12-bit value, as they lie in memory.
const std::array<std::array<char, 2>, 4096> base64_pairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    // The upper six bits of the index choose the first digit, the lower six the second.
    for (int i = 0; i < 4096; ++i) pairs[i] = {base64_digits[i >> 6], base64_digits[i & 63]};
    return pairs;
}();

#ifdef __x86_64__
// Twelve bytes (sixteen digits) a step while sixteen can be read, with SSSE3:
// each 3-byte group is spread over a 32-bit lane, its four 6-bit values moved
// into the lane's bytes, and each value turned into its digit by adding the
// offset of its range. Returns how many bytes it took.
__attribute__((target("ssse3"))) size_t base64_ssse3(const uint8_t* p, size_t n, char* o) {
    // Each lane gets bytes 1, 0, 2, 1 of its group, so that each of the four 6-bit values lies
    // whole within one 16-bit half, where the multiplications can shift it.
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // What to add to a value to get its digit, by range number. Value 62 is in range 11, and '+' -
    // 62 + 62 is '+'.
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    // Sixteen bytes are loaded but twelve used, hence the bound of 16 and the step of 12. The
    // caller encodes what is left.
    for (; i + 16 <= n; i += 12) {
        __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
        // The multiplications serve as a separate shift for each 16-bit half: the high product
        // moves the first and third values right by 10 and 6 bits, the low product moves the
        // second and fourth left by 4 and 8.
        __m128i first = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        __m128i second = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        __m128i values = _mm_or_si128(first, second);
        // 0-25 -> 13 ('A'), 26-51 -> 0 ('a'), 52-61 -> 1-10 ('0'), 62 -> 11 ('+'), 63 -> 12 ('/').
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        // The saturating subtraction gives 0 for everything up to 51, so values below 26 need the
        // 13 put in here to tell upper from lower case.
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
        __m128i digits = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), digits);
        o += 16;
    }
    return i;
}

// Asked once at load. base64_ssse3 is compiled for SSSE3 whatever the build targets, so it may be
// called only when this is true.
const bool has_ssse3 = __builtin_cpu_supports("ssse3");
#endif

// Encodes in steps of falling size, each going on at byte i and digit o where the one before
// stopped. Each step takes whole 3-byte groups, so padding can occur only at the very end.
void append_base64(std::string& out, const uint8_t* p, size_t n) {
    out.push_back('"');
    size_t start = out.size();
    // The exact length is set up front, four digits for each group begun: 4 bytes give 8 digits.
    // The steps below then write through o without growing the string.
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
        // The swap turns the bytes as loaded on a little-endian machine into reading order, and
        // the shift drops the two that belong to the next step.
        v = __builtin_bswap64(v) >> 16;  // the six bytes, big-endian, in the low 48 bits
        std::memcpy(o, base64_pairs[(v >> 36) & 0xfff].data(), 2);
        std::memcpy(o + 2, base64_pairs[(v >> 24) & 0xfff].data(), 2);
        std::memcpy(o + 4, base64_pairs[(v >> 12) & 0xfff].data(), 2);
        std::memcpy(o + 6, base64_pairs[v & 0xfff].data(), 2);
        o += 8;
    }
    for (; i + 3 <= n; i += 3) {
        // For "Man" v is 0x4d616e; the halves 0x4d6 and 0x16e look up TW and Fu.
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        std::memcpy(o, base64_pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, base64_pairs[v & 0xfff].data(), 2);
        o += 4;
    }
    // One or two bytes are left, with zero bits filling the group: "M" becomes TQ== and "Ma"
    // becomes TWE=.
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


// A cursor over bytes it does not own. A failed read may already have moved p, so callers give up
// on the whole input rather than try again.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    // Seven bits a byte, lowest first, the top bit saying that more follow: ac 02 is 0x2c + (2 <<
    // 7) = 300. False when the input ends early or a tenth byte still asks for more.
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
        // Copied as the bytes lie, which fits the wire's little-endian order only on a host of the
        // same order.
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
    // Points into the bytes being read, which must outlive the item.
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Reads one tag and its payload: tag 0x0a is field 1 with wire type 2. Only the members that
// belong to the wire type are set, and a reused item keeps the others from before, so check wire
// before using value or data.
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
            // The length is compared in 64 bits with what is left before it is narrowed or added
            // to p, so a huge one cannot carry the reader past end.
            if (!r.varint(n) || n > static_cast<uint64_t>(r.end - r.p)) return false;
            it.data = r.p;
            it.size = static_cast<size_t>(n);
            r.p += n;
            return true;
        }
        default: return false;  // groups: never in a proto3 schema
    }
}

// The wire type a single value of a field type has; packed runs are the caller's concern. The
// default stands for the varint kinds.
int scalar_wire(int type) {
    switch (type) {
        case kDouble: case kFixed64: case kSfixed64: return 1;
        case kFloat: case kFixed32: case kSfixed32: return 5;
        case kString: case kBytes: case kMessage: return 2;
        default: return 0;
    }
}


// Takes the raw bits from the wire and reads them as the field's type. False, with nothing
// written, for a type that has no scalar form here.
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
        // Undoes zigzag, where the lowest bit carries the sign: 3 gives 1 ^ ...ffff, which is -2,
        // and 4 gives 2.
        case kSint64: append_quoted_int(out, static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1))); return true;
        // A negative int32 travels as a 64-bit varint, so the upper half is cut off before the
        // sign is read.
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

// Writes one value whose wire type the caller has already matched to the field. Strings, bytes and
// messages use the item's data, the rest its value.
bool write_value(const Schema& schema, std::string& out, const FieldInfo& f, const Item& it, int depth) {
    switch (f.type) {
        case kString: append_utf8_string(out, reinterpret_cast<const char*>(it.data), it.size); return true;
        case kBytes: append_base64(out, it.data, it.size); return true;
        case kMessage: return write_message(schema, out, f.message, it.data, it.size, depth + 1);
        default: return write_scalar(out, f.type, it.value);
    }
}

// Elements of a repeated scalar field, packed or not, in order.
bool write_repeated(const Schema& schema, std::string& out, const FieldInfo& f, const uint8_t* data, size_t size, int depth) {
    out.push_back('[');
    bool first = true;
    Reader r{data, data + size};
    Item it;
    int wire = scalar_wire(f.type);
    // Goes through the whole enclosing message again, since the elements may be spread between
    // other fields.
    while (r.p < r.end) {
        if (!next_item(r, it)) return false;
        if (it.number != f.number) continue;
        // Runs and single elements may be mixed within one field. Strings, bytes and messages have
        // wire type 2 themselves and are never packed, so for them this is one element. For field
        // 4, the bytes 22 03 01 02 03 give [1, 2, 3].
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
            if (!write_value(schema, out, f, it, depth)) return false;
        }
    }
    out.push_back(']');
    return true;
}

// A map's entries, in the order Python iterates the map: the reverse of the
// order in which the serializer wrote them.
bool write_map(const Schema& schema, std::string& out, const FieldInfo& f, const uint8_t* data, size_t size, int depth) {
    const MessageInfo& entry = schema[f.message];
    const FieldInfo* key_field = nullptr;
    const FieldInfo* value_field = nullptr;
    // Field 1 of an entry is its key, the other one its value.
    for (const auto& ef : entry.fields) (ef.number == 1 ? key_field : value_field) = &ef;
    if (!key_field || !value_field) return false;

    // Collected first, because the entries can be read only forwards but are written from the last
    // to the first.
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
            // Within an entry the last key and the last value count; a missing one stands for its
            // type's default.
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
            // 64-bit keys come back already quoted; the quotes go, since the key is quoted below
            // like every other.
            if (!key_text.empty() && key_text.front() == '"') key_text = key_text.substr(1, key_text.size() - 2);
        }
        append_utf8_string(out, key_text.data(), key_text.size());
        out.append(": ");
        // A value absent from the wire is written as its default: {} for a message, an empty text
        // for strings and bytes, and zero or false through write_scalar.
        if (has_value) {
            if (!write_value(schema, out, *value_field, value, depth)) return false;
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

// Writes the fields in schema order whatever their order on the wire, reading the data once for
// each field and leaving out those that do not occur; empty data gives {}. On false a part of the
// text stays in out, and the outermost caller has to cut it off.
bool write_message(const Schema& schema, std::string& out, int index, const uint8_t* data, size_t size, int depth) {
    if (depth > 200) return false;  // deeper than the wire allows: left to MessageToDict
    const MessageInfo& m = schema[index];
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
        // Maps are asked for first, as a map field is repeated too. Both forms read data again,
        // because last holds only one occurrence.
        if (f.map) {
            ok = write_map(schema, out, f, data, size, depth);
        } else if (f.repeated) {
            ok = write_repeated(schema, out, f, data, size, depth);
        } else {
            ok = last.wire == scalar_wire(f.type) && write_value(schema, out, f, last, depth);
        }
        if (!ok) return false;
    }
    out.push_back('}');
    return true;
}

// ---------------------------------------------------------------- checking

namespace {

// Returns a pointer into m.fields, from which check_at works out the field's place, or null for a
// number the schema does not have.
const FieldInfo* field_of(const MessageInfo& m, uint32_t number) {
    for (const auto& f : m.fields)
        if (f.number == number) return &f;
    return nullptr;
}

// Declared ahead because check_map_entry and check_at call each other.
bool check_at(const Schema& schema, int index, const uint8_t* data, size_t size, int depth);

// A packed run of fixed or varint values, whole.
bool check_packed(int wire, const uint8_t* data, size_t size) {
    // An empty run passes, and a value cut off at the end fails.
    Reader run{data, data + size};
    while (run.p < run.end) {
        uint64_t v;
        if (!(wire == 0 ? run.varint(v) : run.fixed(&v, wire == 1 ? 8 : 4))) return false;
    }
    return true;
}

// Stricter than write_map, which passes over entry fields other than key and value; here such a
// field makes the whole message fail.
bool check_map_entry(const Schema& schema, const MessageInfo& entry, const uint8_t* data, size_t size, int depth) {
    Reader r{data, data + size};
    Item it;
    while (r.p < r.end) {
        if (!next_item(r, it)) return false;
        const FieldInfo* f = it.number == 1 || it.number == 2 ? field_of(entry, it.number) : nullptr;
        if (!f || it.wire != scalar_wire(f->type)) return false;
        if (f->type == kMessage && !check_at(schema, f->message, it.data, it.size, depth + 1)) return false;
    }
    return true;
}

// Walks the message once in wire order and writes nothing. It has to refuse whatever the write
// functions would render differently from MessageToDict, so a change to either side needs a look
// at the other.
bool check_at(const Schema& schema, int index, const uint8_t* data, size_t size, int depth) {
    if (depth > 200) return false;
    const MessageInfo& m = schema[index];
    uint64_t seen = 0;  // singular fields met so far, by their place in m.fields
    Reader r{data, data + size};
    Item it;
    while (r.p < r.end) {
        if (!next_item(r, it)) return false;
        const FieldInfo* f = field_of(m, it.number);
        // Unknown fields are passed over, as write_message never asks for them, but next_item must
        // still have read them whole.
        if (!f) continue;
        int wire = scalar_wire(f->type);
        if (f->map) {
            // The entry and its message value each add a level, while write_map adds one for both,
            // so data that passes here stays within the writer's depth limit.
            if (it.wire != 2 || !check_map_entry(schema, schema[f->message], it.data, it.size, depth + 1))
                return false;
        } else if (f->repeated && it.wire == 2 && wire != 2) {
            if (!check_packed(wire, it.data, it.size)) return false;
        } else {
            if (it.wire != wire) return false;
            if (!f->repeated) {
                size_t place = static_cast<size_t>(f - m.fields.data());
                if (place >= 64) return false;  // left to MessageToDict
                uint64_t bit = uint64_t(1) << place;
                // A singular field met twice is refused: protobuf merges two occurrences of a
                // message field, whereas write_message takes only the last.
                if (seen & bit) return false;
                seen |= bit;
            }
            if (f->type == kMessage && !check_at(schema, f->message, it.data, it.size, depth + 1)) return false;
        }
    }
    return true;
}

}  // namespace

// To be called before write_message on the same bytes and index; true means they can be rendered
// by it.
bool check_message(const Schema& schema, int index, const uint8_t* data, size_t size) {
    return check_at(schema, index, data, size, 0);
}

}  // namespace protojson
