/*
 * Moves whole files between disk and byte vectors in binary mode, so no byte is translated.
 */
#include "file_io.h"

#include <fstream>
#include <iterator>

namespace builder {

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw refusal("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // A failed open is caught here too, since writing to an unopened stream leaves it failed.
    if (!out) throw refusal("cannot write " + path);
}

}  // namespace builder
