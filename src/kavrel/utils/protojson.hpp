// protobuf's JSON mapping written straight from wire bytes, and the JSON text
// pieces it is made of (string escapes as json.dumps writes them, base64,
// Python's float text). No Python here: the schema is handed in as plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace protojson {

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

using Schema = std::vector<MessageInfo>;

// The first byte from p on that json.dumps escapes (anything but printable
// ASCII other than '"' and '\'), or end.
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end);
// One code point as json.dumps writes it with ensure_ascii.
void append_code_point(std::string& out, uint32_t c);
// Valid UTF-8 in, JSON string literal out (ASCII only).
void append_utf8_string(std::string& out, const char* s, size_t n);
// Bytes as a quoted base64 text.
void append_base64(std::string& out, const uint8_t* p, size_t n);

// True when write_message writes these wire bytes exactly as MessageToDict
// renders the message they parse to: every field occurrence well formed,
// known fields with their own wire type and at most once unless repeated,
// map entries holding only their key and value. Unknown fields are skipped by
// both.
bool check_message(const Schema& schema, int index, const uint8_t* data, size_t size);

// Appends the message's JSON object; false (out left longer) for wire bytes
// it cannot write.
bool write_message(const Schema& schema, std::string& out, int index, const uint8_t* data, size_t size,
                   int depth = 0);

}  // namespace protojson
