/*
 * Serves the compiled-in page. The store indexes the packed entries by path and decompresses an
 * entry's Brotli stream on each get. resolve_request turns a URL path into a stored path by
 * percent-decoding and trying fallbacks, repairs invalid UTF-8 in HTML, and picks a content type
 * from the name, the leading bytes or the extension. packaged_page builds one store for the whole
 * program on first use.
 */
#include "web/page_store.h"

#include <array>
#include <cstring>

#include <brotli/decode.h>

#include "support/text.h"

namespace mirevale::web {

// The index keys are views into the entries' own path strings, so the entries must outlive the
// store. When two entries share a path, emplace keeps the first.
PageStore::PageStore(std::span<const PackedEntry> entries) : entries_(entries) {
    index_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].path, i);
}

// A path that is not stored and data that fails to decompress both give nullopt, so
// resolve_request treats a corrupt entry like a missing one and moves on to its next candidate.
std::optional<std::vector<std::uint8_t>> PageStore::get(std::string_view path) const {
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    const auto& entry = entries_[it->second];
    return brotli_decompress({entry.data, entry.size});
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::array<std::uint8_t, 16384> chunk{};
    // The loop runs while the decoder reports that its output chunk is full, and each pass drains
    // at most 16384 bytes. A 40000-byte file comes out as 16384, 16384 and 7232 bytes, then
    // SUCCESS. Truncated input ends the loop with NEEDS_MORE_INPUT, and an error ends it too;
    // neither counts as success.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder advances next_out past the bytes it wrote, so this appends exactly what the
        // pass produced.
        out.insert(out.end(), chunk.data(), next_out);
    }
    // Trailing bytes after the end of the stream count as corruption too.
    bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    // The decoder state is freed on every path once it has been created, including failure.
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The offset lets sniff test bytes 8 to 11 for WEBP. Data shorter than offset plus the magic never
// matches.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t offset = 0) {
    if (bytes.size() < offset + magic.size()) return false;
    return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// Types recognised from leading bytes. Text formats are not sniffed: they fall
// through to the extension.
const char* sniff(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
    if (starts_with_bytes(b, "BM"sv) && b.size() >= 14) return "image/bmp";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(b, "%PDF"sv)) return "application/pdf";
    if (starts_with_bytes(b, "\x00"
                             "asm"sv)) return "application/wasm";
    if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
    if (starts_with_bytes(b, "OTTO"sv)) return "font/otf";
    if (starts_with_bytes(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts_with_bytes(b, "\x1f\x8b"sv)) return "application/gzip";
    return nullptr;
}

}  // namespace

// Each valid %XX becomes one raw byte, and a malformed escape is kept as written. "a%20b" gives "a
// b", while "%zz" and a "%4" at the end stay unchanged. Decoded bytes that are not valid UTF-8,
// such as a lone "%FF", come out as U+FFFD.
std::string percent_decode_path(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    return text::decode_utf8_lossy(bytes);
}

// SVG is tested by name first because it is text and no byte check would find it. Only the last
// path segment gives the extension, so a dot in a folder name is ignored. "/app.mjs" without magic
// bytes gives "text/javascript", and "/data.json" gives "text/html".
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (const char* sniffed = sniff(bytes)) return sniffed;
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    auto extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (extension == "js" || extension == "mjs") return "text/javascript";
    if (extension == "css") return "text/css";
    return "text/html";
}

// "/docs/" loses its trailing "/", then its leading "/", leaving "docs". It then tries "/docs",
// "/docs.html", "/docs/index.html" and "/index.html". "/" becomes "" and then "index.html". Any
// unknown path is answered with "/index.html", so this fails only when that file is missing or
// corrupt.
Result<ServedFile> resolve_request(const PageStore& store, std::string_view url_path) {
    if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
    std::string path = percent_decode_path(url_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto bytes = store.get(candidate);
        if (!bytes) continue;
        ServedFile served;
        served.path = candidate;
        // Only HTML answers are repaired; every other type keeps its bytes exactly as stored.
        if (ends_with(candidate, ".html")) {
            std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            if (!text::is_valid_utf8(raw)) {
                std::string cleaned = text::decode_utf8_lossy(raw);
                bytes->assign(cleaned.begin(), cleaned.end());
            }
        }
        // The type follows the candidate that answered, not the requested name: a fallback to
        // "/index.html" is served as HTML.
        served.content_type = content_type_for(candidate, *bytes);
        served.body = std::move(*bytes);
        return served;
    }
    return make_error("asset not found: " + path);
}

const PageStore& packaged_page() {
    // This function-local static is built on the first call, with thread-safe initialisation, and
    // lives until the program ends.
    static const PageStore store(packaged_page_entries());
    return store;
}

}  // namespace mirevale::web
