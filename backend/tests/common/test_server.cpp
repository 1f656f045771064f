/*
 * Runs a cpp-httplib server on a loopback port the system picks, on a thread of its own. start
 * binds first so that the port is known, then listens on the thread.
 */
#include "common/test_server.h"

#include <chrono>
#include <stdexcept>

namespace mirevale::testing {

TestServer::TestServer() = default;

TestServer::~TestServer() { stop(); }

void TestServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    // The wait loop after this line means a test's first request cannot arrive before the listener
    // is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
    // The joinable check makes stop harmless before start and on a second call, so the destructor
    // can always call it.
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

void answer_with_cut_body(httplib::Response& res, int status, std::string part) {
    res.status = status;
    // The provider writes part once and returns false, which ends the response short of the
    // declared 100 bytes.
    res.set_content_provider(100, "application/octet-stream",
                             [part](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(part.data(), part.size());
                                 return false;
                             });
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace mirevale::testing
