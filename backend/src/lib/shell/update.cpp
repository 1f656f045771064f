/*
 * Parses and orders semantic versions, checks the update manifest, downloads an update file and
 * opens the downloads folder. check_for_updates fetches <base>/<username>/version.json and
 * compares its version with kCurrentVersion through parse_semver and compare_versions.
 * download_update streams the body into a uniquely named partial file through UpdateFile, then
 * renames it over the target once the transfer, the write and the close have all succeeded. The
 * version parser works on a shrinking string_view: each helper consumes what it accepts and throws
 * VersionError, and parse_semver turns that into an error result.
 */
#include "shell/update.h"

#include <atomic>
#include <random>
#include <system_error>

#include "config/log.h"
#include "shell/update_file.h"
#include "shell/update_manifest.h"
#include "shell/window_commands.h"
#include "support/http.h"
#include "support/process.h"
#include "support/text.h"

#ifndef MIREVALE_DEFAULT_UPDATE_BASE_URL
#define MIREVALE_DEFAULT_UPDATE_BASE_URL "https://updates.mirevale.invalid"
#endif

namespace mirevale::shell {

// This build's entry of the manifest's downloads (update_<platform>.cpp).
std::optional<UpdateDownload> platform_download(const UpdateDownloads& downloads);
// The program that shows a folder in the desktop's file browser.
std::string folder_opener_program();

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- versions

enum class Part { Major, Minor, Patch, Pre, Build };

std::string part_name(Part part) {
    switch (part) {
        case Part::Major: return "major version number";
        case Part::Minor: return "minor version number";
        case Part::Patch: return "patch version number";
        case Part::Pre: return "pre-release identifier";
        case Part::Build: return "build metadata";
    }
    return "";
}

// The first character of `rest` as a quoted char literal ('v', '\0', ' ').
std::string quoted_char(std::string_view rest) {
    // Callers pass a non-empty rest, because rest[0] is read unchecked.
    const auto c = static_cast<unsigned char>(rest[0]);
    if (c == 0) return "'\\0'";
    if (c == '\'') return "'\\''";
    if (c == '\\') return "'\\\\'";
    if (c == '\n') return "'\\n'";
    if (c == '\r') return "'\\r'";
    if (c == '\t') return "'\\t'";
    if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
    // A multi-byte character: take its whole UTF-8 sequence.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // A lead byte 110xxxxx gives 2 bytes, 1110xxxx gives 3 and anything else 4. The length is
    // clamped to what rest holds, so a sequence cut off at the end yields only the bytes present.
    return "'" + std::string(rest.substr(0, std::min(len, rest.size()))) + "'";
}

// Thrown by the parsing helpers and caught only in parse_semver, which returns its text as the
// error.
struct VersionError {
    std::string text;
};

// Consumes the longest run of ASCII digits from rest and returns its value. With no digit it
// throws, naming either the character found or the end of input.
std::uint64_t numeric_identifier(std::string_view& rest, Part part) {
    std::size_t len = 0;
    std::uint64_t value = 0;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') {
        // Fires when a digit follows a leading 0: "0" alone is accepted, while "01" and "00" are
        // refused at their second digit.
        if (value == 0 && len > 0) throw VersionError{"invalid leading zero in " + part_name(part)};
        const auto digit = static_cast<std::uint64_t>(rest[len] - '0');
        // Refuses a step whose value*10+digit would pass UINT64_MAX. For value
        // 1844674407370955161, digit 5 gives (MAX-5)/10 = 1844674407370955161, which is not
        // exceeded, so the result is exactly 18446744073709551615. Digit 6 gives
        // 1844674407370955160, which is exceeded, so it throws.
        if (value > (UINT64_MAX - digit) / 10) throw VersionError{"value of " + part_name(part) + " exceeds u64::MAX"};
        value = value * 10 + digit;
        ++len;
    }
    if (len > 0) {
        rest.remove_prefix(len);
        return value;
    }
    if (!rest.empty()) throw VersionError{"unexpected character " + quoted_char(rest) + " while parsing " + part_name(part)};
    throw VersionError{"unexpected end of input while parsing " + part_name(part)};
}

void dot(std::string_view& rest, Part part) {
    if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        return;
    }
    if (!rest.empty()) throw VersionError{"unexpected character " + quoted_char(rest) + " after " + part_name(part)};
    throw VersionError{"unexpected end of input while parsing " + part_name(part)};
}

// Dot-separated identifiers of [0-9A-Za-z-]; stops at the first other character.
std::vector<std::string> identifiers(std::string_view& rest, Part part) {
    // accumulated counts the characters already taken, dots included, and segment is the length of
    // the identifier being scanned. Any other character ends the scan without being consumed, so
    // "rc.1+b" stops at '+'.
    std::size_t accumulated = 0;
    std::size_t segment = 0;
    bool has_nondigit = false;
    while (true) {
        const std::size_t at = accumulated + segment;
        const char c = at < rest.size() ? rest[at] : '\0';
        const bool in_range = at < rest.size();
        if (in_range && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) {
            ++segment;
            has_nondigit = true;
            continue;
        }
        if (in_range && c >= '0' && c <= '9') {
            ++segment;
            continue;
        }
        const bool boundary_dot = in_range && c == '.';
        // An empty segment at the very start with no dot means there are no identifiers at all,
        // and the caller turns that into an error. A leading dot, "a..b" or a trailing dot throws
        // here.
        if (segment == 0) {
            if (accumulated == 0 && !boundary_dot) return {};
            throw VersionError{"empty identifier segment in " + part_name(part)};
        }
        // Only numeric pre-release identifiers forbid leading zeros: "rc.01" is refused, while
        // "rc.0" and "0a" pass, and build metadata may keep "001".
        if (part == Part::Pre && segment > 1 && !has_nondigit && rest[accumulated] == '0') {
            throw VersionError{"invalid leading zero in " + part_name(part)};
        }
        accumulated += segment;
        if (boundary_dot) {
            accumulated += 1;
            segment = 0;
            has_nondigit = false;
            continue;
        }
        // Splits the accepted text at its dots and only then consumes it, so "alpha.1" becomes
        // {"alpha", "1"}.
        std::vector<std::string> out;
        std::string_view taken = rest.substr(0, accumulated);
        std::size_t start = 0;
        while (true) {
            const auto dot_at = taken.find('.', start);
            out.emplace_back(taken.substr(start, dot_at == std::string_view::npos ? std::string_view::npos : dot_at - start));
            if (dot_at == std::string_view::npos) break;
            start = dot_at + 1;
        }
        rest.remove_prefix(accumulated);
        return out;
    }
}

bool all_digits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

// This relies on digit strings without leading zeros, which pre-release parsing ensures and
// compare_build gets by stripping them. For example, "10" beats "9" by length alone.
std::strong_ordering compare_numeric_text(const std::string& a, const std::string& b) {
    // Equal-length digit strings compare as text; otherwise the longer is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_text(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A string of all zeros gives the empty string, so "000" and "0" both become "" and compare equal
// by value.
std::string strip_zeros(const std::string& s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) {
        // No pre-release ranks above any pre-release.
        if (a.empty() && b.empty()) return std::strong_ordering::equal;
        return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Identifiers compare in pairs: numeric against numeric by value, numeric below alphanumeric,
    // and alphanumeric against alphanumeric as ASCII text. When one list is a prefix of the other,
    // the longer ranks higher, so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-alpha.beta.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool da = all_digits(a[i]);
        const bool db = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (da && db) c = compare_numeric_text(a[i], b[i]);
        else if (da) c = std::strong_ordering::less;
        else if (db) c = std::strong_ordering::greater;
        else c = compare_text(a[i], b[i]);
        if (c != 0) return c;
    }
    return a.size() <=> b.size();
}

// Uses the same pairwise scheme as compare_pre, except that numbers may carry leading zeros and an
// empty list ranks lowest by size. This gives +7 < +7.a < +007, because "007" beats "7" at the
// first identifier.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool da = all_digits(a[i]);
        const bool db = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (da && db) {
            c = compare_numeric_text(strip_zeros(a[i]), strip_zeros(b[i]));
            // At equal value, more leading zeros ranks higher.
            if (c == 0) c = a[i].size() <=> b[i].size();
        } else if (da) {
            c = std::strong_ordering::less;
        } else if (db) {
            c = std::strong_ordering::greater;
        } else {
            c = compare_text(a[i], b[i]);
        }
        if (c != 0) return c;
    }
    return a.size() <=> b.size();
}

// ---------------------------------------------------------------- helpers

// "HTTP 404 Not Found: Not Found"; "HTTP 599 <unknown status code>: Unknown".
std::string http_error_text(long status) {
    const std::string_view phrase = http::reason_phrase(status);
    const bool known = phrase != "<unknown status code>";
    return "HTTP " + http::status_text(status) + ": " + (known ? std::string(phrase) : std::string("Unknown"));
}

// A path as a quoted debug literal: backslashes, quotes and control characters escaped.
std::string quoted_path(const std::string& path) { return text::debug_quoted(text::decode_utf8_lossy(path)); }

// Reads the bytes explicitly as UTF-8 through char8_t, so the platform's narrow encoding, such as
// a Windows ANSI code page, never reinterprets a non-ASCII file name.
fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// random_device makes the value differ between runs, and the atomic counter makes it differ
// between calls in this process. create_new refuses an existing path, so a clash fails the
// download rather than overwriting a file.
std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return std::to_string(rd()) + "-" + std::to_string(counter++);
}

}  // namespace

// Accepts a strict MAJOR.MINOR.PATCH with optional -pre and +build and nothing after. `part`
// tracks the position reached, so "1.2.3-rc x" fails with "unexpected character ' ' after
// pre-release identifier".
Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return make_error("empty string, expected a semver version");
    try {
        SemVer v;
        std::string_view rest = text;
        Part part = Part::Major;
        v.major = numeric_identifier(rest, part);
        dot(rest, part);
        part = Part::Minor;
        v.minor = numeric_identifier(rest, part);
        dot(rest, part);
        part = Part::Patch;
        v.patch = numeric_identifier(rest, part);
        if (rest.empty()) return v;
        if (rest[0] == '-') {
            rest.remove_prefix(1);
            part = Part::Pre;
            v.pre = identifiers(rest, part);
            if (v.pre.empty()) throw VersionError{"empty identifier segment in " + part_name(part)};
        }
        if (!rest.empty() && rest[0] == '+') {
            rest.remove_prefix(1);
            part = Part::Build;
            v.build = identifiers(rest, part);
            if (v.build.empty()) throw VersionError{"empty identifier segment in " + part_name(part)};
        }
        if (!rest.empty()) throw VersionError{"unexpected character " + quoted_char(rest) + " after " + part_name(part)};
        return v;
    } catch (const VersionError& e) {
        return make_error(e.text);
    }
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
    return compare_build(a.build, b.build);
}

std::string default_update_base_url() { return MIREVALE_DEFAULT_UPDATE_BASE_URL; }

bool is_plain_file_name(std::string_view name, FileNameRules rules) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    // A drive prefix ("C:") or an NTFS stream name would escape the folder on
    // Windows; elsewhere ':' is an ordinary character of a file name.
    if (rules == FileNameRules::Windows && name.find(':') != std::string_view::npos) return false;
    return true;
}

bool is_plain_file_name(std::string_view name) { return is_plain_file_name(name, platform_file_name_rules()); }

// Resolves in one of three ways. No response or an unreadable manifest gives an error result. A
// non-2xx status gives a reply with success false and the HTTP text. Otherwise the reply has
// success true.
Result<nlohmann::json> check_for_updates(const std::string& username, const std::optional<std::string>& base_url,
                                         const UpdateOptions& options) {
    const std::string base = base_url ? *base_url : default_update_base_url();
    const std::string address = base + "/" + username + "/version.json";
    add_log("Checking for updates from: " + address);

    http::Request request;
    request.url = address;
    request.total_timeout = options.check_timeout;
    request.follow_redirects = true;
    // A refusal is answered from its status line at once, whatever its body does.
    request.read_body = http::ReadBody::OnlyForSuccess;
    const http::Response response = http::send(request);
    // Status 0 means no status line arrived. A failure after a status has arrived is reported
    // further down, once that status has been checked.
    if (!response.transport_ok() && response.status == 0) {
        const std::string text = "Failed to fetch update info: " + response.error;
        add_log(text);
        return make_error(text);
    }
    add_log("Update check response status: " + http::status_text(response.status));
    if (response.status < 200 || response.status > 299) {
        const std::string text = http_error_text(response.status);
        add_log(text);
        nlohmann::json reply = nlohmann::json::object();
        reply["error"] = text;
        reply["success"] = false;
        return reply;
    }
    if (!response.transport_ok()) {
        const std::string text = "Failed to parse update info: " + response.error;
        add_log(text);
        return make_error(text);
    }
    Result<UpdateInfo> info = read_update_info(response.body);
    if (!info) {
        const std::string text = "Failed to parse update info: error decoding response body: " + info.error();
        add_log(text);
        return make_error(text);
    }
    Result<SemVer> latest = parse_semver(info.value().version);
    if (!latest) return make_error("Invalid latest version: " + latest.error());
    // Only a strictly greater latest version counts as an update, so an equal or older one gives
    // false. A release beats its own pre-release: latest 2.1.0 against current 2.1.0-beta gives
    // true. kCurrentVersion must parse as a version.
    const bool has_update =
        compare_versions(latest.value(), parse_semver(kCurrentVersion).value()) == std::strong_ordering::greater;
    add_log("Current version: " + std::string(kCurrentVersion) + ", Latest version: " + info.value().version +
            ", Update available: " + (has_update ? "true" : "false"));

    const auto download = platform_download(info.value().downloads);
    nlohmann::json reply = nlohmann::json::object();
    reply["current_version"] = std::string(kCurrentVersion);
    // Null when the manifest has no entry for this platform, and always null for the Linux build.
    reply["download_info"] = download ? to_json(*download) : nlohmann::json(nullptr);
    reply["has_update"] = has_update;
    reply["latest_version"] = info.value().version;
    reply["release_date"] = info.value().releaseDate;
    reply["success"] = true;
    reply["update_info"] = to_json(info.value());
    return reply;
}

// Saves under `filename` in the downloads folder, or in options.downloads_dir when that is set.
// The reply is success true with file_path and filename, or success false for a non-2xx status.
// Every other failure gives an error result.
Result<nlohmann::json> download_update(const std::string& download_url, const std::string& filename,
                                       const UpdateOptions& options) {
    // The name comes from the server: refuse anything but one plain entry of the
    // downloads folder before a byte is fetched.
    if (!is_plain_file_name(filename)) {
        return make_error("Refusing to save update file: \"" + filename + "\" is not a plain file name");
    }
    add_log("Downloading update from: " + download_url);

    // With neither folder available, target and partial stay empty and on_body refuses every
    // chunk.
    const std::optional<fs::path> folder = options.downloads_dir ? options.downloads_dir : downloads_folder();
    const fs::path target = folder ? *folder / utf8_path(filename) : fs::path();
    // Kept in the same folder as the target, so the final rename moves the file within one
    // directory.
    const fs::path partial =
        folder ? *folder / utf8_path("." + filename + "." + random_suffix() + ".part") : fs::path();

    // The body streams into a file of its own beside the target, which is
    // renamed over the target only once the whole body has arrived.
    std::unique_ptr<UpdateFile> out;
    std::optional<std::string> write_error;
    http::Request request;
    request.url = download_url;
    request.total_timeout = options.download_timeout;
    request.follow_redirects = true;
    request.read_body = http::ReadBody::OnlyForSuccess;
    // Creates the partial file at the first chunk, so a request that fails before any body arrives
    // leaves nothing on disk. write_error keeps the cause of a false return for the checks after
    // send.
    request.on_body = [&](const char* data, std::size_t size) {
        if (!folder) return false;
        if (!out) {
            Result<std::unique_ptr<UpdateFile>> created = UpdateFile::create_new(partial);
            if (!created) {
                write_error = created.error();
                return false;
            }
            out = std::move(created.value());
        }
        if (Status written = out->write(std::string_view(data, size)); !written) {
            write_error = written.error();
            return false;
        }
        return true;
    };
    const http::Response response = http::send(request);

    // Removes the partial file only if this call created it. When create_new failed, out is null
    // and a file of that name is not this call's. Resetting out first closes the file before it is
    // removed.
    auto discard_partial = [&] {
        const bool created = out != nullptr;
        out.reset();
        std::error_code ignored;
        if (created) fs::remove(partial, ignored);
    };

    // The checks run in this order: no status, non-2xx status, no folder, write failure,
    // incomplete transfer. A refused request is therefore reported by its status even when no
    // folder exists, and a failed write by its own text.
    if (response.status == 0) {
        discard_partial();
        return make_error("Failed to download update: " + response.error);
    }
    if (response.status < 200 || response.status > 299) {
        discard_partial();
        nlohmann::json reply = nlohmann::json::object();
        reply["error"] = http_error_text(response.status);
        reply["success"] = false;
        return reply;
    }
    if (!folder) {
        discard_partial();
        return make_error("Could not find downloads directory");
    }
    if (write_error) {
        discard_partial();
        return make_error("Failed to save update file: " + *write_error);
    }
    if (!response.transport_ok()) {
        discard_partial();
        return make_error("Failed to read response bytes: " + response.error);
    }
    if (!out) {
        // An empty body never reached the callback.
        Result<std::unique_ptr<UpdateFile>> created = UpdateFile::create_new(partial);
        // No partial file exists yet, so none is removed here.
        if (!created) return make_error("Failed to save update file: " + created.error());
        out = std::move(created.value());
    }
    if (Status closed = out->close(); !closed) {
        discard_partial();
        return make_error("Failed to save update file: " + closed.error());
    }
    // Replaces any existing file named `filename` in the folder.
    if (Status renamed = rename_update_file(partial, target); !renamed) {
        discard_partial();
        return make_error("Failed to save update file: " + renamed.error());
    }

    // u8string gives the path's bytes as UTF-8. decode_utf8_lossy replaces invalid sequences, so
    // the JSON reply holds valid UTF-8.
    const std::u8string u8 = target.u8string();
    const std::string path(u8.begin(), u8.end());
    add_log("Update downloaded to: " + quoted_path(path));
    nlohmann::json reply = nlohmann::json::object();
    reply["file_path"] = text::decode_utf8_lossy(path);
    reply["filename"] = filename;
    reply["success"] = true;
    return reply;
}

// Starts `opener` with the folder as its only argument and resolves as soon as it has started. A
// missing folder or a failed start gives an error result.
Result<nlohmann::json> open_folder_with(const std::optional<fs::path>& folder, const std::string& opener) {
    if (!folder) return make_error("Could not find downloads directory");
    process::Command command;
    command.program = opener;
    // UTF-8 whatever the platform's narrow encoding: a Windows path with
    // characters outside the ANSI code page must reach the opener unchanged.
    const std::u8string path = folder->u8string();
    command.args = {std::string(path.begin(), path.end())};
    // The opener shows a window of its own.
    command.no_window = false;
    const process::Outcome outcome = process::run(command);
    if (!outcome.started()) return make_error("Failed to open downloads folder: " + *outcome.start_error);
    // The opener's exit status is not examined: it has handed the folder on.
    return action_result("Downloads folder opened");
}

Result<nlohmann::json> open_downloads_folder() { return open_folder_with(downloads_folder(), folder_opener_program()); }

Result<nlohmann::json> get_app_version() { return nlohmann::json("2.0.0"); }

}  // namespace mirevale::shell
