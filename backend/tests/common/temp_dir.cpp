/*
 * Makes a uniquely named folder with mkdtemp from a template under the given base, removes it with
 * everything inside on destruction, and reads or writes whole files as raw bytes.
 */
#include "common/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace mirevale::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "mirevale-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy rather
    // than the string's own buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload does not throw, so the destructor stays quiet if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    // If the file cannot be opened, nothing is copied and the result is an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace mirevale::testing
