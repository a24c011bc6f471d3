#include "GtkHttpSession.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <utility>

namespace zv::gtk {

namespace {

using platform::Error;
using platform::HttpResponse;
using platform::Result;
using Completion = std::function<void(Result<HttpResponse>)>;

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};

template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct InFlight;
using Registry = std::unordered_set<InFlight*>;

// One request between send() and its completion. Owned by the pending libsoup operation: it is
// deleted in the finish callback, which libsoup always calls, also after a cancellation.
struct InFlight {
    std::shared_ptr<Registry> registry;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable;
    guint deadline = 0;
    bool timedOut = false;
    Completion completion;
};

void complete(Completion& completion, Result<HttpResponse> result)
{
    try {
        if (completion)
            completion(std::move(result));
    } catch (const std::exception& error) {
        g_warning("An HTTP completion threw: %s", error.what());
    } catch (...) {
        g_warning("An HTTP completion threw.");
    }
}

// Completes on the next main-context iteration, so a completion never runs inside send().
void completeLater(Completion completion, Error error)
{
    struct Pending {
        Completion completion;
        Error error;
    };
    auto* pending = new Pending { std::move(completion), std::move(error) };
    g_idle_add_once(
        [](gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            complete(pending->completion, std::unexpected(std::move(pending->error)));
        },
        pending);
}

Error timedOutError()
{
    return Error { Error::kNetworkDomain, Error::kTimedOut, "The request timed out." };
}

Error errorFrom(const GError* error)
{
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return Error { Error::kNetworkDomain, Error::kCancelled, "The request was cancelled." };
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return timedOutError();
    return Error { Error::kNetworkDomain, error->code, error->message ? error->message : "The request failed." };
}

class GtkHttpSession final : public platform::HttpSession {
public:
    explicit GtkHttpSession(const platform::HttpConfiguration& configuration)
        : m_timeout(configuration.timeout)
        , m_inFlight(std::make_shared<Registry>())
    {
        GTlsDatabase* database = nullptr;
        if (configuration.trustedCertificates) {
            GError* error = nullptr;
            database = g_tls_file_database_new(configuration.trustedCertificates->c_str(), &error);
            if (!database) {
                m_setupError = Error { Error::kNetworkDomain, error ? error->code : 0,
                    "The trusted certificates could not be read: "
                        + std::string(error ? error->message : configuration.trustedCertificates->c_str()) };
                g_clear_error(&error);
            }
        }
        // "timeout" is libsoup's inactivity limit; the hard deadline per request is ours.
        auto seconds = static_cast<guint>(std::clamp(std::ceil(configuration.timeout), 1.0, 86400.0));
        if (database) {
            m_session.reset(soup_session_new_with_options("timeout", seconds, "tls-database", database, nullptr));
            g_object_unref(database);
        } else {
            m_session.reset(soup_session_new_with_options("timeout", seconds, nullptr));
        }
    }

    ~GtkHttpSession() override { invalidateAndCancel(); }

    void send(platform::HttpRequest request, Completion completion) override
    {
        if (m_setupError) {
            completeLater(std::move(completion), *m_setupError);
            return;
        }
        GObjectPtr<SoupMessage> message(soup_message_new(request.method.c_str(), request.url.c_str()));
        if (!message) {
            completeLater(std::move(completion),
                Error { Error::kNetworkDomain, G_IO_ERROR_INVALID_ARGUMENT, "The URL is not valid: " + request.url });
            return;
        }
        SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
        std::string contentType;
        for (const auto& [name, value] : request.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                contentType = value;
            else
                soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        if (!request.body.empty() || !contentType.empty()) {
            GBytes* body = g_bytes_new(request.body.data(), request.body.size());
            soup_message_set_request_body_from_bytes(
                message.get(), contentType.empty() ? nullptr : contentType.c_str(), body);
            g_bytes_unref(body);
        }
        if (!request.followRedirects)
            soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);

        auto* inFlight = new InFlight { m_inFlight, std::move(message), GObjectPtr<GCancellable>(g_cancellable_new()),
            0, false, std::move(completion) };
        m_inFlight->insert(inFlight);
        double seconds = std::max(0.0, std::min(request.timeout, m_timeout));
        inFlight->deadline = g_timeout_add(
            static_cast<guint>(std::min(seconds * 1000.0, double(G_MAXUINT))), &GtkHttpSession::onDeadline, inFlight);
        soup_session_send_and_read_async(m_session.get(), inFlight->message.get(), G_PRIORITY_DEFAULT,
            inFlight->cancellable.get(), &GtkHttpSession::onFinished, inFlight);
    }

    void invalidateAndCancel() override
    {
        // Cancelling may not complete synchronously, but copy first in case it does.
        std::vector<InFlight*> pending(m_inFlight->begin(), m_inFlight->end());
        for (InFlight* inFlight : pending)
            g_cancellable_cancel(inFlight->cancellable.get());
    }

private:
    static gboolean onDeadline(gpointer data)
    {
        auto* inFlight = static_cast<InFlight*>(data);
        inFlight->deadline = 0;
        inFlight->timedOut = true;
        g_cancellable_cancel(inFlight->cancellable.get());
        return G_SOURCE_REMOVE;
    }

    static void onFinished(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<InFlight> inFlight(static_cast<InFlight*>(data));
        inFlight->registry->erase(inFlight.get());
        if (inFlight->deadline)
            g_source_remove(inFlight->deadline);

        GError* error = nullptr;
        GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        if (!bytes) {
            Error failure = inFlight->timedOut ? timedOutError() : errorFrom(error);
            g_clear_error(&error);
            complete(inFlight->completion, std::unexpected(std::move(failure)));
            return;
        }
        HttpResponse response;
        response.status = static_cast<int>(soup_message_get_status(inFlight->message.get()));
        gsize size = 0;
        const auto* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (body)
            response.body.assign(body, size);
        g_bytes_unref(bytes);
        soup_message_headers_foreach(
            soup_message_get_response_headers(inFlight->message.get()),
            [](const char* name, const char* value, gpointer headers) {
                static_cast<std::vector<std::pair<std::string, std::string>>*>(headers)->emplace_back(name, value);
            },
            &response.headers);
        complete(inFlight->completion, std::move(response));
    }

    GObjectPtr<SoupSession> m_session;
    double m_timeout;
    std::shared_ptr<Registry> m_inFlight;
    std::optional<Error> m_setupError;
};

} // namespace

std::shared_ptr<platform::HttpSession> makeGtkHttpSession(const platform::HttpConfiguration& configuration)
{
    return std::make_shared<GtkHttpSession>(configuration);
}

} // namespace zv::gtk
