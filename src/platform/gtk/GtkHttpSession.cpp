/*
 * Runs HTTP requests with libsoup on the GLib main loop, either collected whole in memory or
 * streamed in pieces. Both kinds pass a heap object to an asynchronous call as user data, and the
 * callback takes it back and frees it. Timeouts and cancellation both trigger the request's
 * GCancellable; a flag tells them apart when the operation ends. The session's registries hold raw
 * pointers used only for cancelling, while the pending operations own the work, so it can outlive
 * the session. Failures found before sending are reported from an idle callback, after the call
 * has returned.
 */
#include "GtkHttpSession.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::gtk {

namespace {

using platform::Error;
using platform::HttpResponse;
using platform::Result;
using Completion = std::function<void(Result<HttpResponse>)>;

// Drops one reference. A GObjectPtr therefore takes over the reference a constructor function
// returned and must not be given a borrowed pointer.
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
    // Shared with the session, so the finish callback can still erase its entry after the session
    // object is gone.
    std::shared_ptr<Registry> registry;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable;
    // The id of the GLib timeout source, or 0 when none is pending. It is set to 0 as soon as the
    // source fires, so the finish callback doesn't remove a source that no longer exists.
    guint deadline = 0;
    // Set just before the deadline cancels the operation. libsoup then reports an ordinary
    // cancellation, and only this flag turns it into a timeout error.
    bool timedOut = false;
    Completion completion;
};

// Called from GLib callbacks, which are C code that a C++ exception must not unwind through.
// Whatever the completion throws is logged and dropped here. An empty completion is allowed and
// does nothing.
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
    // Ownership passes through the raw pointer to the idle source. The unique_ptr in the callback
    // takes it back and frees it once the completion has run.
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

Error callbackFailedError()
{
    return Error { Error::kNetworkDomain, Error::kCallbackFailed, "The transfer could not be handled." };
}

// Maps a GLib error to the platform's codes. The error must not be null. A cancellation made by
// one of our own timers also arrives as G_IO_ERROR_CANCELLED, so callers check their timed-out
// flag before they come here. G_IO_ERROR_TIMED_OUT covers the limits that libsoup or the socket
// enforces itself.
Error errorFrom(const GError* error)
{
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return Error { Error::kNetworkDomain, Error::kCancelled, "The request was cancelled." };
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return timedOutError();
    if (error->domain == G_TLS_ERROR)
        return Error { Error::kNetworkDomain, Error::kSecureConnectionFailed,
            error->message ? error->message : "The secure connection failed." };
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND) || error->domain == G_RESOLVER_ERROR)
        return Error { Error::kNetworkDomain, Error::kCannotConnect,
            error->message ? error->message : "The server could not be reached." };
    return Error { Error::kNetworkDomain, error->code, error->message ? error->message : "The request failed." };
}

// One streamed GET. Kept alive by its pending GLib operation (a heap-held shared_ptr passed as
// user data) and by whoever holds the HttpTransfer handle; finished exactly once.
class StreamTransfer final : public platform::HttpTransfer, public std::enable_shared_from_this<StreamTransfer> {
public:
    using Set = std::unordered_set<StreamTransfer*>;

    StreamTransfer(
        std::shared_ptr<Set> registry, platform::HttpStreamRequest request, platform::HttpStreamCallbacks callbacks)
        : m_registry(std::move(registry))
        , m_request(std::move(request))
        , m_callbacks(std::move(callbacks))
        , m_cancellable(g_cancellable_new())
    {
    }

    // The timers hold a plain pointer to this object, so they must be gone before it is. Erasing
    // is harmless for a transfer that never started and so was never registered.
    ~StreamTransfer() override
    {
        clearTimers();
        if (m_registry)
            m_registry->erase(this);
    }

    // Must be called on an object already owned by a shared_ptr, because shared_from_this() needs
    // one. The heap-held copy given to libsoup keeps the transfer alive until onSent, even if the
    // caller drops its handle at once. A total timeout of zero or less means no overall limit.
    void start(SoupSession* session, GObjectPtr<SoupMessage> message)
    {
        m_message = std::move(message);
        m_registry->insert(this);
        armIdle();
        if (m_request.totalTimeout > 0)
            m_total = g_timeout_add(milliseconds(m_request.totalTimeout), &StreamTransfer::onTotalTimeout, this);
        soup_session_send_async(session, m_message.get(), G_PRIORITY_DEFAULT, m_cancellable.get(),
            &StreamTransfer::onSent, new std::shared_ptr<StreamTransfer>(shared_from_this()));
    }

    // Only triggers the cancellable. The onFinished callback comes later, from the pending
    // operation or from the check made after a running callback returns, so a caller may cancel
    // from inside its own onResponse or onData.
    void cancel() override
    {
        if (!m_finished)
            g_cancellable_cancel(m_cancellable.get());
    }

    // Fails a transfer that never started.
    void failNow(Error error) { finish(std::unexpected(std::move(error))); }

private:
    // Converts to whole milliseconds within what a GLib timeout accepts: 0.25 gives 250, 0 is
    // raised to 1, and a value too large for a guint becomes G_MAXUINT instead of overflowing the
    // cast.
    static guint milliseconds(double seconds)
    {
        return static_cast<guint>(std::clamp(seconds * 1000.0, 1.0, double(G_MAXUINT)));
    }

    // Restarts the inactivity limit by replacing the old source. It is called at the start, when
    // the response head arrives and after each piece, so with a limit of 30 seconds a slow
    // transfer goes on as long as no single gap reaches 30 seconds.
    void armIdle()
    {
        if (m_idle)
            g_source_remove(m_idle);
        m_idle = g_timeout_add(milliseconds(m_request.idleTimeout), &StreamTransfer::onIdleTimeout, this);
    }

    void clearTimers()
    {
        if (m_idle)
            g_source_remove(m_idle);
        if (m_total)
            g_source_remove(m_total);
        m_idle = m_total = 0;
    }

    static gboolean onIdleTimeout(gpointer data)
    {
        auto* self = static_cast<StreamTransfer*>(data);
        // The source is removed by the G_SOURCE_REMOVE below. Forgetting its id first keeps
        // clearTimers(), called through timeOut(), from removing it a second time.
        self->m_idle = 0;
        self->timeOut();
        return G_SOURCE_REMOVE;
    }

    static gboolean onTotalTimeout(gpointer data)
    {
        auto* self = static_cast<StreamTransfer*>(data);
        self->m_total = 0;
        self->timeOut();
        return G_SOURCE_REMOVE;
    }

    // Doesn't finish the transfer itself: the pending send or read still owns a reference and must
    // return through its callback. The flag is set before cancelling so that whatever handles the
    // cancellation already sees a timeout.
    void timeOut()
    {
        clearTimers();
        m_timedOut = true;
        g_cancellable_cancel(m_cancellable.get());
    }

    // The single exit for success, failure and cancellation; later calls are ignored. The caller
    // of this method must hold a reference, since destroying the callbacks may release the last
    // handle kept elsewhere.
    void finish(Result<void> result)
    {
        if (m_finished)
            return;
        // Set before onFinished runs, so a cancel() from inside that callback does nothing.
        m_finished = true;
        clearTimers();
        if (m_stream)
            g_input_stream_close(m_stream.get(), nullptr, nullptr);
        m_stream.reset();
        // Moving the callbacks out frees what they captured when this method returns. A callback
        // that captured the transfer's own handle would otherwise keep both alive forever.
        auto callbacks = std::move(m_callbacks);
        m_callbacks = {};
        try {
            if (callbacks.onFinished)
                callbacks.onFinished(std::move(result));
        } catch (const std::exception& error) {
            g_warning("A transfer callback threw: %s", error.what());
        } catch (...) {
            g_warning("A transfer callback threw.");
        }
    }

    // Runs the caller's onResponse or onData; a callback that throws ends the transfer with an error
    // (never as a stop, which the caller would read as its own cancel). False when the transfer ended.
    template <typename Call> bool goOnAfter(Call call)
    {
        bool goOn = true;
        try {
            goOn = call();
        } catch (const std::exception& exception) {
            g_warning("A transfer callback threw: %s", exception.what());
            finish(std::unexpected(callbackFailedError()));
            return false;
        } catch (...) {
            g_warning("A transfer callback threw.");
            finish(std::unexpected(callbackFailedError()));
            return false;
        }
        // The callback may have returned false or called cancel() while it ran; both end the
        // transfer here, before another read is started. A timeout is reported as such even though
        // it used the same cancellable.
        if (!goOn || g_cancellable_is_cancelled(m_cancellable.get())) {
            if (m_timedOut)
                finish(std::unexpected(timedOutError()));
            else
                finishStopped();
            return false;
        }
        return true;
    }

    void finishWithError(GError* error)
    {
        Error failure = m_timedOut ? timedOutError() : errorFrom(error);
        finish(std::unexpected(std::move(failure)));
    }

    void finishStopped()
    {
        finish(std::unexpected(Error { Error::kNetworkDomain, Error::kCancelled, "The request was cancelled." }));
    }

    static void onSent(GObject* source, GAsyncResult* result, gpointer data)
    {
        // Takes back the reference made in start(). It keeps the transfer alive on every early
        // return, and is moved on to the next read when the transfer continues.
        std::unique_ptr<std::shared_ptr<StreamTransfer>> holder(static_cast<std::shared_ptr<StreamTransfer>*>(data));
        StreamTransfer& self = **holder;
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (!stream) {
            self.finishWithError(error);
            g_clear_error(&error);
            return;
        }
        // Stored before the cancellation check so that finish() closes the stream on that path
        // too.
        self.m_stream.reset(stream);
        if (self.m_finished || g_cancellable_is_cancelled(self.m_cancellable.get())) {
            if (self.m_timedOut)
                self.finish(std::unexpected(timedOutError()));
            else
                self.finishStopped();
            return;
        }
        self.armIdle();
        HttpResponse head;
        head.status = static_cast<int>(soup_message_get_status(self.m_message.get()));
        soup_message_headers_foreach(
            soup_message_get_response_headers(self.m_message.get()),
            [](const char* name, const char* value, gpointer headers) {
                static_cast<std::vector<std::pair<std::string, std::string>>*>(headers)->emplace_back(name, value);
            },
            &head.headers);
        // A missing onResponse counts as consent to go on. The head is delivered once, before any
        // data, and a false answer stops the transfer without reading the body.
        if (!self.goOnAfter([&] { return !self.m_callbacks.onResponse || self.m_callbacks.onResponse(head); }))
            return;
        self.readNext(std::move(*holder));
    }

    // Reads into one buffer kept for the whole transfer: a fresh allocation for every piece would
    // cost more than hashing and writing it.
    void readNext(std::shared_ptr<StreamTransfer> keep)
    {
        if (m_buffer.empty())
            m_buffer.resize(kReadSize);
        g_input_stream_read_async(m_stream.get(), m_buffer.data(), m_buffer.size(), G_PRIORITY_DEFAULT,
            m_cancellable.get(), &StreamTransfer::onRead, new std::shared_ptr<StreamTransfer>(std::move(keep)));
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<std::shared_ptr<StreamTransfer>> holder(static_cast<std::shared_ptr<StreamTransfer>*>(data));
        StreamTransfer& self = **holder;
        GError* error = nullptr;
        gssize size = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (size < 0) {
            self.finishWithError(error);
            g_clear_error(&error);
            return;
        }
        // Zero bytes marks the end of the body, the only way a transfer finishes successfully.
        if (size == 0) {
            self.finish({});
            return;
        }
        if (self.m_finished)
            return;
        self.armIdle();
        // The view points into m_buffer, which the next read overwrites, so onData must copy
        // whatever it wants to keep. The next read starts only after it has returned. A read may
        // deliver fewer bytes than the buffer holds, hence the explicit size.
        if (!self.goOnAfter([&] {
                return !self.m_callbacks.onData
                    || self.m_callbacks.onData(std::string_view(self.m_buffer.data(), static_cast<std::size_t>(size)));
            }))
            return;
        self.readNext(std::move(*holder));
    }

    // Shared with the session so the destructor can erase this transfer even when the session was
    // destroyed first.
    std::shared_ptr<Set> m_registry;
    platform::HttpStreamRequest m_request;
    platform::HttpStreamCallbacks m_callbacks;
    // Created with the object rather than in start(), so cancel() also works on a transfer whose
    // start failed.
    GObjectPtr<GCancellable> m_cancellable;
    GObjectPtr<SoupMessage> m_message;
    GObjectPtr<GInputStream> m_stream;
    static constexpr std::size_t kReadSize = 256 * 1024;
    std::vector<char> m_buffer;
    guint m_idle = 0;
    guint m_total = 0;
    bool m_timedOut = false;
    bool m_finished = false;
};

class GtkHttpSession final : public platform::HttpSession {
public:
    explicit GtkHttpSession(const platform::HttpConfiguration& configuration)
        : m_timeout(configuration.timeout)
        , m_inFlight(std::make_shared<Registry>())
    {
        GTlsDatabase* database = nullptr;
        if (configuration.trustedCertificates) {
            // A constructor can't report this through a completion, so the error is kept in
            // m_setupError and every later send() or stream() answers with it instead of
            // connecting with other certificates.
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
        // libsoup takes whole seconds, so the timeout is rounded up and held between one second
        // and one day: 2.3 becomes 3, and 0 becomes 1.
        if (database) {
            m_session.reset(soup_session_new_with_options("timeout", seconds, "tls-database", database, nullptr));
            // The session holds its own reference to the database, so ours is released here.
            g_object_unref(database);
        } else {
            m_session.reset(soup_session_new_with_options("timeout", seconds, nullptr));
        }
    }

    // Pending operations aren't waited for. Their callbacks still run on the main loop afterwards
    // and report a cancellation, using only what they own themselves.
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
            // Kept out of the general headers because libsoup sets it together with the body;
            // appending it as well could send it twice. The name is compared without regard to
            // case, and if it occurs more than once the last value wins.
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                contentType = value;
            else
                soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        // A content type without a body still sets an empty body, so that the header is sent.
        if (!request.body.empty() || !contentType.empty()) {
            // g_bytes_new copies the data, which is needed because the request is gone when this
            // method returns while the upload may still be running.
            GBytes* body = g_bytes_new(request.body.data(), request.body.size());
            soup_message_set_request_body_from_bytes(
                message.get(), contentType.empty() ? nullptr : contentType.c_str(), body);
            g_bytes_unref(body);
        }
        if (!request.followRedirects)
            soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);

        auto* inFlight = new InFlight { m_inFlight, std::move(message), GObjectPtr<GCancellable>(g_cancellable_new()),
            0, false, std::move(completion) };
        // Registered before the operation starts, so invalidateAndCancel() can reach it from then
        // on. The raw pointer is freed in onFinished.
        m_inFlight->insert(inFlight);
        // The shorter of the request's and the session's timeouts wins: 60 and 20 give a deadline
        // of 20,000 ms. It covers the whole request and isn't extended when data arrives.
        double seconds = std::max(0.0, std::min(request.timeout, m_timeout));
        inFlight->deadline = g_timeout_add(
            static_cast<guint>(std::min(seconds * 1000.0, double(G_MAXUINT))), &GtkHttpSession::onDeadline, inFlight);
        soup_session_send_and_read_async(m_session.get(), inFlight->message.get(), G_PRIORITY_DEFAULT,
            inFlight->cancellable.get(), &GtkHttpSession::onFinished, inFlight);
    }

    std::shared_ptr<platform::HttpTransfer> stream(
        platform::HttpStreamRequest request, platform::HttpStreamCallbacks callbacks) override
    {
        // The request is copied, not moved, because its URL and headers are still read below.
        auto transfer = std::make_shared<StreamTransfer>(m_transfers, request, std::move(callbacks));
        // The lambda's copy of the handle keeps the transfer alive until the idle callback, even
        // if the caller discards the returned one. The caller therefore has its handle before
        // onFinished runs.
        auto failLater = [transfer](Error error) {
            auto* pending = new std::pair<std::shared_ptr<StreamTransfer>, Error>(transfer, std::move(error));
            g_idle_add_once(
                [](gpointer data) {
                    std::unique_ptr<std::pair<std::shared_ptr<StreamTransfer>, Error>> pending(
                        static_cast<std::pair<std::shared_ptr<StreamTransfer>, Error>*>(data));
                    pending->first->failNow(std::move(pending->second));
                },
                pending);
        };
        if (m_setupError) {
            failLater(*m_setupError);
            return transfer;
        }
        GObjectPtr<SoupMessage> message(soup_message_new("GET", request.url.c_str()));
        if (!message) {
            failLater(
                Error { Error::kNetworkDomain, G_IO_ERROR_INVALID_ARGUMENT, "The URL is not valid: " + request.url });
            return transfer;
        }
        SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
        for (const auto& [name, value] : request.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Redirects are never followed here: a 302 reaches onResponse with its status and headers,
        // and the caller decides what to do.
        soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
        transfer->start(m_session.get(), std::move(message));
        return transfer;
    }

    // Asks all running work to stop and returns without waiting; each request still gets its
    // completion later. The session itself isn't closed, so nothing here blocks a later send().
    void invalidateAndCancel() override
    {
        std::vector<StreamTransfer*> transfers(m_transfers->begin(), m_transfers->end());
        for (StreamTransfer* transfer : transfers)
            transfer->cancel();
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
        // Takes ownership back from libsoup, so the request is freed on both paths below, after
        // its completion has run.
        std::unique_ptr<InFlight> inFlight(static_cast<InFlight*>(data));
        inFlight->registry->erase(inFlight.get());
        // The deadline must go before the request is freed, since its source holds a plain pointer
        // to it.
        if (inFlight->deadline)
            g_source_remove(inFlight->deadline);

        GError* error = nullptr;
        GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        // Null means the transfer failed. An HTTP error status such as 404 isn't a failure here
        // and is delivered as a normal response.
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
        // GLib may return a null pointer for empty data, in which case the body stays empty.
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
    std::shared_ptr<StreamTransfer::Set> m_transfers = std::make_shared<StreamTransfer::Set>();
    std::optional<Error> m_setupError;
};

} // namespace

std::shared_ptr<platform::HttpSession> makeGtkHttpSession(const platform::HttpConfiguration& configuration)
{
    return std::make_shared<GtkHttpSession>(configuration);
}

} // namespace zv::gtk
