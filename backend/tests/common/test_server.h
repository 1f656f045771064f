// A loopback HTTP server for tests (cpp-httplib), listening on 127.0.0.1 at a
// free port in a thread of its own. Register handlers on `server()` before
// start(); base_url() gives "http://127.0.0.1:<port>".
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace mirevale::testing {

class TestServer {
public:
    TestServer();
    ~TestServer();  // stops and joins
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& server() { return server_; }
    void start();
    void stop();
    int port() const { return port_; }
    std::string base_url() const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Answers `status` with a body that declares 100 bytes, sends `part` (fewer)
// and then closes the connection.
void answer_with_cut_body(httplib::Response& res, int status, std::string part = "hello");

}  // namespace mirevale::testing
