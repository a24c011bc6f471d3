#pragma once

#include "Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// What a session is built from. Sessions are always ephemeral: no cookies, no cache, no
// credentials kept. `trustedCertificates` adds a PEM file of authorities (tests use their own).
struct HttpConfiguration {
    double timeout = 15;
    std::optional<std::string> trustedCertificates;
};

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeout = 15;
    // A redirect is returned as the answer (3xx) and never followed when false.
    bool followRedirects = false;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A GET whose body is handed over piece by piece as it arrives (downloads, size-capped reads).
// Redirects are never followed: a 3xx arrives as the response like any other status.
struct HttpStreamRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // No byte for this long fails the transfer with Error::kTimedOut.
    double idleTimeout = 30;
    // The whole transfer may take this long (0: no limit); then Error::kTimedOut.
    double totalTimeout = 0;
};

struct HttpStreamCallbacks {
    // The status and headers (HttpResponse::body empty). Returning false stops the transfer.
    std::function<bool(const HttpResponse& head)> onResponse;
    // The next piece of the body. Returning false stops the transfer.
    std::function<bool(std::string_view bytes)> onData;
    // Runs once, last, on the main loop: success when the body ended; a cancelled error after a
    // stop or cancel(); otherwise the transport error.
    std::function<void(Result<void>)> onFinished;
};

// A streamed transfer in flight.
class HttpTransfer {
public:
    virtual ~HttpTransfer() = default;
    // Stops the transfer; no further data arrives and onFinished gets a cancelled error.
    virtual void cancel() = 0;
};

class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Sends the request; the completion runs once on the main loop. A transport failure
    // (refused, TLS, time-out: code Error::kTimedOut) is an error, any HTTP status an answer.
    virtual void send(HttpRequest request, std::function<void(Result<HttpResponse>)> completion) = 0;
    // Starts a streamed GET; the callbacks run on the main loop, never inside stream().
    virtual std::shared_ptr<HttpTransfer> stream(HttpStreamRequest request, HttpStreamCallbacks callbacks) = 0;
    // Cancels every request in flight; their completions get a cancelled error.
    virtual void invalidateAndCancel() = 0;
};

} // namespace zv::platform
