#include "order_service.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mirevale::testing {

using nlohmann::json;

namespace {

std::string id_key(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void send_answer(int fd, int status, const std::string& reason, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
    if (status != 204)
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    send_all(fd, head + "\r\n" + (status == 204 ? std::string() : body));
}

// Reads one request: head up to the blank line, then Content-Length bytes.
bool read_request(int fd, std::string& method, std::string& target, std::string& body) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || data.size() > 65536) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    method = head.substr(0, sp1);
    target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
    }
    body = data.substr(head_end + 4);
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

OrderService::OrderService(std::vector<json> orders) {
    add_orders(std::move(orders));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("order service: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

OrderService::~OrderService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_cv_.notify_all();
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(listen_fd_);
}

std::string OrderService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void OrderService::set_report_fault(ReportFault fault, std::chrono::milliseconds stall, double share, unsigned seed) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    stall_ = stall;
    share_ = share;
    draw_.seed(seed);
}

void OrderService::add_orders(std::vector<json> orders) {
    std::lock_guard lock(mutex_);
    for (json& job : orders) {
        const std::string key = id_key(job.at("id"));
        order_.push_back(key);
        orders_[key] = Order{std::move(job)};
    }
}

std::map<std::string, std::vector<std::string>> OrderService::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int OrderService::report_attempts() const {
    std::lock_guard lock(mutex_);
    return report_attempts_;
}

std::vector<std::string> OrderService::pending_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& key : order_) {
        if (orders_.at(key).state == "pending") out.push_back(key);
    }
    return out;
}

void OrderService::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void OrderService::serve(int fd) {
    Exchange exchange;
    if (read_request(fd, exchange.method, exchange.target, exchange.body)) {
        if (exchange.method == "GET" && exchange.target == "/api/print-jobs/pull-multiple") {
            answer_pull(fd);
        } else if (exchange.method == "PATCH" && exchange.target.starts_with("/api/print-jobs/")) {
            answer_report(fd, exchange);
            return;  // closes the socket itself
        } else {
            send_answer(fd, 404, "Not Found", "{}");
        }
    }
    ::close(fd);
}

void OrderService::hand_out_once() {
    std::lock_guard lock(mutex_);
    once_ = true;
}

void OrderService::answer_pull(int fd) {
    json pending = json::array();
    {
        std::lock_guard lock(mutex_);
        for (const std::string& key : order_) {
            Order& order = orders_.at(key);
            if (order.state != "pending" || (once_ && order.handed_out)) continue;
            order.handed_out = true;
            pending.push_back(order.job);
        }
    }
    if (pending.empty()) {
        send_answer(fd, 204, "No Content", "");
    } else {
        send_answer(fd, 200, "OK", pending.dump());
    }
}

void OrderService::answer_report(int fd, const Exchange& exchange) {
    ReportFault fault;
    std::chrono::milliseconds stall;
    {
        std::lock_guard lock(mutex_);
        ++report_attempts_;
        fault = fault_;
        stall = stall_;
        if (share_ < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(draw_) >= share_) {
            fault = ReportFault::none;
        }
    }
    switch (fault) {
        case ReportFault::error_500:
            send_answer(fd, 500, "Internal Server Error", R"({"error":"database unavailable"})");
            ::close(fd);
            return;
        case ReportFault::reset: {
            // Zero linger: close sends a reset instead of an orderly end.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            return;
        }
        case ReportFault::stall:
            stall_for(stall);
            ::close(fd);
            return;
        case ReportFault::none:
            break;
    }
    const std::string key = percent_decode(exchange.target.substr(std::string("/api/print-jobs/").size()));
    const json body = json::parse(exchange.body, nullptr, false);
    const std::string status = body.is_object() ? body.value("status", "") : "";
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        auto it = orders_.find(key);
        known = it != orders_.end();
        if (known) {
            it->second.state = status;
            accepted_[key].push_back(status);
        }
    }
    if (known) {
        send_answer(fd, 200, "OK", "{}");
    } else {
        send_answer(fd, 404, "Not Found", "{}");
    }
    ::close(fd);
}

void OrderService::stall_for(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mutex_);
    stopped_cv_.wait_for(lock, how_long, [this] { return stopping_.load(); });
}

}  // namespace mirevale::testing
