/*
 * Tests the HTTP client's send() against two local test servers that SetUp fills with routes: one
 * gives fixed statuses, redirect chains, slow, trickled, cut or stalled bodies and echoes of
 * headers, and the other is a second origin for redirects that leave the first. Each fixture test
 * builds a Request with get(), sets its limits, redirect, header, cancel or body-reading fields,
 * calls send(), and checks the status, body, final_url and the exact error text of the Response.
 * Handlers and tests share atomics across the server threads: released_ ends every wait and
 * trickle, requests_ counts what reached /headers, and cancel_mid_body_ is raised by the server in
 * the middle of a download. The plain TESTs check the reason-phrase table and TLS peer checks
 * without the fixture.
 */
#include "support/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/test_server.h"

namespace mirevale::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

class HttpTest : public ::testing::Test {
protected:
    // Every route is registered before either server starts; handlers read server_.base_url() or
    // other_.base_url() only when a request comes, so the two origins can redirect to each other.
    void SetUp() override {
        auto& s = server_.server();
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // The status comes from the path, so /status/418 answers 418 with "status body"; the
            // regex admits digits only.
            res.status = std::stoi(req.matches[1].str());
            res.set_content("status body", "text/plain");
        });
        s.Get(R"(/redirect/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1].str());
            // /redirect/n answers a 302 to /redirect/n-1 until n is 0, which answers "done":
            // /redirect/3 takes three hops, and a followed chain always ends at /redirect/0.
            if (n > 0) {
                res.set_redirect(server_.base_url() + "/redirect/" + std::to_string(n - 1), 302);
            } else {
                res.set_content("done", "text/plain");
            }
        });
        s.Get("/relative", [](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            // A Location without a leading slash, resolved against /relative, gives /status/200.
            res.set_header("Location", "status/200");
        });
        // Redirects to non-HTTP schemes, used to check that a redirect target passes the same
        // scheme rule as the first URL.
        s.Get("/to-file",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd", 302); });
        s.Get("/to-ftp",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x", 307); });
        // Same origin as the request, so a secret header may go along.
        s.Get("/to-same", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server_.base_url() + "/echo-key", 302);
        });
        // Another port means another origin, where the secret header must be dropped.
        s.Get("/to-other", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(other_.base_url() + "/echo-key", 302);
        });
        s.Get("/echo-key", echo_key);
        other_.server().Get("/echo-key", echo_key);
        // Leads from the other origin back to the first; the test expects the header, once
        // dropped, to stay dropped.
        other_.server().Get("/back-home", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server_.base_url() + "/echo-key", 302);
        });
        s.Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
            // Counts each request that reaches the server, so a test can show that a refused
            // request never left.
            ++requests_;
            std::string out;
            for (const auto& [name, value] : req.headers) {
                // The address and port entries added by httplib change with each connection and
                // are left out of the echo.
                if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                    out += name + ": " + value + "\n";
                }
            }
            res.set_content(out, "text/plain");
        });
        s.Patch("/report", [](const httplib::Request& req, httplib::Response& res) {
            // Echoes the method, the Content-Type and the body, joined by '|'.
            res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        s.Post("/post-then-see-other", [this](const httplib::Request&, httplib::Response& res) {
            // A 303 after a POST; when followed, /method sees "GET|", so the redirected request is
            // a GET without the body.
            res.set_redirect(server_.base_url() + "/method", 303);
        });
        s.Get("/method", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.body, "text/plain");
        });
        s.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
            // Holds the head for 3 s, far longer than the 200 ms limits below, unless TearDown
            // releases it first.
            wait_or_release(3s);
            res.set_content("late", "text/plain");
        });
        // Sends its head at once, then one byte every 50 ms for 5 s.
        s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            // offset is the number of bytes already written; the first byte goes without delay, so
            // the head and one byte arrive at once.
            res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                // released_ ends the body at teardown, so a provider whose client gave up does not
                // trickle on.
                if (offset >= 100 || released_) {
                    sink.done();
                    return true;
                }
                if (offset > 0) std::this_thread::sleep_for(50ms);
                return sink.write("x", 1);
            });
        });
        // Like /trickle, but once ten bytes are out it raises the cancel flag of
        // the request under test, and then trickles on (about 5 s): only the
        // cancel can end the download early.
        s.Get("/trickle-then-cancel", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= 100 || released_) {
                    sink.done();
                    return true;
                }
                // By offset 10 ten bytes have been written, so the flag goes up with the body
                // under way.
                if (offset == 10) cancel_mid_body_ = true;
                if (offset > 0) std::this_thread::sleep_for(50ms);
                return sink.write("x", 1);
            });
        });
        s.Get(R"(/cut/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Gives the status from the path to the shared helper; the tests below expect these
            // answers to fail while their body is read.
            testing::answer_with_cut_body(res, std::stoi(req.matches[1].str()));
        });
        // Sends its head, then nothing until the test ends.
        s.Get(R"(/stall/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1].str());
            // The head promises 100 bytes that never come: the provider writes nothing and returns
            // false after the wait.
            res.set_content_provider(100, "text/plain", [this](std::size_t, std::size_t, httplib::DataSink&) {
                wait_or_release(20s);
                return false;
            });
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // A 1 << 20 = 1,048,576-byte body, counted against that number when it is streamed.
            res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
        });
        server_.start();
        other_.start();
    }

    // Raising released_ lets handlers that are still waiting or trickling return soon.
    void TearDown() override { released_ = true; }

    static void echo_key(const httplib::Request& req, httplib::Response& res) {
        std::string out = req.has_header("X-MIREVALE-KEY") ? req.get_header_value("X-MIREVALE-KEY") : "<none>";
        out += "|" + (req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
        res.set_content(out, "text/plain");
    }

    void wait_or_release(std::chrono::milliseconds limit) {
        // Polls every 10 ms, so a release takes effect within about one poll.
        const auto end = Clock::now() + limit;
        while (!released_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
    }

    // A Request for this fixture's first server; every other field keeps its default.
    Request get(const std::string& path) {
        Request r;
        r.url = server_.base_url() + path;
        return r;
    }

    // Declared before the servers: handlers may still read it while the servers stop.
    std::atomic<bool> released_{false};
    // Raised only by the /headers route.
    std::atomic<int> requests_{0};
    // Raised only by the /trickle-then-cancel route; the cancel test points its request's cancel
    // at it.
    std::atomic<bool> cancel_mid_body_{false};
    testing::TestServer server_;
    testing::TestServer other_;
};

// Checks that send() reports each status as given and that status_text() joins it with its phrase.
TEST_F(HttpTest, StatusAndReasonPhrase) {
    struct Case {
        long code;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {204, "204 No Content"},
        {404, "404 Not Found"},
        {418, "418 <unknown status code>"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        const Response r = send(get("/status/" + std::to_string(c.code)));
        ASSERT_TRUE(r.transport_ok()) << r.error;
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(status_text(r.status), c.text);
        // success() holds only for 200 to 299.
        EXPECT_EQ(r.success(), c.code >= 200 && c.code <= 299);
        // A 204 carries no body, so its body is not compared.
        if (c.code != 204) {
            EXPECT_EQ(r.body, "status body");
        }
    }
}

// Samples of the reason-phrase table: 306 has no phrase, and 0, 99 and 600 lie outside 100 to 599.
TEST(HttpReasons, TableCoversTheRegistry) {
    struct Case {
        long code;
        const char* phrase;
    };
    const Case cases[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {203, "Non-Authoritative Information"},
        {226, "IM Used"},
        {306, "<unknown status code>"},
        {308, "Permanent Redirect"},
        {413, "Content Too Large"},
        {416, "Range Not Satisfiable"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {451, "Unavailable For Legal Reasons"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
        {0, "<unknown status code>"},
        {99, "<unknown status code>"},
        {600, "<unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.code), c.phrase) << c.code;
    // status_text() gives "<code> <phrase>", with the same placeholder for an unknown code.
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The server holds the head for 3 s; a 200 ms total limit must end the request long before that.
TEST_F(HttpTest, TimeLimitBeforeTheHead) {
    Request r = get("/slow-head");
    r.total_timeout = 200ms;
    const auto start = Clock::now();
    const Response resp = send(r);
    // Under 1500 ms shows the limit ended the wait, not the 3 s hold.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(resp.error, "error sending request for url (" + server_.base_url() + "/slow-head): operation timed out");
    EXPECT_EQ(resp.status, 0);
    // No head arrived, so the failure is not a body failure and the status stays 0.
    EXPECT_FALSE(resp.body_failed());

    Request h = get("/slow-head");
    h.head_timeout = 200ms;
    h.body_timeout = 10s;
    // A head limit alone gives the same error text as a total limit that ran out before the head.
    EXPECT_EQ(send(h).error, resp.error);
}

TEST_F(HttpTest, TimeLimitWhileReadingTheBody) {
    // The head comes at once; the body takes 5 s.
    Request total = get("/trickle");
    // The total limit also covers reading the body.
    total.total_timeout = 300ms;
    Response resp = send(total);
    EXPECT_EQ(resp.error,
              "request or response body error for url (" + server_.base_url() + "/trickle): operation timed out");
    EXPECT_TRUE(resp.body_failed());
    // The head had arrived, so its status is kept although the body failed.
    EXPECT_EQ(resp.status, 200);

    // Head limit met; the body limit starts when the head arrives.
    Request split = get("/trickle");
    split.head_timeout = 2s;
    split.body_timeout = 300ms;
    const auto start = Clock::now();
    resp = send(split);
    // The head comes at once, so the whole send ends soon after the 300 ms body limit, not after 2
    // s.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_THAT(resp.error, StartsWith("request or response body error for url ("));
    EXPECT_THAT(resp.error, HasSubstr("operation timed out"));
    EXPECT_EQ(resp.status, 200);
}

TEST_F(HttpTest, RedirectLimit) {
    Request ten = get("/redirect/10");
    ten.follow_redirects = true;
    // /redirect/10 needs exactly ten hops to reach /redirect/0, so a limit of ten is enough.
    ten.max_redirects = 10;
    Response r = send(ten);
    ASSERT_TRUE(r.transport_ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(r.final_url, server_.base_url() + "/redirect/0");

    Request eleven = get("/redirect/11");
    eleven.follow_redirects = true;
    eleven.max_redirects = 10;
    r = send(eleven);
    // /redirect/11 needs eleven; the error names /redirect/1, whose redirect would be the eleventh
    // hop.
    EXPECT_EQ(r.error, "error following redirect for url (" + server_.base_url() + "/redirect/1): too many redirects");
    EXPECT_EQ(r.status, 0);

    // Without following, the redirect itself is the answer.
    r = send(get("/redirect/3"));
    ASSERT_TRUE(r.transport_ok()) << r.error;
    // Without follow_redirects the 302 itself is the answer.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(status_text(r.status), "302 Found");

    // A relative Location is resolved against the URL that gave it.
    Request rel = get("/relative");
    rel.follow_redirects = true;
    r = send(rel);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.final_url, server_.base_url() + "/status/200");
}

// Only http and https URLs are sent, both as the first URL and as a redirect target.
TEST_F(HttpTest, OnlyHttpAndHttpsAlsoOnRedirects) {
    struct Case {
        std::string url;
        std::string error;
    };
    const Case direct[] = {
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd): URL scheme is not allowed"},
        {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
        {"gopher://127.0.0.1/", "builder error for url (gopher://127.0.0.1/): URL scheme is not allowed"},
        {"notaurl", "builder error: Bad scheme"},
        {"", "builder error: Bad scheme"},
    };
    for (const auto& c : direct) {
        Request r;
        r.url = c.url;
        EXPECT_EQ(send(r).error, c.error) << c.url;
    }
    // For a refused redirect the error names the URL that gave it, and the body stays empty.
    for (const std::string path : {"/to-file", "/to-ftp"}) {
        Request r = get(path);
        r.follow_redirects = true;
        const Response resp = send(r);
        EXPECT_EQ(resp.error,
                  "error following redirect for url (" + server_.base_url() + path + "): URL scheme is not allowed");
        EXPECT_EQ(resp.body, "");
    }
}

// The secret header and Authorization go only to the first request's origin.
TEST_F(HttpTest, SecretHeaderNeverGoesToAnotherOrigin) {
    struct Case {
        std::string url;
        std::string secret_header;
        std::string expected_body;
    };
    const Case cases[] = {
        {server_.base_url() + "/echo-key", "X-MIREVALE-KEY", "k3y-value|Bearer t"},  // no redirect
        {server_.base_url() + "/to-same", "X-MIREVALE-KEY", "k3y-value|Bearer t"},   // same origin: kept
        {server_.base_url() + "/to-other", "X-MIREVALE-KEY", "<none>|<none>"},       // other port: dropped
        {server_.base_url() + "/to-other", "x-mirevale-key", "<none>|<none>"},       // name compared without case
        {other_.base_url() + "/back-home", "X-MIREVALE-KEY", "<none>|<none>"},       // dropped for good
    };
    for (const auto& c : cases) {
        Request r;
        r.url = c.url;
        r.follow_redirects = true;
        r.secret_header = c.secret_header;
        r.headers = {{"X-MIREVALE-KEY", "k3y-value"}, {"Authorization", "Bearer t"}};
        const Response resp = send(r);
        ASSERT_TRUE(resp.transport_ok()) << resp.error;
        EXPECT_EQ(resp.body, c.expected_body) << c.url;
    }
}

TEST_F(HttpTest, ControlCharactersInHeaderValuesAreRefusedBeforeSending) {
    // CR, LF, NUL, other control bytes and DEL are all refused in a header value.
    const std::string bad[] = {"abc\r\nX-Injected: 1", "abc\n", "\rabc", std::string("a\0b", 3), "a\x01", "a\x7F"};
    for (const auto& value : bad) {
        Request r = get("/headers");
        r.headers = {{"X-MIREVALE-KEY", value}};
        const Response resp = send(r);
        EXPECT_EQ(resp.error, "builder error for url (" + server_.base_url() +
                                  "/headers): the value of header X-MIREVALE-KEY is not a valid header value");
        EXPECT_FALSE(is_valid_header_value(value));
    }
    // Zero requests at /headers shows the refusal came before any connection.
    EXPECT_EQ(requests_.load(), 0);

    // A tab, an empty value and non-ASCII UTF-8 bytes are all allowed.
    for (const std::string value : {"plain", "with\ttab", "", "K\xC3\xBC"}) EXPECT_TRUE(is_valid_header_value(value));
    Request ok = get("/headers");
    ok.headers = {{"X-MIREVALE-KEY", "with\ttab"}};
    const Response resp = send(ok);
    ASSERT_TRUE(resp.transport_ok()) << resp.error;
    EXPECT_THAT(resp.body, HasSubstr("X-MIREVALE-KEY: with\ttab\n"));

    Request bad_name = get("/headers");
    // A space in a header name is refused with its own error text.
    bad_name.headers = {{"X Key", "v"}};
    EXPECT_EQ(send(bad_name).error,
              "builder error for url (" + server_.base_url() + "/headers): \"X Key\" is not a valid header name");
}

TEST_F(HttpTest, DefaultHeadersAndMethods) {
    Response r = send(get("/headers"));
    ASSERT_TRUE(r.transport_ok()) << r.error;
    EXPECT_THAT(r.body, HasSubstr("Accept: */*\n"));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("Content-Type")));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("User-Agent")));

    Request patch = get("/report");
    patch.method = "PATCH";
    patch.body = R"({"status":"done"})";
    patch.headers = {{"Content-Type", "application/json"}};
    r = send(patch);
    EXPECT_EQ(r.body, R"(PATCH|application/json|{"status":"done"})");

    Request post = get("/post-then-see-other");
    post.method = "POST";
    post.body = "payload";
    post.follow_redirects = true;
    r = send(post);
    EXPECT_EQ(r.body, "GET|");

    Request blank = get("/status/200");
    // Leading and trailing whitespace in the URL is trimmed before sending.
    blank.url = "  " + server_.base_url() + "/status/200\n";
    EXPECT_EQ(send(blank).status, 200);
}

TEST_F(HttpTest, ConnectionFailureNamesTheUrl) {
    Request r;
    // Nothing listens on port 1, so the connection fails.
    r.url = "http://127.0.0.1:1";
    const Response resp = send(r);
    EXPECT_THAT(resp.error, StartsWith("error sending request for url (http://127.0.0.1:1/): "));
    EXPECT_THAT(resp.error, HasSubstr("Couldn't connect to server"));
    // final_url is given in its normal form with a trailing '/', and the error stays on one line.
    EXPECT_EQ(resp.final_url, "http://127.0.0.1:1/");
    EXPECT_EQ(resp.error.find('\n'), std::string::npos);
}

// Cancelling takes effect both before the request goes out and while its body is being read.
TEST_F(HttpTest, CancelFlagStopsARunningDownload) {
    // The server raises the flag with the body under way.
    Request r = get("/trickle-then-cancel");
    r.cancel = &cancel_mid_body_;
    const Response resp = send(r);
    EXPECT_EQ(resp.error, "request or response body error for url (" + server_.base_url() +
                              "/trickle-then-cancel): operation cancelled");
    // The server would have sent 100 bytes; fewer shows the cancel ended the download early.
    EXPECT_LT(resp.body.size(), 100u);

    // A flag already set sends nothing.
    std::atomic<bool> cancel{true};
    Request pre = get("/headers");
    pre.cancel = &cancel;
    EXPECT_EQ(send(pre).error,
              "error sending request for url (" + server_.base_url() + "/headers): operation cancelled");
    // A flag already raised means the /headers route is never reached.
    EXPECT_EQ(requests_.load(), 0);
}

// With on_body set, the body goes to the receiver in pieces and Response::body stays empty.
TEST_F(HttpTest, BodyStreamsToTheReceiver) {
    std::size_t received = 0;
    Request r = get("/big");
    r.on_body = [&](const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(data[i], 'b');
        received += size;
        return true;
    };
    Response resp = send(r);
    ASSERT_TRUE(resp.transport_ok()) << resp.error;
    EXPECT_EQ(received, 1u << 20);
    EXPECT_EQ(resp.body, "");

    // A receiver that returns false stops the download with its own error.
    r.on_body = [](const char*, std::size_t) { return false; };
    resp = send(r);
    EXPECT_EQ(resp.error, "request or response body error for url (" + server_.base_url() +
                              "/big): stopped by the receiver of the body");
}

// read_body decides, from the status in the head, whether the body is read at all; an unread body
// cannot fail.
TEST_F(HttpTest, BodyReadOnlyWhereItIsWanted) {
    struct Case {
        ReadBody read_body;
        std::string path;
        long status;
        bool body_error;  // else answered from the head: no error, empty body
        std::string body;
    };
    const Case cases[] = {
        {ReadBody::Always, "/cut/403", 403, true, ""},
        {ReadBody::Always, "/cut/200", 200, true, ""},
        {ReadBody::OnlyForSuccess, "/cut/403", 403, false, ""},
        {ReadBody::OnlyForSuccess, "/stall/404", 404, false, ""},
        {ReadBody::OnlyForSuccess, "/status/500", 500, false, ""},
        {ReadBody::OnlyForSuccess, "/cut/200", 200, true, ""},
        {ReadBody::OnlyForSuccess, "/status/200", 200, false, "status body"},
        {ReadBody::Never, "/cut/200", 200, false, ""},
        {ReadBody::Never, "/stall/200", 200, false, ""},
        {ReadBody::Never, "/stall/401", 401, false, ""},
        {ReadBody::Never, "/status/204", 204, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " read_body=" + std::to_string(static_cast<int>(c.read_body)));
        std::string streamed;
        Request r = get(c.path);
        r.read_body = c.read_body;
        // Bounds a stalled body that would be waited for.
        r.total_timeout = 10s;
        const Response resp = send(r);
        EXPECT_EQ(resp.status, c.status);
        if (c.body_error) {
            EXPECT_THAT(resp.error, StartsWith("request or response body error for url (" + server_.base_url() +
                                               c.path + "): "));
            EXPECT_TRUE(resp.body_failed());
        } else {
            EXPECT_EQ(resp.error, "");
            EXPECT_EQ(resp.body, c.body);
        }

        // A streamed body follows the same rule: nothing reaches the receiver of an unwanted body.
        r.on_body = [&streamed](const char* data, std::size_t size) {
            streamed.append(data, size);
            return true;
        };
        const Response piped = send(r);
        EXPECT_EQ(piped.status, c.status);
        EXPECT_EQ(piped.error.empty(), !c.body_error) << piped.error;
        if (!c.body_error) {
            EXPECT_EQ(streamed, c.body);
        }
    }

    // A followed redirect is still followed to the answer whose body is wanted.
    Request redirected = get("/redirect/2");
    redirected.follow_redirects = true;
    redirected.read_body = ReadBody::OnlyForSuccess;
    const Response resp = send(redirected);
    ASSERT_TRUE(resp.transport_ok()) << resp.error;
    EXPECT_EQ(resp.body, "done");
    EXPECT_EQ(resp.final_url, server_.base_url() + "/redirect/0");
}

// An HTTPS server whose certificate is not trusted must be refused before any handler runs.
TEST(HttpTls, PeersAreVerified) {
    // A server with a self-signed certificate for 127.0.0.1: refused, as the
    // certificate is not trusted.
    httplib::SSLServer tls(MIREVALE_TEST_DATA_DIR "/fixtures/self_signed_cert.pem",
                           MIREVALE_TEST_DATA_DIR "/fixtures/self_signed_key.pem");
    ASSERT_TRUE(tls.is_valid());
    std::atomic<int> served{0};
    tls.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("secret", "text/plain");
    });
    // Listening runs on its own thread; the test waits until it runs so the request does not come
    // before the listener.
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread loop([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(1ms);

    Request r;
    r.url = "https://127.0.0.1:" + std::to_string(port);
    const Response resp = send(r);
    // The server is stopped and its thread joined before the checks, so a failed check does not
    // leave it running.
    tls.stop();
    loop.join();
    EXPECT_THAT(resp.error,
                StartsWith("error sending request for url (https://127.0.0.1:" + std::to_string(port) + "/): "));
    EXPECT_THAT(resp.error, HasSubstr("SSL certificate problem"));
    EXPECT_EQ(resp.status, 0);
    // Zero served shows no request got past the TLS handshake.
    EXPECT_EQ(served.load(), 0);
}

// Eight threads send twenty requests each, 160 in all, with chains of zero to two redirects; each
// must end as a success with "done".
TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Request r = get("/redirect/" + std::to_string((t + i) % 3));
                r.follow_redirects = true;
                const Response resp = send(r);
                if (!resp.success() || resp.body != "done") ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mirevale::http
