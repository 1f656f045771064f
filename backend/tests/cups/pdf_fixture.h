// A loopback server with PDF answers: a document, a 404, a hanging answer, a
// body that stops half way and a chain of redirects.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_server.h"

namespace mirevale::testing {

// A small valid PDF of blank pages, each `width` x `height` points.
inline std::string pdf_document(int pages, int width, int height) {
    std::string body = "%PDF-1.4\n";
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += (i ? " " : "") + std::to_string(3 + i) + " 0 R";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                          std::to_string(height) + "] >>");
    }
    std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t n = 0; n < objects.size(); ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", body.size());
        xref += line;
        body += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
    }
    const std::size_t start = body.size();
    body += xref + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(start) + "\n%%EOF\n";
    return body;
}

// A small valid one-page PDF.
inline std::string minimal_pdf() { return pdf_document(1, 200, 200); }

// A three-page landscape menu, wider than A4 is tall.
inline std::string three_page_menu() { return pdf_document(3, 900, 500); }

class PdfServer {
public:
    PdfServer() {
        auto& s = server_.server();
        s.Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(minimal_pdf(), "application/pdf");
        });
        s.Get("/menu.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(three_page_menu(), "application/pdf");
        });
        s.Get("/missing.pdf", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // Holds the answer until released (or 5 s), then sends the document.
        s.Get("/slow.pdf", [this](const httplib::Request&, httplib::Response& res) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!release_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            slow_answered_ = true;
            res.set_content(minimal_pdf(), "application/pdf");
        });
        // The head arrives at once; the body stops half way until released (or 5 s).
        for (const auto& [path, status] : {std::pair{"/stalled-body.pdf", 200}, std::pair{"/stalled-404.pdf", 404}}) {
            s.Get(path, [this, status](const httplib::Request&, httplib::Response& res) {
                res.status = status;
                const std::string doc = minimal_pdf();
                res.set_content_provider(doc.size(), "application/pdf",
                                         [this, doc](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write(doc.data(), doc.size() / 2);
                                             const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                                             while (!release_ && std::chrono::steady_clock::now() < until) {
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             }
                                             return false;
                                         });
            });
        }
        s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            res.status = 302;
            res.set_header("Location", left <= 1 ? "/doc.pdf" : "/r/" + std::to_string(left - 1));
        });
        server_.start();
    }
    ~PdfServer() { release_ = true; }

    std::string url(const std::string& path) const { return server_.base_url() + path; }
    void release() { release_ = true; }
    bool slow_answered() const { return slow_answered_; }

private:
    std::atomic<bool> release_{false};
    std::atomic<bool> slow_answered_{false};
    TestServer server_;  // declared last: stopped first, while the flags still live
};

}  // namespace mirevale::testing
