// The server printer list and the connection test against a loopback service.
#include "jobs/server_printers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/test_server.h"
#include "fake_service.h"
#include "jobs/connection_test.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Of these eight entries, fetch_printers keeps only Kitchen and Front Desk: Bar, Front and Lower
// lack a printing_choice of exactly "directPrint" (the match is case-sensitive), and 5, null and
// the bare string "Kitchen" are not objects.
const char* const kServerPrinters = R"([
    {"name": "Kitchen", "printing_choice": "directPrint", "kot_details": {"copies": 2}},
    {"name": "Bar", "printing_choice": "cloudPrint"},
    {"name": "Front"},
    5, null, "Kitchen",
    {"name": "Lower", "printing_choice": "directprint"},
    {"name": "Front Desk", "share_name": "POS80", "printing_choice": "directPrint"}])";

// Each test gets a fresh loopback service and a fake engine whose local printer list the test sets
// before it fetches.
class FetchPrintersTest : public ::testing::Test {
protected:
    // Captures stdout only around the call, so out holds exactly what fetch_printers printed. The
    // capture start and GetCapturedStdout must stay paired.
    Result<json> fetch(const std::string& domain_url, std::string& out) {
        ::testing::internal::CaptureStdout();
        Result<json> r = jobs::fetch_printers(domain_url, "venue-key", engine.engine(), 500ms);
        out = ::testing::internal::GetCapturedStdout();
        return r;
    }

    FakeService service;
    FakeEngine engine;
};

// Kitchen is suggested "KITCHEN" as an exact match, so the name comparison ignores case and does
// not pick "Bar Kitchen 2", which only contains the word. Front Desk is matched to "pos80" through
// its share_name "POS80".
TEST_F(FetchPrintersTest, KeepsDirectPrintPrintersAndSuggestsLocalOnes) {
    service.set_printers({200, kServerPrinters});
    engine.local_printers = std::vector<std::string>{"Bar Kitchen 2", "pos80", "KITCHEN"};
    std::string out;
    // The trailing "//" is trimmed: the request target and the printed URL show one
    // "/api/printer-details" with no doubled slash.
    Result<json> r = fetch(service.base_url() + "//", out);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string kitchen = R"({"kot_details":{"copies":2},"name":"Kitchen","printing_choice":"directPrint"})";
    const std::string front = R"({"name":"Front Desk","printing_choice":"directPrint","share_name":"POS80"})";
    const std::string locals = R"(["Bar Kitchen 2","pos80","KITCHEN"])";
    // nlohmann::json keeps object keys sorted, so dump() gives a fixed order to compare. Every
    // mapped printer carries the full local list as allLocalOptions.
    EXPECT_EQ(r.value().dump(), R"({"localPrinters":)" + locals + R"(,"mappedPrinters":[)" + R"({"allLocalOptions":)" +
                                    locals + R"(,"apiPrinter":)" + kitchen +
                                    R"(,"matchType":"exact","suggestedLocalPrinter":"KITCHEN"},)" +
                                    R"({"allLocalOptions":)" + locals + R"(,"apiPrinter":)" + front +
                                    R"(,"matchType":"share_name","suggestedLocalPrinter":"pos80"}],"printers":[)" +
                                    kitchen + "," + front + R"(],"success":true})");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/printer-details");
    EXPECT_EQ(requests[0].key, "venue-key");
    // Only the output before the "API printers: " line is compared exactly.
    EXPECT_EQ(out.substr(0, out.find("API printers: ")),
              "fetch_printers command called!\nCalling API: " + service.base_url() +
                  "/api/printer-details\nAPI response status: 200 OK\n");
}

// A 401 or 403 answer gives success false, not an error, even when its body is JSON. An object
// body gives empty lists. A failing local list gives matchType "none". A non-JSON body is
// rejected. An answer delayed 5000 ms past the 500 ms limit is rejected.
TEST_F(FetchPrintersTest, AnswersOfEveryForm) {
    struct Case {
        std::string name;
        Answer answer;
        std::optional<std::vector<std::string>> locals;
        std::optional<std::string> reply;
        std::string printed;  // a line the command printed
    };
    const std::vector<Case> cases = {
        {"forbidden", {403, "no", "text/plain"}, std::vector<std::string>{"POS80"}, R"({"success":false})", ""},
        {"unauthorized with JSON", {401, "[]"}, std::vector<std::string>{"POS80"}, R"({"success":false})", ""},
        {"object instead of a list",
         {200, R"({"printers": []})"},
         std::vector<std::string>{"POS80"},
         R"({"localPrinters":["POS80"],"mappedPrinters":[],"printers":[],"success":true})",
         "API printers: "},
        {"local list fails",
         {200, R"([{"name": "Kitchen", "printing_choice": "directPrint"}])"},
         std::nullopt,
         R"({"localPrinters":[],"mappedPrinters":[{"allLocalOptions":[],"apiPrinter":{"name":"Kitchen",)"
         R"("printing_choice":"directPrint"},"matchType":"none","suggestedLocalPrinter":null}],)"
         R"("printers":[{"name":"Kitchen","printing_choice":"directPrint"}],"success":true})",
         ""},
        {"not JSON", {200, "<html>"}, std::vector<std::string>{}, std::nullopt, "Error parsing JSON: "},
        {"silent", {200, "[]", "application/json", 5000ms}, std::vector<std::string>{}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case keeps earlier answers and requests out of this one. The shared
        // engine gets its local list reset here instead.
        FakeService svc;
        svc.set_printers(c.answer);
        engine.local_printers = c.locals;
        std::string out;
        Result<json> r = fetch(svc.base_url(), out);
        if (c.reply) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value().dump(), *c.reply);
        } else {
            ASSERT_FALSE(r.ok()) << r.value().dump();
            EXPECT_FALSE(r.error().empty());
            if (!c.printed.empty()) {
                // A rejected case that names a printed prefix must print that prefix followed by
                // the exact error text and a newline.
                EXPECT_NE(out.find(c.printed + r.error() + "\n"), std::string::npos) << out;
            }
        }
        if (c.reply && !c.printed.empty()) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        }
        // A refused status ends the command before it prints the status line.
        if (c.answer.status != 200) {
            EXPECT_EQ(out.find("API response status"), std::string::npos) << out;
        }
    }
}

// Nothing answers on loopback port 1, so the fetch is rejected with an error and not answered with
// success false.
TEST_F(FetchPrintersTest, UnreachableServerRejects) {
    std::string out;
    Result<json> r = fetch("http://127.0.0.1:1", out);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

// Any 2xx status gives success true and any other status gives success false. A malformed URL, a
// non-HTTP scheme or an unreachable host rejects the call and sends no request.
TEST(ConnectionTest, SuccessOnlyForA2xxAnswer) {
    FakeService service;
    struct Case {
        std::string url;
        std::optional<bool> success;  // nullopt: rejected
        std::string target;
    };
    const std::vector<Case> cases = {
        {service.base_url() + "/", true, "/"},
        {service.base_url() + "/status/204", true, "/status/204"},
        {service.base_url() + "/status/401", false, "/status/401"},
        {service.base_url() + "/status/404", false, "/status/404"},
        {service.base_url() + "/status/500", false, "/status/500"},
        {"not a url", std::nullopt, ""},
        {"ftp://127.0.0.1/", std::nullopt, ""},
        {"http://127.0.0.1:1/", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Counting the requests before each case lets the test check that the call sent exactly
        // one request.
        const std::size_t before = service.requests().size();
        Result<json> r = jobs::test_connection(c.url, "venue-key", 500ms);
        if (c.success) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value().dump(), std::string(R"({"success":)") + (*c.success ? "true" : "false") + "}");
            const auto requests = service.requests();
            ASSERT_EQ(requests.size(), before + 1);
            // The URL is used as given: no path is added.
            EXPECT_EQ(requests.back().target, c.target);
            EXPECT_EQ(requests.back().key, "venue-key");
        } else {
            ASSERT_FALSE(r.ok()) << r.value().dump();
            EXPECT_FALSE(r.error().empty());
        }
    }
}

// Answers every path under /cut/<status> with that status and a body that
// declares 100 bytes and breaks off after 5; under /stall/<status> with a body
// that does not come (for 2 s, or until the server stops).
class BrokenBodies {
public:
    BrokenBodies() {
        // Group 1 is the status to answer with. The optional tail lets a client append its own
        // path, such as /api/printer-details, and still hit this route.
        server_.server().Get(R"(/cut/(\d+)(/.*)?)", [](const httplib::Request& req, httplib::Response& res) {
            answer_with_cut_body(res, std::stoi(req.matches[1].str()), "[{\"na");
        });
        server_.server().Get(R"(/stall/(\d+)(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1].str());
            // The provider promises 100 bytes and sends none. It waits up to 200 × 10 ms = 2 s, or
            // until stopping_ is set, then returns false to break the body off.
            res.set_content_provider(100, "application/json", [this](std::size_t, std::size_t, httplib::DataSink&) {
                for (int i = 0; i < 200 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
                return false;
            });
        });
        server_.start();
    }
    // stopping_ is set before stop() so that a stalled provider quits within 10 ms instead of
    // holding the shutdown for up to 2 s.
    ~BrokenBodies() {
        stopping_ = true;
        server_.stop();
    }
    std::string url(const std::string& path) const { return server_.base_url() + path; }

private:
    // This flag is written on the test thread and read on the server's handler thread, so it must
    // be atomic.
    std::atomic<bool> stopping_{false};
    TestServer server_;
};

// Both commands decide from the status line alone. A non-2xx status gives success false without
// the body being read. For a 200, test_connection reports success, while fetch_printers fails on
// the cut or stalled body.
TEST(RefusalsAndConnectionTest, DecideFromTheStatusLine) {
    BrokenBodies server;
    FakeEngine engine;
    struct Case {
        std::string path;
        std::optional<std::string> printers;    // fetch_printers' reply; nullopt: rejected
        std::optional<std::string> connection;  // test_connection's reply; nullopt: rejected
    };
    const std::vector<Case> cases = {
        {"/cut/403", R"({"success":false})", R"({"success":false})"},
        {"/stall/404", R"({"success":false})", R"({"success":false})"},
        {"/stall/500", R"({"success":false})", R"({"success":false})"},
        {"/cut/200", std::nullopt, R"({"success":true})"},
        {"/stall/200", std::nullopt, R"({"success":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ::testing::internal::CaptureStdout();
        Result<json> printers = jobs::fetch_printers(server.url(c.path), "venue-key", engine.engine(), 500ms);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // For a refused status the command prints only these two lines, with no status line.
        const std::string calling = "fetch_printers command called!\nCalling API: " + server.url(c.path) +
                                    "/api/printer-details\n";
        if (c.printers) {
            ASSERT_TRUE(printers.ok()) << printers.error();
            EXPECT_EQ(printers.value().dump(), *c.printers);
            EXPECT_EQ(out, calling);
        } else {
            // The body could not be read: reported like a body that is not JSON.
            ASSERT_FALSE(printers.ok()) << printers.value().dump();
            // rfind with position 0 only matches at the start, so this checks that the error
            // begins with the given text.
            EXPECT_EQ(printers.error().rfind("request or response body error for url (", 0), 0u) << printers.error();
            EXPECT_EQ(out, calling + "API response status: 200 OK\nError parsing JSON: " + printers.error() + "\n");
        }

        Result<json> connection = jobs::test_connection(server.url(c.path), "venue-key", 500ms);
        // Every case here expects test_connection to answer, so a rejection fails at this line and
        // prints the error.
        ASSERT_EQ(connection.ok(), c.connection.has_value()) << (connection.ok() ? "" : connection.error());
        if (c.connection) {
            EXPECT_EQ(connection.value().dump(), *c.connection);
        }
    }
}

}  // namespace
}  // namespace mirevale::testing
