#pragma once

#include "Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Sends the request; the completion runs once on the main loop. A transport failure
    // (refused, TLS, time-out: code Error::kTimedOut) is an error, any HTTP status an answer.
    virtual void send(HttpRequest request, std::function<void(Result<HttpResponse>)> completion) = 0;
    // Cancels every request in flight; their completions get a cancelled error.
    virtual void invalidateAndCancel() = 0;
};

} // namespace zv::platform
