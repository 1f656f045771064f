// A strict reader for the update manifest. The error texts and positions follow
// the conventions of the serde/serde_json tooling that publishes the manifests
// ("missing field `x` at line 1 column 42"), so a broken manifest reads the same
// way in the page as in the publisher's own checks.
#include "shell/update_manifest.h"

#include <functional>
#include <string>
#include <vector>

#include "support/json_reader.h"

namespace mirevale::shell {

namespace {

using json::ReadFailure;

// How the publisher's tooling reports malformed text: strings must be UTF-8,
// serde_json's escape texts, and its nesting limit per value.
json::ReaderOptions manifest_syntax() {
    json::ReaderOptions o;
    o.require_utf8 = true;
    o.escapes = json::ReaderOptions::Escapes::Detailed;
    o.list_comma_eof_is_list = true;
    o.depth = json::ReaderOptions::Depth::PerValue;
    return o;
}

// The manifest's records on the shared reader. Their own errors (duplicate and
// missing fields, wrong lengths) are raised unpositioned and positioned where
// the record ends, as the publisher's tooling does.
class Reader : public json::Reader {
public:
    // Every Reader carries manifest_syntax(), so the whole body, nested records included, is read
    // under the same syntax rules.
    explicit Reader(std::string_view text) : json::Reader(text, manifest_syntax()) {}

    // --- values of the wrong type ----------------------------------------------

    ReadFailure invalid_type(std::string_view expected) {
        // The offending value is read where it can be, so the error's position lands after it:
        // null, booleans, numbers and strings are consumed and described, while for `[` and `{`
        // nothing is consumed and only the kind is named.
        std::string found;
        switch (peek_or_null()) {
            case 'n': eat(); parse_ident("ull"); found = "null"; break;
            case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
            case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
            case '-': eat(); found = json::describe(parse_number(false)); break;
            case '"': eat(); found = json::describe_string(parse_str()); break;
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                // A digit starts a number that is parsed in place with true, unlike the minus case
                // above, where the sign is eaten first and parse_number gets false.
                if (peek_or_null() >= '0' && peek_or_null() <= '9') {
                    found = json::describe(parse_number(true));
                    break;
                }
                // Anything else, end of input included (peek_or_null), is not a value at all, so
                // this is a positioned syntax error rather than a type mismatch.
                return peek_error("expected value");
        }
        return error(json::invalid_type(found, expected));
    }

    // --- member types -------------------------------------------------------------

    std::string read_string() {
        // A false skip_ws means nothing but whitespace is left, which is reported as EOF rather
        // than as a wrong type.
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        if (peek() == '"') {
            eat();
            return parse_str();
        }
        // For input such as 42 the number is read and described before the error is raised against
        // "a string".
        throw fix(invalid_type("a string"));
    }

    std::uint64_t read_u64() {
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        const char c = peek();
        json::Number n;
        // The sign is consumed here and parse_number is called with false; a digit stays in place
        // and is parsed with true.
        if (c == '-') {
            eat();
            n = parse_number(false);
        } else if (c >= '0' && c <= '9') {
            n = parse_number(true);
        } else {
            throw fix(invalid_type("u64"));
        }
        // Only an Unsigned number is accepted. A negative integer such as -3 comes back Signed and
        // is an invalid value. Any other kind is reported as the wrong type for u64.
        if (n.kind == json::Number::Unsigned) return n.u;
        if (n.kind == json::Number::Signed) throw error("invalid value: " + json::describe(n) + ", expected u64");
        throw error(json::invalid_type(json::describe(n), "u64"));
    }

    // JSON null becomes nullopt. Anything else is handed to read, which raises its own errors.
    // Only the `n` is checked, so parse_ident must then find "ull".
    template <typename T, typename F>
    std::optional<T> read_optional(F&& read) {
        skip_ws();
        // The result of skip_ws is ignored; at_end guards peek, so an empty remainder falls
        // through to read, which reports EOF itself.
        if (!at_end() && peek() == 'n') {
            eat();
            parse_ident("ull");
            return std::nullopt;
        }
        return read();
    }

    // A record in object or array form. `members` lists the member names in
    // field order; `read_member(index)` reads one member's value.
    struct MemberSpec {
        // Compared by exact equality with each decoded key in object form; in array form the
        // position in the list is the member's index.
        const char* name;
        // Consulted only in object form; the array form needs every member, whether or not it is
        // required.
        bool required;
    };

    // Accepts `{...}` keyed by name or `[...]` positional in members order; read_member gets the
    // same index either way. Failures that already carry a position are rethrown unchanged, so an
    // error inside a nested record, which that record's own call has already positioned, keeps its
    // location.
    void read_record(std::string_view description, const std::vector<MemberSpec>& members,
                     const std::function<void(std::size_t)>& read_member) {
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        const char c = peek();
        if (c == '{') {
            eat();
            try {
                read_object(members, read_member);
            } catch (ReadFailure& failure) {
                // For a duplicate field the scan stopped right after the key, so no brace is next
                // and the error sits there. For a missing field the scan stopped at `}`, which is
                // eaten, so the error sits just past the record.
                if (!failure.positioned) {
                    end_object_after_error();
                    throw fix(std::move(failure));
                }
                throw;
            }
            return;
        }
        if (c == '[') {
            eat();
            try {
                read_array(description, members, read_member);
            } catch (ReadFailure& failure) {
                if (!failure.positioned) {
                    end_array_after_error();
                    throw fix(std::move(failure));
                }
                throw;
            }
            return;
        }
        // Neither `{` nor `[`: the value is consumed and reported as the wrong type against
        // description, e.g. "struct UpdateInfo".
        throw fix(invalid_type(description));
    }

private:
    void read_object(const std::vector<MemberSpec>& members, const std::function<void(std::size_t)>& read_member) {
        // seen is indexed like members and records which members have been read, for the duplicate
        // and missing checks.
        std::vector<bool> seen(members.size(), false);
        bool first = true;
        while (true) {
            // The next key, or the end of the object.
            if (!skip_ws()) throw peek_error("EOF while parsing an object");
            char c = peek();
            if (c == '}') break;
            // Commas are needed between entries and refused before the first. In `{,` the first
            // pass skips both branches, then fails with "key must be a string".
            if (c == ',' && !first) {
                eat();
                if (!skip_ws()) throw peek_error("EOF while parsing a value");
                c = peek();
            } else if (!first) {
                throw peek_error("expected `,` or `}`");
            }
            first = false;
            // A `}` right after a comma, as in `{"app":"x",}`, is a trailing comma.
            if (c == '}') throw peek_error("trailing comma");
            if (c != '"') throw peek_error("key must be a string");
            eat();
            const std::string key = parse_str();
            // One past the end marks an unknown key; the scan keeps the last match, which with
            // distinct names is the only one.
            std::size_t index = members.size();
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (key == members[m].name) index = m;
            }
            // Unknown keys are allowed: their value is parsed and thrown away, and they are never
            // checked for duplicates.
            if (index == members.size()) {
                object_colon();
                (void)parse_value();
                continue;
            }
            // The duplicate is caught before the colon, so its second value is never read.
            if (seen[index]) throw custom(json::duplicate_field(members[index].name));
            object_colon();
            read_member(index);
            seen[index] = true;
        }
        // Runs only once `}` is reached and goes in members order, so an UpdateInfo holding the
        // other four keys fails naming `checksums`.
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (!seen[m] && members[m].required) {
                throw custom(json::missing_field(members[m].name));
            }
        }
        // The closing brace.
        eat();
    }

    // Consumes the brace only when it is the next non-space character; otherwise nothing is eaten.
    void end_object_after_error() {
        if (skip_ws() && peek() == '}') eat();
    }

    // Exactly members.size() elements are read, each by its index; none may be left out.
    void read_array(std::string_view description, const std::vector<MemberSpec>& members,
                    const std::function<void(std::size_t)>& read_member) {
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (!skip_ws()) throw peek_error("EOF while parsing a list");
            char c = peek();
            // A `]` before every member is read is an invalid length counting the elements seen.
            // For example, `["a","b"]` as an UpdateDownload gives 2 against "struct UpdateDownload
            // with 8 elements", and `[]` gives 0.
            if (c == ']') {
                throw custom(json::invalid_length(m, std::string(description) + " with " +
                                                             std::to_string(members.size()) + " elements"));
            }
            // Every element after the first needs a comma, and a `]` right after that comma is a
            // trailing comma rather than a short array.
            if (m > 0) {
                if (c != ',') throw peek_error("expected `,` or `]`");
                eat();
                if (!skip_ws()) throw peek_error("EOF while parsing a value");
                if (peek() == ']') throw peek_error("trailing comma");
            }
            read_member(m);
        }
        // After the last expected element only `]` closes the list. An extra element fails with
        // "trailing characters" at that element, and `,]` fails as a trailing comma.
        if (!skip_ws()) throw peek_error("EOF while parsing a list");
        if (peek() == ']') {
            eat();
            return;
        }
        if (peek() == ',') {
            eat();
            if (skip_ws() && peek() == ']') throw peek_error("trailing comma");
            throw peek_error("trailing characters");
        }
        throw peek_error("trailing characters");
    }

    void end_array_after_error() {
        if (skip_ws() && peek() == ']') eat();
    }
};

// The cases of the switch follow the order of the list passed to read_record, so the two must
// change together. The last member, app, falls to default. sizeBytes must be a non-negative
// integer.
UpdateDownload read_download(Reader& r) {
    UpdateDownload d;
    r.read_record("struct UpdateDownload",
                  {{"filename", true}, {"size", true}, {"sizeBytes", true}, {"url", true},
                   {"platform", true}, {"architecture", true}, {"version", true}, {"app", true}},
                  [&](std::size_t m) {
                      switch (m) {
                          case 0: d.filename = r.read_string(); break;
                          case 1: d.size = r.read_string(); break;
                          case 2: d.sizeBytes = r.read_u64(); break;
                          case 3: d.url = r.read_string(); break;
                          case 4: d.platform = r.read_string(); break;
                          case 5: d.architecture = r.read_string(); break;
                          case 6: d.version = r.read_string(); break;
                          default: d.app = r.read_string(); break;
                      }
                  });
    return d;
}

UpdateDownloads read_downloads(Reader& r) {
    UpdateDownloads d;
    // Index 0 is macos and 1 is windows. A missing key or an explicit null both leave that
    // platform empty.
    r.read_record("struct UpdateDownloads", {{"macos", false}, {"windows", false}}, [&](std::size_t m) {
        auto value = r.read_optional<UpdateDownload>([&] { return read_download(r); });
        (m == 0 ? d.macos : d.windows) = std::move(value);
    });
    return d;
}

UpdateChecksums read_checksums(Reader& r) {
    UpdateChecksums c;
    r.read_record("struct UpdateChecksums", {{"macos", false}, {"windows", false}}, [&](std::size_t m) {
        auto value = r.read_optional<std::string>([&] { return r.read_string(); });
        (m == 0 ? c.macos : c.windows) = std::move(value);
    });
    return c;
}

UpdateInfo read_info(Reader& r) {
    UpdateInfo info;
    // downloads and checksums must be present, but `{}` is enough for either, since none of their
    // members is required.
    r.read_record("struct UpdateInfo",
                  {{"app", true}, {"version", true}, {"releaseDate", true}, {"downloads", true}, {"checksums", true}},
                  [&](std::size_t m) {
                      switch (m) {
                          case 0: info.app = r.read_string(); break;
                          case 1: info.version = r.read_string(); break;
                          case 2: info.releaseDate = r.read_string(); break;
                          case 3: info.downloads = read_downloads(r); break;
                          default: info.checksums = read_checksums(r); break;
                      }
                  });
    return info;
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
    // An empty optional is written as null, so the key is always present in the output.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The body must hold exactly one UpdateInfo, with only whitespace after it; a second object yields
// "trailing characters". Each ReadFailure becomes an error Result with its text, and other
// exceptions are not caught here.
Result<UpdateInfo> read_update_info(std::string_view body) {
    Reader reader(body);
    try {
        UpdateInfo info = read_info(reader);
        if (reader.skip_ws()) throw reader.peek_error("trailing characters");
        return info;
    } catch (const ReadFailure& failure) {
        return make_error(failure.text());
    }
}

nlohmann::json to_json(const UpdateDownload& record) {
    // A default nlohmann::json object keeps its keys sorted, so the output order does not depend
    // on the assignment order below.
    nlohmann::json out = nlohmann::json::object();
    out["filename"] = record.filename;
    out["size"] = record.size;
    out["sizeBytes"] = record.sizeBytes;
    out["url"] = record.url;
    out["platform"] = record.platform;
    out["architecture"] = record.architecture;
    out["version"] = record.version;
    out["app"] = record.app;
    return out;
}

nlohmann::json to_json(const UpdateDownloads& record) {
    nlohmann::json out = nlohmann::json::object();
    // An absent download is written as null rather than left out.
    out["macos"] = record.macos ? to_json(*record.macos) : nlohmann::json(nullptr);
    out["windows"] = record.windows ? to_json(*record.windows) : nlohmann::json(nullptr);
    return out;
}

nlohmann::json to_json(const UpdateChecksums& record) {
    nlohmann::json out = nlohmann::json::object();
    out["macos"] = optional_json(record.macos);
    out["windows"] = optional_json(record.windows);
    return out;
}

nlohmann::json to_json(const UpdateInfo& record) {
    nlohmann::json out = nlohmann::json::object();
    out["app"] = record.app;
    out["version"] = record.version;
    out["releaseDate"] = record.releaseDate;
    out["downloads"] = to_json(record.downloads);
    out["checksums"] = to_json(record.checksums);
    return out;
}

}  // namespace mirevale::shell
