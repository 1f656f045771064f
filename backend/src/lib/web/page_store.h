// The packaged page: every file of the page's build folder, compressed as one
// Brotli stream each and compiled into the program, and the lookup that answers
// the window's requests for it (fallbacks and content types). Pure: nothing here
// needs Qt WebEngine; the scheme handler only carries the answer to the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace mirevale::web {

// One packaged file: its path with a leading "/" and its compressed bytes.
struct PackedEntry {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
};

class PageStore {
public:
    explicit PageStore(std::span<const PackedEntry> entries);

    // The whole file, decompressed anew on each call; nothing for a path not in
    // the store or for data that does not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // Every packaged (path, compressed bytes) pair.
    std::span<const PackedEntry> list() const { return entries_; }

private:
    std::span<const PackedEntry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

struct ServedFile {
    std::string path;  // the stored path that answered
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// Answers a request path (as it appears in the URL, percent-encoded): drops one
// trailing "/", percent-decodes, drops one leading "/", an empty path meaning
// "index.html"; then tries the path, path + ".html", path + "/index.html" and
// finally "/index.html". Fails only when even the page shell cannot be served.
Result<ServedFile> resolve_request(const PageStore& store, std::string_view url_path);

// The content type of a stored file: SVG by name; otherwise told from the first
// bytes, and where they say nothing (or plain text) from the extension: html,
// js/mjs, css, with text/html for any other.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// Percent-decoding of a URL path; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

// Brotli decompression of one whole stream; nothing when the data is corrupt
// or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> data);

// The page as packaged when the program was built (generated source).
std::span<const PackedEntry> packaged_page_entries();
const PageStore& packaged_page();

}  // namespace mirevale::web
