/*
 * Runs a small HTTPS server on the loopback address and creates the certificates it needs.
 * makeAuthority() has to run first, since the constructor loads server.pem from the same folder.
 * One thread accepts connections and gives each its own worker, which reads a single request,
 * records it, picks an answer and closes the connection. The answers and the request record are
 * shared between the test's thread and the workers under one mutex, while an atomic flag tells the
 * threads to stop.
 */
#include "LoopbackServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zv::updates::testing {

namespace {

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context carries both certificates because some values are computed from them: "hash" for
    // the subject key identifier is derived from the subject's public key, so the key must already
    // be set on the certificate.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("certificate extension");
    // Position -1 appends. The certificate takes its own copy, so the extension is still ours to
    // free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Returns a certificate without issuer, extensions or signature; the caller adds them in that
// order and frees the result. Version numbers count from zero, so 2 means X.509 v3, which
// extensions require. Validity starts an hour in the past and ends a day ahead, which tolerates a
// clock that is slightly off.
X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(
        X509_get_subject_name(cert), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

// The certificate comes first and the key, if there is one, follows in the same file. A null key
// writes the certificate alone, as for the authority, whose key never reaches the disk.
void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = fopen(path.c_str(), "w");
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    PEM_write_X509(file, cert);
    if (key)
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
}

bool sendAll(SSL* ssl, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // SSL_write takes an int length, so large bodies go out in pieces of at most 65536 bytes:
        // 100000 bytes are offered as 65536 and then 34464. Advancing by the returned count also
        // covers a shorter write.
        int count = SSL_write(
            ssl, bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 16)));
        if (count <= 0)
            return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: passing a negative char to tolower is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

void makeAuthority(const std::filesystem::path& folder)
{
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* ca = newCertificate(caKey, "Update test authority", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    // Signing comes last, because the signature covers the names and extensions set above.
    X509_sign(ca, caKey, EVP_sha256());

    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* server = newCertificate(serverKey, "127.0.0.1", 2);
    // The issuer name must equal the authority's subject name, or a client cannot build the chain
    // from server.pem to ca.pem.
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(server, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(server, caKey, EVP_sha256());

    writePem(folder / "ca.pem", ca, nullptr);
    writePem(folder / "server.pem", server, serverKey);
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(serverKey);
}

LoopbackServer::LoopbackServer(const std::filesystem::path& certificateFolder)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    auto pem = (certificateFolder / "server.pem").string();
    if (SSL_CTX_use_certificate_file(context, pem.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(context, pem.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server certificate");
    m_context = context;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    // The port stays zero from the initialiser, so the system picks a free one, and getsockname()
    // writes it back into the address for url() to use.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("listen");
    m_port = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the TLS context at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    // The order matters. Joining the acceptor first guarantees that no worker is added afterwards.
    // The workers are then joined without holding the mutex, since serve() locks it and would
    // otherwise deadlock with this thread. The listener and the context are released only when no
    // thread can use them.
    m_stopping = true;
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers = std::move(m_workers);
    }
    for (auto& worker : workers)
        worker.join();
    ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string LoopbackServer::url(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

void LoopbackServer::queue(const std::string& path, ServerAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_queues[path].push_back(std::move(answer));
}

void LoopbackServer::standing(const std::string& path, ServerAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_standing[path] = std::make_shared<const ServerAnswer>(std::move(answer));
}

std::vector<SeenRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<SeenRequest> LoopbackServer::requestsFor(const std::string& path) const
{
    std::vector<SeenRequest> found;
    // Works on the copy that requests() makes under the lock. Taking the lock here as well would
    // deadlock, as the mutex is not recursive.
    for (auto& request : requests()) {
        if (request.path == path)
            found.push_back(request);
    }
    return found;
}

std::shared_ptr<const ServerAnswer> LoopbackServer::answerFor(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    auto& queue = m_queues[path];
    if (!queue.empty()) {
        // A queued answer is used once, in the order queued, and its body is moved rather than
        // copied. A standing answer is shared instead, so a worker still sending it keeps it alive
        // even if standing() replaces it meanwhile.
        auto answer = std::make_shared<const ServerAnswer>(std::move(queue.front()));
        queue.pop_front();
        return answer;
    }
    if (auto it = m_standing.find(path); it != m_standing.end())
        return it->second;
    return std::make_shared<const ServerAnswer>(ServerAnswer { 404, "not found" });
}

void LoopbackServer::acceptLoop()
{
    while (!m_stopping) {
        pollfd poller { m_listener, POLLIN, 0 };
        // The 50 ms limit lets the loop look at m_stopping again; waiting in accept without a
        // limit would keep the destructor from finishing.
        if (::poll(&poller, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // Finished workers stay in the vector until the destructor joins them.
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, fd);
    // A client that falls silent makes the read fail after five seconds, so its worker ends and
    // can be joined.
    timeval timeout { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        // Reads until the blank line that ends the headers. The size is tested before each read,
        // so the head can exceed 65536 by less than one buffer. Without a complete head, nothing
        // is recorded or answered.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int count = SSL_read(ssl, buffer, sizeof buffer);
            if (count <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(count));
        }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        SeenRequest request;
        std::size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        std::size_t space = line.find(' ');
        request.method = line.substr(0, space);
        // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, so the path is the 14 - 3 - 1
        // = 10 characters from position 4.
        request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        std::size_t at = lineEnd + 2;
        while (true) {
            std::size_t end = head.find("\r\n", at);
            // An empty line, where the next line break is right at the start, ends the headers.
            if (end == std::string::npos || end == at)
                break;
            std::string header = head.substr(at, end - at);
            std::size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string value = header.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // Lower-case names make the "range" lookup below independent of the client's
                // spelling. A repeated header keeps its last value.
                request.headers[lower(header.substr(0, colon))] = value;
            }
            at = end + 2;
        }
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer is chosen, so a test can see a request even while its
            // answer is held back.
            m_requests.push_back(request);
        }
        auto shared = answerFor(request.path);
        const ServerAnswer& answer = *shared;
        if (answer.mode == ServerAnswer::Hold) {
            while (!m_stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            int status = answer.status;
            std::string_view body = answer.body;
            std::string extra;
            // Taken before the body is cut, so CloseAtHalf still announces the full length: of
            // 1001 bytes it sends 500, and the client sees the connection end early.
            std::size_t announced = body.size();
            if (answer.mode == ServerAnswer::Ranged) {
                auto range = request.headers.find("range");
                if (range != request.headers.end() && range->second.rfind("bytes=", 0) == 0) {
                    // For "bytes=100-" the conversion stops at the dash and gives 100. With a body
                    // of 250 bytes the answer is then 206 with "bytes 100-249/250" and a length of
                    // 150.
                    std::size_t from = std::stoull(range->second.substr(6));
                    status = 206;
                    extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/"
                        + std::to_string(body.size()) + "\r\n";
                    // The minimum keeps substr() from throwing when the start lies past the end of
                    // the body.
                    body = body.substr(std::min(from, body.size()));
                    announced = body.size();
                }
            }
            if (answer.mode == ServerAnswer::CloseAtHalf)
                body = body.substr(0, body.size() / 2);
            std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
            for (const auto& [name, value] : answer.headers)
                response += name + ": " + value + "\r\n";
            response += extra + "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
            if (sendAll(ssl, response))
                sendAll(ssl, body);
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
}

} // namespace zv::updates::testing
