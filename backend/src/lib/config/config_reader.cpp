// Reading `Config` from JSON text and from a parsed JSON value.
//
// The text goes through the strict reader of support/json_reader.h rather than
// nlohmann's parser, because its errors must name the member and the line and
// column where the problem was seen (duplicate members, type errors, missing
// members). Messages follow the usual wording of JSON readers ("invalid type:
// null, expected a string at line 2 column 18").
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "support/json_reader.h"

namespace mirevale {
namespace {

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

std::string invalid_type(const std::string& found, const char* expected) { return json::invalid_type(found, expected); }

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

// Reads the record itself; the tokens and any other value are the shared
// reader's. Errors about the record are positioned through the byte about to be
// read, or through a closing bracket just read.
class TextReader {
public:
    explicit TextReader(json::Reader& r) : r_(r) {}

    Config read_record() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing a value");
        Collected got;
        if (c == '{') {
            r_.eat();
            read_object(got);
        } else if (c == '[') {
            r_.eat();
            read_array(got);
        } else {
            const std::string found = read_unexpected();
            fail_next(invalid_type(found, kExpectedRecord));
        }
        if (peek_non_ws() >= 0) fail_next("trailing characters");
        return std::move(got).finish();
    }

private:
    json::Reader& r_;

    [[noreturn]] void fail_next(const std::string& what) const { throw r_.peek_error(what); }
    [[noreturn]] void fail_last(const std::string& what) const { throw r_.error(what); }

    int peek_non_ws() { return r_.skip_ws() ? static_cast<unsigned char>(r_.peek()) : -1; }

    void read_null() {
        r_.eat();
        r_.parse_ident("ull");
    }

    // After a member's value: true at the closing brace (consumed), false after a comma.
    bool end_of_member() {
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing an object");
        if (c == '}') {
            r_.eat();
            return true;
        }
        if (c != ',') fail_next("expected `,` or `}`");
        r_.eat();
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
        if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9')) {
            return describe(r_.parse_value());
        }
        fail_next("expected value");
    }

    std::string read_string(const char* expected = "a string") {
        const int c = peek_non_ws();
        if (c == '"') {
            r_.eat();
            return r_.parse_str();
        }
        const std::string found = read_unexpected();
        fail_next(invalid_type(found, expected));
    }

    std::optional<std::string> read_optional_string() {
        if (peek_non_ws() == 'n') {
            read_null();
            return std::nullopt;
        }
        return read_string();
    }

    std::optional<bool> read_optional_bool() {
        const int c = peek_non_ws();
        if (c == 'n') {
            read_null();
            return std::nullopt;
        }
        if (c == 't') {
            r_.eat();
            r_.parse_ident("rue");
            return true;
        }
        if (c == 'f') {
            r_.eat();
            r_.parse_ident("alse");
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
            case Field::PrinterMappings: got.printerMappings = r_.parse_value(); break;
            case Field::OpenDrawerAfterPrint: got.openDrawerAfterPrint = read_optional_bool(); break;
            case Field::DrawerPin: got.drawerPin = read_optional_bool(); break;
            case Field::Other: (void)r_.parse_value(); break;
        }
    }

    void read_object(Collected& got) {
        int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing an object");
        if (c == '}') {
            r_.eat();
        } else {
            for (;;) {
                c = peek_non_ws();
                if (c < 0) fail_next("EOF while parsing an object");
                if (c != '"') fail_next("key must be a string");
                r_.eat();
                const Field f = field_of(r_.parse_str());
                if (got.has(f)) fail_next(json::duplicate_field(name_of(f)));
                r_.object_colon();
                read_field(f, got);
                if (end_of_member()) break;
            }
        }
        if (!got.domainUrl) fail_last(json::missing_field("domainUrl"));
        if (!got.key) fail_last(json::missing_field("key"));
    }

    void read_array(Collected& got) {
        for (int n = 0; n < 6; ++n) {
            int c = peek_non_ws();
            if (c < 0) fail_next("EOF while parsing a list");
            if (c == ']') {
                r_.eat();
                fail_last(json::invalid_length(static_cast<std::size_t>(n), kExpectedSix));
            }
            if (n > 0) {
                if (c != ',') fail_next("expected `,` or `]`");
                r_.eat();
                if (peek_non_ws() == ']') fail_next("trailing comma");
            }
            read_field(kArrayOrder[n], got);
        }
        const int c = peek_non_ws();
        if (c < 0) fail_next("EOF while parsing a list");
        if (c == ']') {
            r_.eat();
            return;
        }
        if (c == ',') {
            r_.eat();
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
        return json::read_json_text<Config>(text, {}, [](json::Reader& r) { return TextReader(r).read_record(); });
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
        if (!got.domainUrl) return make_error(json::missing_field("domainUrl"));
        if (!got.key) return make_error(json::missing_field("key"));
        return std::move(got).finish();
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t k = 0; k < n && k < 6; ++k) {
            if (auto st = take_value_field(kArrayOrder[k], value[k], got); !st) return make_error(st.error());
        }
        if (n < 6) return make_error(json::invalid_length(n, kExpectedSix));
        if (n > 6) return make_error(json::invalid_length(n, "fewer elements in array"));
        return std::move(got).finish();
    }
    return make_error(invalid_type(describe(value), kExpectedRecord));
}

}  // namespace mirevale
