#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::updates::testing {

// Writes "<folder>/ca.pem" (a throwaway authority) and "<folder>/server.pem" (a certificate for
// 127.0.0.1 signed by it, then its key).
void makeAuthority(const std::filesystem::path& folder);

// One canned answer of the loopback server.
struct ServerAnswer {
    enum Mode {
        Whole, // status, headers and body as given
        Ranged, // the body is the whole file: "Range: bytes=N-" gets 206 from N, else 200
        CloseAtHalf, // announces the whole body, sends half, closes
        Hold, // answers nothing until the server stops
    };
    ServerAnswer(int status = 200, std::string body = {}, Mode mode = Whole,
        std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status)
        , body(std::move(body))
        , mode(mode)
        , headers(std::move(headers))
    {
    }
    int status;
    std::string body;
    Mode mode;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct SeenRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // lower-case names
};

// An HTTPS server on 127.0.0.1 (OpenSSL, its own threads), answering each path from a queue and
// then from the path's standing answer; unknown paths get 404. Records every request.
class LoopbackServer {
public:
    explicit LoopbackServer(const std::filesystem::path& certificateFolder);
    ~LoopbackServer();

    std::string url(const std::string& path) const;
    void queue(const std::string& path, ServerAnswer answer);
    void standing(const std::string& path, ServerAnswer answer);
    std::vector<SeenRequest> requests() const;
    std::vector<SeenRequest> requestsFor(const std::string& path) const;

private:
    void acceptLoop();
    void serve(int fd);
    // Shared, not copied: the benchmark's answers are hundreds of megabytes.
    std::shared_ptr<const ServerAnswer> answerFor(const std::string& path);

    void* m_context = nullptr; // SSL_CTX
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::map<std::string, std::deque<ServerAnswer>> m_queues;
    std::map<std::string, std::shared_ptr<const ServerAnswer>> m_standing;
    std::vector<SeenRequest> m_requests;
};

} // namespace zv::updates::testing
