// Reading `Config` from JSON text and from a parsed JSON value.
//
// The text reader is a small strict JSON parser of its own rather than
// nlohmann's, because its errors must name the member and the line and column
// where the problem was seen (duplicate members, type errors, missing members),
// which nlohmann's SAX interface does not expose. Messages follow the usual
// wording of JSON readers ("invalid type: null, expected a string at line 2
// column 18"). Positions count bytes; the column is that of the last byte the
// reader looked at, 0 right after a line end.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"

namespace mirevale {
namespace {

constexpr int kDepthLimit = 128;
constexpr const char* kExpectedRecord = "struct Config";
constexpr const char* kExpectedSix = "struct Config with 6 elements";

enum class Field { DomainUrl, Key, PrinterName, PrinterMappings, OpenDrawerAfterPrint, DrawerPin, Other };

Field field_of(std::string_view name) {
    if (name == "domainUrl") return Field::DomainUrl;
    if (name == "key") return Field::Key;
    if (name == "printerName") return Field::PrinterName;
    if (name == "printerMappings") return Field::PrinterMappings;
    if (name == "openDrawerAfterPrint") return Field::OpenDrawerAfterPrint;
    if (name == "drawerPin") return Field::DrawerPin;
    return Field::Other;
}

const char* name_of(Field f) {
    switch (f) {
        case Field::DomainUrl: return "domainUrl";
        case Field::Key: return "key";
        case Field::PrinterName: return "printerName";
        case Field::PrinterMappings: return "printerMappings";
        case Field::OpenDrawerAfterPrint: return "openDrawerAfterPrint";
        case Field::DrawerPin: return "drawerPin";
        case Field::Other: break;
    }
    return "";
}

// How a found value is named in type errors.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const std::string& found, const char* expected) {
    return "invalid type: " + found + ", expected " + expected;
}

// Thrown inside the parser only; converted to an Error at the boundary.
struct ReadFailure {
    std::string message;
};

// The six members as they are being collected, for both readers.
struct Collected {
    std::optional<std::string> domainUrl;
    std::optional<std::string> key;
    std::optional<std::optional<std::string>> printerName;
    std::optional<nlohmann::json> printerMappings;
    std::optional<std::optional<bool>> openDrawerAfterPrint;
    std::optional<std::optional<bool>> drawerPin;

    bool has(Field f) const {
        switch (f) {
            case Field::DomainUrl: return domainUrl.has_value();
            case Field::Key: return key.has_value();
            case Field::PrinterName: return printerName.has_value();
            case Field::PrinterMappings: return printerMappings.has_value();
            case Field::OpenDrawerAfterPrint: return openDrawerAfterPrint.has_value();
            case Field::DrawerPin: return drawerPin.has_value();
            case Field::Other: break;
        }
        return false;
    }

    Config finish() && {
        Config c;
        c.domainUrl = std::move(*domainUrl);
        c.key = std::move(*key);
        c.printerName = printerName ? std::move(*printerName) : std::nullopt;
        c.printerMappings = printerMappings ? std::move(*printerMappings) : nlohmann::json(nullptr);
        c.openDrawerAfterPrint = openDrawerAfterPrint ? *openDrawerAfterPrint : std::nullopt;
        c.drawerPin = drawerPin ? *drawerPin : std::nullopt;
        return c;
    }
};

constexpr Field kArrayOrder[6] = {Field::DomainUrl,       Field::Key,
                                  Field::PrinterName,     Field::PrinterMappings,
                                  Field::OpenDrawerAfterPrint, Field::DrawerPin};

class TextReader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    Config read_record() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing a value");
        Collected got;
        if (c == '{') {
            ++i_;
            read_object(got);
        } else if (c == '[') {
            ++i_;
            read_array(got);
        } else {
            const std::string found = read_unexpected();
            fail_next(invalid_type(found, kExpectedRecord));
        }
        if (peek_non_ws() >= 0) fail_next("trailing characters");
        return std::move(got).finish();
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;

    // Line and column of everything before byte `end`.
    std::string position_before(std::size_t end) const {
        std::size_t line = 1, column = 0;
        for (std::size_t k = 0; k < end; ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    // At the byte about to be read (or the last one, at the end).
    [[noreturn]] void fail_next(const std::string& what) const {
        throw ReadFailure{what + position_before(std::min(s_.size(), i_ + 1))};
    }
    // At the last byte read (a closing bracket).
    [[noreturn]] void fail_last(const std::string& what) const { throw ReadFailure{what + position_before(i_)}; }

    int peek_non_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    void enter() {
        if (++depth_ > kDepthLimit) fail_next("recursion limit exceeded");
    }
    void leave() { --depth_; }

    void read_ident(std::string_view word) {
        for (char w : word) {
            if (i_ >= s_.size()) fail_next("EOF while parsing a value");
            if (s_[i_] != w) fail_next("expected ident");
            ++i_;
        }
    }

    unsigned read_hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) fail_next("EOF while parsing a string");
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail_last("invalid escape");
            }
        }
        return v;
    }

    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // After the opening quotation mark; consumes the closing one.
    std::string read_string_body() {
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail_next("EOF while parsing a string");
            const char c = s_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) {
                fail_last("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail_next("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = read_hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_last("invalid unicode code point");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            fail_last("lone leading surrogate in hex escape");
                        }
                        i_ += 2;
                        const char32_t low = read_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail_last("invalid unicode code point");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail_last("invalid escape");
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    nlohmann::json read_number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) fail_next("EOF while parsing a value");
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < s_.size() && is_digit(s_[i_])) fail_next("invalid number");
        } else if (is_digit(s_[i_])) {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        } else {
            fail_next("invalid number");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size()) fail_next("EOF while parsing a value");
            if (!is_digit(s_[i_])) fail_next("invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) fail_next("EOF while parsing a value");
            if (!is_digit(s_[i_])) fail_next("invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        // The token is well-formed here; nlohmann turns it into the same kinds of
        // number (unsigned, signed, float) that the rest of the program handles.
        try {
            return nlohmann::json::parse(s_.substr(start, i_ - start));
        } catch (const nlohmann::json::exception&) {
            fail_last("number out of range");
        }
    }

    // Any JSON value, for printerMappings and for members that are skipped.
    nlohmann::json read_value() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing a value");
        switch (c) {
            case 'n': read_ident("null"); return nullptr;
            case 't': read_ident("true"); return true;
            case 'f': read_ident("false"); return false;
            case '"': ++i_; return read_string_body();
            case '[': {
                ++i_;
                enter();
                nlohmann::json arr = nlohmann::json::array();
                int n = peek_non_ws();
                if (n < 0) fail_next("EOF while parsing a list");
                if (n == ']') {
                    ++i_;
                    leave();
                    return arr;
                }
                for (;;) {
                    arr.push_back(read_value());
                    n = peek_non_ws();
                    if (n < 0) fail_next("EOF while parsing a list");
                    if (n == ']') {
                        ++i_;
                        break;
                    }
                    if (n != ',') fail_next("expected `,` or `]`");
                    ++i_;
                    if (peek_non_ws() == ']') fail_next("trailing comma");
                }
                leave();
                return arr;
            }
            case '{': {
                ++i_;
                enter();
                nlohmann::json obj = nlohmann::json::object();
                int n = peek_non_ws();
                if (n < 0) fail_next("EOF while parsing an object");
                if (n == '}') {
                    ++i_;
                    leave();
                    return obj;
                }
                for (;;) {
                    n = peek_non_ws();
                    if (n < 0) fail_next("EOF while parsing an object");
                    if (n != '"') fail_next("key must be a string");
                    ++i_;
                    std::string name = read_string_body();
                    read_colon();
                    // A repeated name keeps its last value.
                    obj[name] = read_value();
                    if (end_of_member()) break;
                }
                leave();
                return obj;
            }
            default:
                if (c == '-' || is_digit(static_cast<char>(c))) return read_number();
                fail_next("expected value");
        }
    }

    void read_colon() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing an object");
        if (c != ':') fail_next("expected `:`");
        ++i_;
    }

    // After a member's value: true at the closing brace (consumed), false after a comma.
    bool end_of_member() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing an object");
        if (c == '}') {
            ++i_;
            return true;
        }
        if (c != ',') fail_next("expected `,` or `}`");
        ++i_;
        if (peek_non_ws() == '}') fail_next("trailing comma");
        return false;
    }

    // A value where another type was expected: read it whole if it is a scalar,
    // and name it. Containers are named without being read.
    std::string read_unexpected() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing a value");
        if (c == '[') return "sequence";
        if (c == '{') return "map";
        if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || is_digit(static_cast<char>(c))) {
            return describe(read_value());
        }
        fail_next("expected value");
    }

    std::string read_string(const char* expected = "a string") {
        const int c = peek_non_ws();
        if (c == '"') {
            ++i_;
            return read_string_body();
        }
        const std::string found = read_unexpected();
        fail_next(invalid_type(found, expected));
    }

    std::optional<std::string> read_optional_string() {
        if (peek_non_ws() == 'n') {
            read_ident("null");
            return std::nullopt;
        }
        return read_string();
    }

    std::optional<bool> read_optional_bool() {
        const int c = peek_non_ws();
        if (c == 'n') {
            read_ident("null");
            return std::nullopt;
        }
        if (c == 't') {
            read_ident("true");
            return true;
        }
        if (c == 'f') {
            read_ident("false");
            return false;
        }
        const std::string found = read_unexpected();
        fail_next(invalid_type(found, "a boolean"));
    }

    void read_field(Field f, Collected& got) {
        switch (f) {
            case Field::DomainUrl: got.domainUrl = read_string(); break;
            case Field::Key: got.key = read_string(); break;
            case Field::PrinterName: got.printerName = read_optional_string(); break;
            case Field::PrinterMappings: got.printerMappings = read_value(); break;
            case Field::OpenDrawerAfterPrint: got.openDrawerAfterPrint = read_optional_bool(); break;
            case Field::DrawerPin: got.drawerPin = read_optional_bool(); break;
            case Field::Other: (void)read_value(); break;
        }
    }

    void read_object(Collected& got) {
        int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing an object");
        if (c == '}') {
            ++i_;
        } else {
            for (;;) {
                c = peek_non_ws();
                if (c < 0) fail_next("EOF while parsing an object");
                if (c != '"') fail_next("key must be a string");
                ++i_;
                const Field f = field_of(read_string_body());
                if (got.has(f)) fail_next(std::string("duplicate field `") + name_of(f) + "`");
                read_colon();
                read_field(f, got);
                if (end_of_member()) break;
            }
        }
        if (!got.domainUrl) fail_last("missing field `domainUrl`");
        if (!got.key) fail_last("missing field `key`");
    }

    void read_array(Collected& got) {
        for (int n = 0; n < 6; ++n) {
            int c = peek_non_ws();
            if (c < 0) fail_next("EOF while parsing a list");
            if (c == ']') {
                ++i_;
                fail_last("invalid length " + std::to_string(n) + ", expected " + kExpectedSix);
            }
            if (n > 0) {
                if (c != ',') fail_next("expected `,` or `]`");
                ++i_;
                if (peek_non_ws() == ']') fail_next("trailing comma");
            }
            read_field(kArrayOrder[n], got);
        }
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing a list");
        if (c == ']') {
            ++i_;
            return;
        }
        if (c == ',') {
            ++i_;
            if (peek_non_ws() == ']') fail_next("trailing comma");
        }
        fail_next("trailing characters");
    }
};

// The same rules for a parsed value; no positions exist there.
Status take_value_field(Field f, const nlohmann::json& v, Collected& got) {
    switch (f) {
        case Field::DomainUrl:
        case Field::Key:
            if (!v.is_string()) return make_error(invalid_type(describe(v), "a string"));
            (f == Field::DomainUrl ? got.domainUrl : got.key) = v.get<std::string>();
            break;
        case Field::PrinterName:
            if (v.is_null()) {
                got.printerName = std::optional<std::string>();
            } else if (v.is_string()) {
                got.printerName = std::optional<std::string>(v.get<std::string>());
            } else {
                return make_error(invalid_type(describe(v), "a string"));
            }
            break;
        case Field::PrinterMappings: got.printerMappings = v; break;
        case Field::OpenDrawerAfterPrint:
        case Field::DrawerPin: {
            std::optional<bool> flag;
            if (v.is_boolean()) {
                flag = v.get<bool>();
            } else if (!v.is_null()) {
                return make_error(invalid_type(describe(v), "a boolean"));
            }
            (f == Field::DrawerPin ? got.drawerPin : got.openDrawerAfterPrint) = flag;
            break;
        }
        case Field::Other: break;
    }
    return ok_status();
}

}  // namespace

Result<Config> config_from_json_text(std::string_view text) {
    try {
        return TextReader(text).read_record();
    } catch (const ReadFailure& failure) {
        return make_error(failure.message);
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

Result<Config> config_from_json_value(const nlohmann::json& value) {
    Collected got;
    if (value.is_object()) {
        // Members in the value's own (byte) order, so that the first wrong one is named.
        for (const auto& [name, member] : value.items()) {
            if (auto st = take_value_field(field_of(name), member, got); !st) return make_error(st.error());
        }
        if (!got.domainUrl) return make_error("missing field `domainUrl`");
        if (!got.key) return make_error("missing field `key`");
        return std::move(got).finish();
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t k = 0; k < n && k < 6; ++k) {
            if (auto st = take_value_field(kArrayOrder[k], value[k], got); !st) return make_error(st.error());
        }
        if (n < 6) return make_error("invalid length " + std::to_string(n) + ", expected " + kExpectedSix);
        if (n > 6) return make_error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return std::move(got).finish();
    }
    return make_error(invalid_type(describe(value), kExpectedRecord));
}

}  // namespace mirevale
