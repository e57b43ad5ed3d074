/*
 * Supplies the byte buffer, the exception type and the little-endian field access used by the
 * builder.
 */
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace builder {

using bytes = std::vector<uint8_t>;

// Every refusal of the builder: the message names the rule that failed.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);

inline uint64_t get_le(const bytes& b, size_t at, int n) {
    // Comparing n with the bytes left avoids computing at + n, which could wrap for a huge offset.
    if (at > b.size() || size_t(n) > b.size() - at) throw refusal("read past the end of the file");
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

inline void put_le(bytes& b, size_t at, uint64_t v, int n) {
    // at() throws std::out_of_range, not refusal, when the field leaves the buffer.
    for (int i = 0; i < n; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}

}  // namespace builder
