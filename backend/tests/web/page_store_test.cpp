/*
 * Tests PageStore, which is built from PackedEntry records (a path, a pointer to Brotli-compressed
 * bytes and their length), and resolve_request, which turns a request path into a served path, a
 * body and a content type. The fixture store is checked against the files in fixture_dist, and the
 * packaged store against the page's build folder. Unknown requests fall back to "/index.html".
 * Entries that do not decompress read as missing. A request fails only when it needs the shell and
 * the shell is corrupt. content_type_for goes by a few file names first, then by the leading
 * bytes, then by extension.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "web/page_store.h"

namespace mirevale::web {
// The entries packed from fixture_dist, used to build the fixture store.
std::span<const PackedEntry> fixture_page_entries();
}

namespace {

namespace fs = std::filesystem;
using mirevale::web::PackedEntry;
using mirevale::web::PageStore;

// MIREVALE_TEST_DATA_DIR is a path set at build time.
const fs::path kFixture = fs::path(MIREVALE_TEST_DATA_DIR) / "fixture_dist";

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Binary mode keeps the bytes as they are. If the file cannot be opened, the result is empty
    // rather than an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(std::string_view text) {
    // The encoder's worst-case size plus spare room. size is passed in as the capacity and comes
    // back as the number of bytes written, which the resize then keeps.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // Quality 5 with the default window. EXPECT is used because ASSERT cannot return from a
    // function that returns a value.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The folder's files as request paths (each segment percent-encoded) and their paths on disk.
std::vector<std::pair<std::string, fs::path>> files_under(const fs::path& root) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Only regular files are kept, so folders never become entries.
        if (!entry.is_regular_file()) continue;
        // The relative path in "/" form, with no percent-encoding. generic_u8string gives char8_t
        // text, so it is copied byte by byte into a std::string.
        auto rel = fs::relative(entry.path(), root).generic_u8string();
        files.emplace_back(std::string(rel.begin(), rel.end()), entry.path());
    }
    return files;
}

// Keeps letters, digits, "/", ".", "-" and "_", and writes every other byte as "%" with two
// uppercase hex digits. For example "café.js" becomes "caf%C3%A9.js". Keeping "/" means each
// segment is encoded separately.
std::string percent_encode(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first, then low four bits: byte 0xC3 gives "C" then "3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST(PageStore, ResolvesRequestsWithFallbacksAndContentTypes) {
    PageStore store(mirevale::web::fixture_page_entries());
    struct Case {
        std::string request;
        std::string served_path;
        std::string content_type;
    };
    // The table shows the order of tries after percent-decoding: the exact path, the path with one
    // trailing "/" dropped, then "+.html", then "+/index.html", and finally "/index.html". Names
    // are matched case-sensitively.
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/index-Ab12.js", "/assets/index-Ab12.js", "text/javascript"},
        {"/assets/index-Ab12.js/", "/assets/index-Ab12.js", "text/javascript"},  // one trailing "/" dropped
        {"/assets/index-Cd34.css", "/assets/index-Cd34.css", "text/css"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/assets/dot.png", "/assets/dot.png", "image/png"},  // told from its first bytes
        {"/notes", "/notes", "text/html"},                     // no extension
        {"/about", "/about.html", "text/html"},                // + ".html"
        {"/help", "/help/index.html", "text/html"},            // + "/index.html"
        {"/help/", "/help/index.html", "text/html"},
        {"/assets/with%20space.js", "/assets/with space.js", "text/javascript"},
        {"/assets/caf%C3%A9.js", "/assets/café.js", "text/javascript"},
        {"/assets/caf%e9.js", "/index.html", "text/html"},  // invalid UTF-8 decodes to U+FFFD: not stored
        {"/assets/index-ab12.js", "/index.html", "text/html"},  // case matters
        {"/nowhere/deep/path", "/index.html", "text/html"},
        {"/assets/", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("request \"" + c.request + "\"");
        auto served = mirevale::web::resolve_request(store, c.request);
        ASSERT_TRUE(served.ok()) << served.error();
        EXPECT_EQ(served.value().path, c.served_path);
        EXPECT_EQ(served.value().content_type, c.content_type);
        // The leading "/" is removed so the path joins under kFixture. u8path makes names like
        // "café.js" match the files on disk.
        auto on_disk = read_bytes(kFixture / fs::u8path(c.served_path.substr(1)));
        EXPECT_EQ(served.value().body, on_disk);
    }
}

TEST(PageStore, ServesEveryFixtureFileByteForByte) {
    PageStore store(mirevale::web::fixture_page_entries());
    auto files = files_under(kFixture);
    // Equal counts mean the store holds no entries beyond the folder's files.
    ASSERT_EQ(files.size(), store.list().size());
    for (const auto& [rel, disk] : files) {
        SCOPED_TRACE(rel);
        auto served = mirevale::web::resolve_request(store, "/" + percent_encode(rel));
        ASSERT_TRUE(served.ok());
        // Each file must be served under its own path, so resolve_request never falls back to the
        // shell for a stored file.
        EXPECT_EQ(served.value().path, "/" + rel);
        EXPECT_EQ(served.value().body, read_bytes(disk));
    }
}

TEST(PageStore, CorruptEntriesCountAsMissing) {
    const auto shell = compress("<!doctype html><title>shell</title>");
    const auto script = compress("console.log(1);");
    const std::vector<std::uint8_t> garbage = {0x1b, 0xff, 0x00, 0x42, 0x13, 0x37};
    // The last three bytes are cut off, and in with_tail one zero byte is added after a complete
    // stream. Both are rejected, so an entry counts only if its stream decodes to the end and uses
    // up all of its input.
    const std::vector<std::uint8_t> truncated(script.begin(), script.end() - 3);
    auto with_tail = script;
    with_tail.push_back(0);

    const std::vector<PackedEntry> entries = {
        {"/index.html", shell.data(), shell.size()},
        {"/garbage.js", garbage.data(), garbage.size()},
        {"/truncated.js", truncated.data(), truncated.size()},
        {"/trailing.js", with_tail.data(), with_tail.size()},
        {"/good.js", script.data(), script.size()},
    };
    PageStore store(entries);
    EXPECT_FALSE(store.get("/garbage.js").has_value());
    EXPECT_FALSE(store.get("/truncated.js").has_value());
    EXPECT_FALSE(store.get("/trailing.js").has_value());
    ASSERT_TRUE(store.get("/good.js").has_value());

    // A corrupt entry is treated like a missing one, so each of these requests gets the shell
    // instead.
    for (const char* request : {"/garbage.js", "/truncated.js", "/trailing.js"}) {
        auto served = mirevale::web::resolve_request(store, request);
        ASSERT_TRUE(served.ok());
        EXPECT_EQ(served.value().path, "/index.html") << request;
        EXPECT_EQ(served.value().content_type, "text/html");
    }

    // Only a page shell that does not decompress fails the request.
    const std::vector<PackedEntry> broken_shell = {{"/index.html", garbage.data(), garbage.size()},
                                                   {"/good.js", script.data(), script.size()}};
    PageStore broken(broken_shell);
    // "/" and "/missing" both need the shell, so both fail. "/good.js" does not need it and is
    // still served.
    EXPECT_FALSE(mirevale::web::resolve_request(broken, "/").ok());
    EXPECT_FALSE(mirevale::web::resolve_request(broken, "/missing").ok());
    EXPECT_TRUE(mirevale::web::resolve_request(broken, "/good.js").ok());
}

TEST(PageStore, HtmlWithInvalidUtf8IsServedAsText) {
    const std::string html = "<p>bad \xff byte</p>";
    const auto packed = compress(html);
    const std::vector<PackedEntry> entries = {{"/index.html", packed.data(), packed.size()}};
    PageStore store(entries);
    auto served = mirevale::web::resolve_request(store, "/");
    ASSERT_TRUE(served.ok());
    // For HTML the served body is rewritten as valid UTF-8, with the invalid byte replaced by
    // U+FFFD.
    const std::string expected = "<p>bad \xEF\xBF\xBD byte</p>";
    EXPECT_EQ(std::string(served.value().body.begin(), served.value().body.end()), expected);
}

TEST(PageStore, ContentTypes) {
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    // .json and .txt fall back to text/html. Font files are recognised by their leading bytes. PNG
    // or GIF bytes override any extension except .svg, which is decided by its name.
    const std::vector<Case> cases = {
        {"/a.svg", "<svg/>", "image/svg+xml"},
        {"/a.svg", "\x89PNG\r\n\x1a\n....", "image/svg+xml"},  // by name first
        {"/a.js", "export {}", "text/javascript"},
        {"/a.mjs", "export {}", "text/javascript"},
        {"/a.css", "p{}", "text/css"},
        {"/a.html", "<p>", "text/html"},
        {"/a.json", "{}", "text/html"},
        {"/a.txt", "words", "text/html"},
        {"/font.woff2", std::string("wOF2\0\1\0\0", 8), "font/woff2"},
        {"/font.woff", std::string("wOFF\0\1\0\0", 8), "font/woff"},
        {"/img.bin", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/img.js", "GIF89a....", "image/gif"},  // the bytes win over the extension
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(mirevale::web::content_type_for(c.path, bytes), c.type) << c.path;
    }
}

// The program's own store holds exactly the page's build folder, byte for byte.
TEST(PackagedPage, MatchesTheBuildFolder) {
    // The store built into the program itself.
    const auto& store = mirevale::web::packaged_page();
    const fs::path dist = MIREVALE_DIST_DIR;
    // The build always packs the page (scripts/build.sh builds it first): a
    // missing folder means a program without its page.
    ASSERT_TRUE(fs::is_directory(dist)) << "no page build folder at " << dist
                                        << ": build the page first (npm run build, as scripts/build.sh does)";
    auto files = files_under(dist);
    std::set<std::string> stored;
    // Collecting the stored paths in a set lets the size check catch extra entries, while the loop
    // catches missing ones.
    for (const auto& entry : store.list()) stored.emplace(entry.path);
    EXPECT_EQ(stored.size(), files.size());
    for (const auto& [rel, disk] : files) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(stored.count("/" + rel));
        // get gives the decompressed bytes, so they must equal the file on disk.
        auto bytes = store.get("/" + rel);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, read_bytes(disk));
    }
    // The shell must resolve and be served as HTML.
    auto shell = mirevale::web::resolve_request(store, "/");
    ASSERT_TRUE(shell.ok());
    EXPECT_EQ(shell.value().content_type, "text/html");
}

}  // namespace
