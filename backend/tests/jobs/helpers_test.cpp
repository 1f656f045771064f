// The pure pieces of the print-job service: payload kinds, the members read
// from a job, the base URL and report path, body decoding and key masking.
#include <gtest/gtest.h>

#include "jobs/body_text.h"
#include "jobs/service.h"
#include "jobs/validation.h"

namespace mirevale::testing {
namespace {

using jobs::PayloadKind;
using nlohmann::json;

// The kind comes from the payload's last characters only. Anything after the extension, such as a
// query, a fragment or a trailing space, makes it text, as does an extension outside pdf and the
// listed image types.
TEST(PayloadKindTest, DecidedByTheLowerCasedEndingOnly) {
    const std::vector<std::pair<std::string, PayloadKind>> cases = {
        {"https://x/menu.pdf", PayloadKind::pdf},
        {"https://x/MENU.PDF", PayloadKind::pdf},
        {"https://x/a.png", PayloadKind::image},
        {"https://x/a.JPG", PayloadKind::image},
        {"https://x/a.jpeg", PayloadKind::image},
        {"https://x/a.gif", PayloadKind::image},
        {"https://x/a.Bmp", PayloadKind::image},
        {"https://x/a.webp", PayloadKind::image},
        {"https://x/a.jpeg?size=2", PayloadKind::text},
        {"https://x/a.pdf#page=2", PayloadKind::text},
        {"https://x/a.pdf ", PayloadKind::text},
        {"https://x/a.tiff", PayloadKind::text},
        {"Table 4: 2x Soup", PayloadKind::text},
        {".pdf", PayloadKind::pdf},
        {"pdf", PayloadKind::text},
        // U+0130 lower-cases to "i" and a combining dot; the ending still reads ".png".
        {"\xC4\xB0.PNG", PayloadKind::image},
    };
    for (const auto& [payload, kind] : cases) {
        EXPECT_EQ(jobs::payload_kind(payload), kind) << payload;
    }
    // payload_kind_text also names the none kind, which no case above produces.
    EXPECT_EQ(jobs::payload_kind_text(PayloadKind::none), "none");
}

// Payload and printer name count only when they are strings: a number, null, a missing member or a
// non-object job gives nothing.
TEST(JobMembersTest, OnlyTheRightTypesCount) {
    struct Case {
        std::string job;
        std::optional<std::string> payload;
        std::optional<std::string> printer;
        std::string id;  // dump of job_id_of
        bool has_id;
    };
    // Padded text is kept exactly as sent, while an empty payload or one of only whitespace,
    // no-break and em spaces included, counts as absent; an empty printer name still counts as a
    // name.
    const std::vector<Case> cases = {
        {R"({"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}})", "Soup", "Kitchen", "1", true},
        {R"({"id": "A7", "image_path": "  Soup \n", "printer": {"name": ""}})", "  Soup \n", "", "\"A7\"", true},
        {R"({"id": null, "image_path": " \u00a0\u2003\n", "printer": {"name": 5}})", {}, {}, "null", true},
        {R"({"image_path": 5, "printer": "Kitchen"})", {}, {}, "null", false},
        {R"({"image_path": null, "printer": null})", {}, {}, "null", false},
        {R"(5)", {}, {}, "null", false},
        {R"("Soup")", {}, {}, "null", false},
        {R"({"id": {"a": 1}, "image_path": "", "printer": {}})", {}, {}, R"({"a":1})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const json job = json::parse(c.job);
        EXPECT_EQ(jobs::job_payload(job), c.payload);
        EXPECT_EQ(jobs::job_printer_name(job), c.printer);
        // job_id_of yields null when there is no id, and job_has_id is true whenever the member
        // exists, even as null or an object.
        EXPECT_EQ(jobs::job_id_of(job).dump(), c.id);
        EXPECT_EQ(jobs::job_has_id(job), c.has_id);
    }
}

TEST(ServiceUrlTest, BaseAndReportPath) {
    // service_base trims only trailing slashes: a trailing space keeps the slash before it, a
    // leading space stays, and "///" trims to empty.
    EXPECT_EQ(jobs::service_base("https://x.test"), "https://x.test");
    EXPECT_EQ(jobs::service_base("https://x.test/"), "https://x.test");
    EXPECT_EQ(jobs::service_base("https://x.test///"), "https://x.test");
    EXPECT_EQ(jobs::service_base("https://x.test/ "), "https://x.test/ ");
    EXPECT_EQ(jobs::service_base(" https://x.test/api/"), " https://x.test/api");
    EXPECT_EQ(jobs::service_base("///"), "");

    // A string id goes into the path unquoted and percent-encoded as UTF-8 bytes (é becomes
    // %C3%A9), and an empty string leaves the path ending in a slash. Any other JSON value is
    // written as its dump and then encoded, so [1,2] becomes %5B1%2C2%5D.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"42", "42"},
        {"-3", "-3"},
        {"4.5", "4.5"},
        {"null", "null"},
        {"true", "true"},
        {"\"A7\"", "A7"},
        {"\"a b/c\"", "a%20b%2Fc"},
        {"\"\"", ""},
        {"\"caf\u00e9\"", "caf%C3%A9"},
        {"[1,2]", "%5B1%2C2%5D"},
    };
    for (const auto& [id, segment] : ids) {
        EXPECT_EQ(jobs::status_report_url("https://x.test", json::parse(id)),
                  "https://x.test/api/print-jobs/" + segment)
            << id;
    }
}

// Without a charset the body is read as UTF-8 and each invalid byte becomes U+FFFD. A named
// charset, quoted or not, is honoured, and an unknown one falls back to UTF-8.
TEST(BodyTextTest, CharsetFromContentTypeAndByteOrderMark) {
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    // A byte order mark decides over the header and is removed. The UTF-8 mark wins over
    // iso-8859-1, and the two UTF-16 marks pick their byte order. An unpaired UTF-16 surrogate
    // becomes one U+FFFD.
    const std::vector<Case> cases = {
        {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
        {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
        {"caf\xE9", "application/json; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"\x80", "text/plain; charset=\"windows-1252\"", "\xE2\x82\xAC"},
        {"caf\xE9", "text/plain; charset=klingon", "caf\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF[]", "application/json; charset=iso-8859-1", "[]"},
        {std::string("\xFF\xFE[\0]\0", 6), "application/json", "[]"},
        {std::string("\xFE\xFF\0[\0]", 6), "application/json", "[]"},
        {std::string("[\0]\0", 4), "application/json; charset=utf-16le", "[]"},
        {std::string("\x3D\xD8", 2), "text/plain; charset=utf-16le", "\xEF\xBF\xBD"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jobs::decode_body_text(c.body, c.content_type), c.text) << c.content_type;
    }
}

// A non-empty key value becomes eight asterisks whatever its length, escapes included. An empty
// key, and "key" appearing only as a value, are left alone.
TEST(MaskConfigKeyTest, NoKeyReachesTheOutput) {
    // A truncated document is still masked in place. The six-element array has its second element
    // masked and comes back pretty-printed with a two-space indent. Text that is not JSON, or is
    // empty, returns unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"domainUrl": "x", "key": "abc", "printerMappings": null})",
         R"({"domainUrl": "x", "key": "********", "printerMappings": null})"},
        {R"({"key":"", "domainUrl": "x"})", R"({"key":"", "domainUrl": "x"})"},
        {R"({"key" : "a\"b", "x": "key"})", R"({"key" : "********", "x": "key"})"},
        {R"({"domainUrl": "x", "key": "abc)", R"({"domainUrl": "x", "key": "********)"},
        {R"(["x", "abc", null, null, null, null])",
         "[\n  \"x\",\n  \"********\",\n  null,\n  null,\n  null,\n  null\n]"},
        {"not json at all", "not json at all"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(jobs::mask_config_key(text), masked) << text;
    }
}

// The unset state gets its own wording, so it cannot be read as false.
TEST(RenderFlagTest, ThreeStatesReadDifferently) {
    EXPECT_EQ(jobs::render_flag(true), "true");
    EXPECT_EQ(jobs::render_flag(false), "false");
    EXPECT_EQ(jobs::render_flag(std::nullopt), "not set");
}

}  // namespace
}  // namespace mirevale::testing
