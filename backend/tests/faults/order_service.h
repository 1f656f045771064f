// A stand-in ordering service that keeps state the way the hosted one does:
// every order stays pending, and is handed out by each pull, until a status
// report for it is accepted. Its report endpoint can be made to misbehave (an
// error status, a reset connection, a stall) and to recover. Built on a bare
// loopback socket, since a reset before any answer cannot be made otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mirevale::testing {

enum class ReportFault { none, error_500, reset, stall };

class OrderService {
public:
    // `orders`: the job records handed out, each with a text or number `id`.
    explicit OrderService(std::vector<nlohmann::json> orders);
    ~OrderService();
    OrderService(const OrderService&) = delete;
    OrderService& operator=(const OrderService&) = delete;

    std::string base_url() const;

    // How the report endpoint answers from now on; a stall holds the request
    // for `stall` and then hangs up without answering or taking the report.
    // With `share` below 1 only that share of the reports, drawn at random
    // from `seed`, misbehave; the others are taken.
    void set_report_fault(ReportFault fault, std::chrono::milliseconds stall = std::chrono::milliseconds(0),
                          double share = 1.0, unsigned seed = 1);

    // New orders, handed out from the next pull on.
    void add_orders(std::vector<nlohmann::json> orders);

    // From now on each order is handed out by one pull only, and stays
    // pending, never handed out again, until its report is taken.
    void hand_out_once();

    // The statuses the service accepted, per order id (JSON text of the id).
    std::map<std::string, std::vector<std::string>> accepted() const;
    // Every report that reached the endpoint, taken or not.
    int report_attempts() const;
    std::vector<std::string> pending_ids() const;

private:
    struct Order {
        nlohmann::json job;
        std::string state = "pending";
        bool handed_out = false;
    };
    struct Exchange {
        std::string method;
        std::string target;
        std::string body;
    };

    void accept_loop();
    void serve(int fd);
    void answer_pull(int fd);
    void answer_report(int fd, const Exchange& exchange);
    void stall_for(std::chrono::milliseconds how_long);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    std::map<std::string, Order> orders_;  // by id text
    std::vector<std::string> order_;       // ids in hand-out order
    std::map<std::string, std::vector<std::string>> accepted_;
    int report_attempts_ = 0;
    ReportFault fault_ = ReportFault::none;
    bool once_ = false;
    std::chrono::milliseconds stall_{0};
    double share_ = 1.0;
    std::mt19937 draw_;
};

}  // namespace mirevale::testing
