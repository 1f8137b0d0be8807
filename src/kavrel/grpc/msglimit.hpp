// The largest message either end of the simulator service sends or takes:
// KAVREL_MAX_MESSAGE_MB mebibytes (default 64), read where a channel or a
// server is made, so that both ends hold the same limit. gRPC's own default
// (4 MiB) is below one camera frame (1080x1920 RGB is 6.2 MB).
#pragma once

#include "kv.hpp"

#include <cstdlib>
#include <string>

namespace {

namespace msglimit {

constexpr const char* setting = "KAVREL_MAX_MESSAGE_MB";
constexpr long long default_mb = 64;
constexpr long long max_mb = 2047;  // gRPC's limits are 32-bit byte counts

// A limit in MiB as `source` gives it, in bytes; anything but a whole number
// from 1 to 2047 raises ValueError naming the source.
inline long long parse(const std::string& text, const char* source) {
    char* end = nullptr;
    long long mb = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || mb < 1 || mb > max_mb)
        kv::raise(PyExc_ValueError, std::string(source) + " must be a whole number of MiB from 1 to " +
                                        std::to_string(max_mb) + ", not " + text);
    return mb << 20;
}

// The limit the setting gives, in bytes.
inline long long bytes() {
    const char* text = std::getenv(setting);
    if (!text || !*text) return default_mb << 20;
    return parse(text, setting);
}

// The channel or server options that set it for both directions.
inline py::list options(long long limit) {
    py::list opts;
    opts.append(py::make_tuple("grpc.max_send_message_length", limit));
    opts.append(py::make_tuple("grpc.max_receive_message_length", limit));
    return opts;
}

}  // namespace msglimit

}  // namespace
