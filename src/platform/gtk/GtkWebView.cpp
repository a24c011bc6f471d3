/*
 * Puts a WebKitGTK view behind the platform's web view interface, turning WebKit signals into
 * delegate calls and the delegate's answers into WebKit calls. Requests that wait for a decision
 * travel with a handler that answers once and gives a default, such as cancel or deny, if it is
 * dropped. The views share one web context, and messages from the page arrive through a bridge
 * extension in the web process. Flags set by load() and by policy answers let the load signals
 * tell a time-out, a decision of our own and a real failure apart. Signals and the load timer
 * carry a raw pointer to the view, so the destructor has to detach them before the view goes.
 */
#include "GtkWebView.h"

#include "extension/BridgeProtocol.h"

#include <libsoup/soup.h>
#include <malloc.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>

namespace zv::gtk {

namespace {

// Loading a page frees much of what start-up and the load itself used (the status screen,
// parsing, decoding). glibc keeps freed pages mapped; once the page is up, hand them back.
void releaseFreedMemorySoon()
{
    // Runs once, a second later. Calls are not merged: two loads that finish within that second
    // trim twice.
    g_timeout_add_once(
        1000, [](gpointer) { malloc_trim(0); }, nullptr);
}

using platform::Error;
using platform::Result;
using JsonCompletion = std::function<void(Result<nlohmann::json>)>;

// Runs `body` and keeps any exception from unwinding into GLib; returns `fallback` then.
template <typename R, typename F> R guarded(R fallback, F&& body) noexcept
{
    try {
        // R comes from the fallback, so the body's result is converted to the fallback's type:
        // guarded(TRUE, ...) yields an int even if the body returns a bool.
        return body();
    } catch (const std::exception& error) {
        g_warning("Web view callback failed: %s", error.what());
    } catch (...) {
        g_warning("Web view callback failed.");
    }
    return fallback;
}

// The form for callbacks without a result: it wraps the body in one that returns 0, so logging and
// catching stay in one place.
template <typename F> void guarded(F&& body) noexcept
{
    guarded(0, [&] {
        body();
        return 0;
    });
}

// Holds one reference on a GObject for as long as any copy of a handler needs it.
template <typename T> std::shared_ptr<T> retain(T* object)
{
    // Adds a reference of its own and leaves the caller's untouched, which suits the borrowed
    // objects that signals hand over.
    g_object_ref(object);
    return std::shared_ptr<T>(object, [](T* pointer) { g_object_unref(pointer); });
}

// The answer to one WebKit request: given once, or `fallback` when every copy of the handler is
// dropped unanswered.
template <typename T> class OnceAnswer {
public:
    OnceAnswer(std::function<void(T)> answer, T fallback)
        : m_answer(std::move(answer))
        , m_fallback(std::move(fallback))
    {
    }
    // Goes through give(), so it does nothing when an answer was already given.
    ~OnceAnswer() { give(std::move(m_fallback)); }
    OnceAnswer(const OnceAnswer&) = delete;
    OnceAnswer& operator=(const OnceAnswer&) = delete;

    void give(T value) noexcept
    {
        if (!m_answer)
            return;
        // The function is moved out before it runs, so a second answer, even one made from inside
        // the first, finds m_answer empty and returns. Whatever the function captured, such as a
        // retained WebKit object, is released as soon as this call ends.
        auto answer = std::exchange(m_answer, nullptr);
        guarded([&] { answer(std::move(value)); });
    }

private:
    std::function<void(T)> m_answer;
    T m_fallback;
};

// Wraps an answer so that it can be copied freely, as std::function requires, while the copies
// share one OnceAnswer. If a delegate stores a copy, returns and later drops it uncalled, the last
// copy to go delivers the fallback; if one copy is called, the others become inert.
template <typename T> std::function<void(T)> answerOnce(std::function<void(T)> answer, T fallback)
{
    auto once = std::make_shared<OnceAnswer<T>>(std::move(answer), std::move(fallback));
    return [once](T value) { once->give(std::move(value)); };
}

// The scheme://host[:port]/ of a URL, or the empty string.
std::string originOf(const std::string& url)
{
    // Text that does not parse as a URL gives null here and so an empty origin.
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return {};
    std::string origin;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    // Both parts are needed: about:blank has a scheme but no host and leaves the origin empty.
    if (scheme && host) {
        std::string hostPart = host;
        // GLib returns an IPv6 host without its brackets. A colon in the host marks one, and the
        // brackets go back on so that the port added below cannot be read as part of the host.
        if (hostPart.find(':') != std::string::npos)
            hostPart = "[" + hostPart + "]";
        origin = std::string(scheme) + "://" + hostPart;
        // The port is -1 when the URL names none, and the origin then has none either.
        if (g_uri_get_port(uri) != -1)
            origin += ":" + std::to_string(g_uri_get_port(uri));
        origin += "/";
    }
    g_uri_unref(uri);
    return origin;
}

// Exact, case-sensitive match by linear search, meant for the short handler lists of a
// configuration.
bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// --- The shared web context ------------------------------------------------------------------

#ifndef ZV_WEB_EXTENSION_BUILD_DIR
#define ZV_WEB_EXTENSION_BUILD_DIR ""
#endif

// The folder holding the bridge extension: the bundle's Contents/Frameworks/web-extensions next
// to the executable's Contents/MacOS, else $ZORVANTI_WEB_EXTENSION_DIR, else the build folder.
std::string extensionDirectory()
{
    namespace fs = std::filesystem;
    // The error_code overloads keep a failed lookup from throwing; the search then moves on to the
    // next place.
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path bundled = executable.parent_path() / ".." / "Frameworks" / "web-extensions";
        // Tests for the module file itself, so a folder that exists without it does not end the
        // search. weakly_canonical then removes the ".." from the path, which is later given to
        // the sandbox and to WebKit.
        if (fs::is_regular_file(bundled / bridge::kModuleFileName, error))
            return fs::weakly_canonical(bundled, error).string();
    }
    // A variable that is set but empty counts as unset.
    if (const char* fromEnvironment = g_getenv("ZORVANTI_WEB_EXTENSION_DIR"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return ZV_WEB_EXTENSION_BUILD_DIR;
}

// One WebKitWebContext for the application. Web processes start per view (and on some
// navigations); each receives the handler names of every configuration seen so far, so a view
// ignores posts to names its own configuration lacks.
class SharedWebContext {
public:
    // Created by the first view that asks for it and shared by the later ones.
    static SharedWebContext& instance()
    {
        static SharedWebContext* context = new SharedWebContext; // lives as long as the process
        return *context;
    }

    WebKitWebContext* context() const { return m_context; }

    // Merges the names of one configuration into the shared map; none are removed when a view
    // goes. A name in both lists ends up as one with reply, because the second loop runs last.
    // Call this before creating the view, so that its web process is told these names.
    void addHandlers(const platform::WebViewConfiguration& configuration)
    {
        for (const auto& name : configuration.messageHandlers)
            m_handlers[name] = false;
        for (const auto& name : configuration.messageHandlersWithReply)
            m_handlers[name] = true;
    }

private:
    SharedWebContext()
        : m_context(webkit_web_context_new())
        , m_directory(extensionDirectory())
    {
        std::error_code error;
        if (!m_directory.empty() && std::filesystem::is_directory(m_directory, error)) {
            // Without this the sandboxed web process silently does not load the extension.
            webkit_web_context_add_path_to_sandbox(m_context, m_directory.c_str(), TRUE);
        } else {
            g_warning("The web bridge extension folder \"%s\" does not exist.", m_directory.c_str());
        }
        g_signal_connect(
            m_context, "initialize-web-process-extensions", G_CALLBACK(&SharedWebContext::initialize), this);
    }

    // Called by WebKit when a web process is about to start. The map is read at that moment, so a
    // process started later receives names added since the previous one, while a running process
    // keeps the list it began with.
    static void initialize(WebKitWebContext* context, gpointer data)
    {
        auto* self = static_cast<SharedWebContext*>(data);
        guarded([&] {
            webkit_web_context_set_web_process_extensions_directory(context, self->m_directory.c_str());
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE(bridge::kHandlersType));
            // The pairs of name and reply flag must match the element type of
            // bridge::kHandlersType, as GLib checks what is added against the builder's type.
            for (const auto& [name, withReply] : self->m_handlers)
                g_variant_builder_add(&builder, "(sb)", name.c_str(), withReply ? TRUE : FALSE);
            webkit_web_context_set_web_process_extensions_initialization_user_data(
                context, g_variant_builder_end(&builder));
        });
    }

    WebKitWebContext* m_context;
    std::string m_directory;
    // Maps a handler name to whether its posts expect a reply.
    std::map<std::string, bool> m_handlers;
};

// --- Downloads -------------------------------------------------------------------------------

class GtkDownload final : public platform::Download, public std::enable_shared_from_this<GtkDownload> {
public:
    GtkDownload(
        WebKitDownload* download, std::weak_ptr<GtkWebView> view, std::weak_ptr<platform::WebViewDelegate> delegate)
        : m_download(retain(download))
        , m_view(std::move(view))
        , m_delegate(std::move(delegate))
    {
        // The URL is copied now because m_download is released when the download finishes, and
        // originalUrl() has to work after that too.
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        m_originalUrl = uri ? uri : "";
    }

    std::string originalUrl() const override { return m_originalUrl; }
    // Null once the view is gone. The lock is released before this returns, so the pointer is good
    // only while something else keeps the view alive.
    platform::WebView* webView() const override { return m_view.lock().get(); }
    // Does nothing after the download has finished, since m_download is then empty. A cancelled
    // download still ends through onFailed, which reports it as kCancelled.
    void cancel() override
    {
        if (m_download)
            webkit_download_cancel(m_download.get());
    }

    // Follows the download until it finished; each signal holds the object alive.
    void follow()
    {
        // Has to run after the object is owned by a shared_ptr: connect() uses shared_from_this(),
        // which throws in a constructor.
        connect("decide-destination", G_CALLBACK(&GtkDownload::onDecideDestination));
        connect("failed", G_CALLBACK(&GtkDownload::onFailed));
        connect("finished", G_CALLBACK(&GtkDownload::onFinished));
    }

private:
    using Holder = std::shared_ptr<GtkDownload>;

    // Gives the signal connection its own heap-allocated Holder, which GLib deletes through the
    // destroy function when the connection goes. This keeps the object alive even if the delegate
    // stores no reference to it.
    void connect(const char* signal, GCallback callback)
    {
        g_signal_connect_data(
            m_download.get(), signal, callback, new Holder(shared_from_this()),
            [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
    }

    // Returning TRUE tells WebKit that the destination is being decided, so the delegate may
    // answer after this returns. A missing delegate, an answer without a path and a handler
    // dropped unanswered all cancel the download.
    static gboolean onDecideDestination(WebKitDownload* download, const char* suggestedFilename, gpointer data)
    {
        GtkDownload& self = **static_cast<Holder*>(data);
        return guarded(TRUE, [&] {
            auto delegate = self.m_delegate.lock();
            if (!delegate) {
                webkit_download_cancel(download);
                return TRUE;
            }
            // Keeps the WebKit download alive until the answer comes, however late.
            auto held = retain(download);
            auto answer = answerOnce<std::optional<std::string>>(
                [held](std::optional<std::string> path) {
                    if (path)
                        webkit_download_set_destination(held.get(), path->c_str());
                    else
                        webkit_download_cancel(held.get());
                },
                std::nullopt);
            delegate->decideDownloadDestination(self, suggestedFilename ? suggestedFilename : "", answer);
            return TRUE;
        });
    }

    static void onFailed(WebKitDownload*, GError* error, gpointer data)
    {
        GtkDownload& self = **static_cast<Holder*>(data);
        // A download ends once: the first of "failed" and "finished" is the one reported.
        if (std::exchange(self.m_ended, true))
            return;
        guarded([&] {
            Error failure { Error::kNetworkDomain, error ? error->code : 0,
                error && error->message ? error->message : "The download failed." };
            // A cancel gets its own code so that the delegate can tell it from a network failure;
            // other errors keep WebKit's code.
            if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                failure.code = Error::kCancelled;
            if (auto delegate = self.m_delegate.lock())
                delegate->downloadDidFail(self, failure);
        });
    }

    static void onFinished(WebKitDownload* download, gpointer data)
    {
        // A copy, not a reference: resetting m_download below can free the signal connections
        // together with their Holders, and this one keeps the object alive until the function
        // returns.
        Holder holder = *static_cast<Holder*>(data);
        // WebKit also emits "finished" after "failed"; the download ended once.
        if (!std::exchange(holder->m_ended, true)) {
            guarded([&] {
                auto delegate = holder->m_delegate.lock();
                if (!delegate)
                    return;
                // A "finished" signal alone is not taken as success. If 1000 bytes were announced
                // and 600 arrived, the delegate gets a failure with G_IO_ERROR_PARTIAL_INPUT
                // instead.
                if (cutOff(download)) {
                    delegate->downloadDidFail(*holder,
                        Error { Error::kNetworkDomain, G_IO_ERROR_PARTIAL_INPUT,
                            "The connection ended before the whole download arrived." });
                    return;
                }
                delegate->downloadDidFinish(*holder);
            });
        }
        // Breaks the reference cycle: this object holds the WebKit download, whose signal
        // connections hold this object. It is also done after a failure or when the delegate is
        // gone, because it stands outside the check above.
        holder->m_download.reset();
    }

    // Whether fewer (or more) bytes arrived than the response announced. WebKit reports a body
    // that a server cut off after announcing its length as finished when the server also closed
    // the connection. A chunked body cut off exactly between two chunks cannot be told from a
    // whole one: the end of the connection reads as its end. A body with a content coding is
    // counted decoded, so its announced length says nothing.
    static bool cutOff(WebKitDownload* download)
    {
        // Without HTTP headers or an announced length there is nothing to compare, so the download
        // counts as whole.
        WebKitURIResponse* response = webkit_download_get_response(download);
        SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
        if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH)
            return false;
        // "identity" means the body was sent as it is, so its length can still be compared.
        const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
        if (coding && g_ascii_strcasecmp(coding, "identity") != 0)
            return false;
        return webkit_download_get_received_data_length(download)
            != static_cast<guint64>(soup_message_headers_get_content_length(headers));
    }

    std::shared_ptr<WebKitDownload> m_download;
    std::weak_ptr<GtkWebView> m_view;
    std::weak_ptr<platform::WebViewDelegate> m_delegate;
    std::string m_originalUrl;
    // Set by whichever of "failed" and "finished" comes first; the later one then reports nothing.
    bool m_ended = false;
};

// --- Script dialogs --------------------------------------------------------------------------

// Closes a script dialog from the main loop. WebKit (2.50) drops its own reference after the
// script-dialog signal returns and crashes when the dialog was already closed inside the signal,
// which a delegate answering at once would do.
void closeSoon(std::shared_ptr<WebKitScriptDialog> dialog)
{
    g_idle_add_once(
        [](gpointer data) {
            // Takes back the heap copy made below, so the dialog's reference is released after the
            // close, even though the idle callback has no destroy function.
            std::unique_ptr<std::shared_ptr<WebKitScriptDialog>> held(
                static_cast<std::shared_ptr<WebKitScriptDialog>*>(data));
            webkit_script_dialog_close(held->get());
        },
        new std::shared_ptr<WebKitScriptDialog>(std::move(dialog)));
}

// --- Script results --------------------------------------------------------------------------

nlohmann::json jsonFrom(JSCValue* value)
{
    // A null value, or one without a JSON form such as undefined, becomes JSON null, so a
    // completion cannot tell those apart from a script that returned null.
    char* text = value ? jsc_value_to_json(value, 0) : nullptr;
    if (!text)
        return nullptr;
    // The false turns off parse exceptions; bad text gives a discarded value, which is mapped to
    // null below.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// Travels through WebKit's asynchronous call as user data: allocated when the script starts and
// freed in scriptFinished. asyncFunction records which call started it, because the result must be
// collected with the matching finish function.
struct PendingScript {
    JsonCompletion completion;
    bool asyncFunction = false;
};

// Shared end of both script calls that take a completion. A null value from the finish function
// means failure, and the error then supplies code and text. The completion runs inside guarded(),
// so value and error are freed below even if it throws.
void scriptFinished(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
    GError* error = nullptr;
    JSCValue* value = pending->asyncFunction
        ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
        : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    guarded([&] {
        Result<nlohmann::json> outcome = value ? Result<nlohmann::json>(jsonFrom(value))
                                               : platform::fail(Error::kWebDomain, error ? error->code : 0,
                                                   error && error->message ? error->message : "The script failed.");
        if (pending->completion)
            pending->completion(std::move(outcome));
    });
    g_clear_object(&value);
    g_clear_error(&error);
}

// --- Script message replies ------------------------------------------------------------------

// Answers one posted message of a handler with reply. If no answer was given when the last copy
// of the handler goes, the page's promise is rejected.
class ReplyState {
public:
    explicit ReplyState(WebKitUserMessage* message)
        : m_message(retain(message))
    {
    }
    // send() ignores this call if a reply already went out.
    ~ReplyState() { send(false, "The message was not answered."); }
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    void send(bool resolved, const std::string& text) noexcept
    {
        // The first reply counts; later ones are dropped, including the destructor's.
        if (std::exchange(m_answered, true))
            return;
        // The flag tells the other side how to read the text: JSON when true, an error message
        // when false.
        webkit_user_message_send_reply(m_message.get(),
            webkit_user_message_new(bridge::kReply, g_variant_new(bridge::kReplyType, resolved, text.c_str())));
    }

private:
    std::shared_ptr<WebKitUserMessage> m_message;
    bool m_answered = false;
};

// Wraps a message in a copyable handler whose copies share one ReplyState, so dropping the last
// copy unanswered sends the rejection. An error text wins if both a value and an error are given,
// and neither one resolves the promise with null.
platform::ReplyHandler replyHandlerFor(WebKitUserMessage* message)
{
    auto state = std::make_shared<ReplyState>(message);
    return [state](std::optional<nlohmann::json> value, std::optional<std::string> errorText) {
        // Invalid UTF-8 in a string is replaced instead of making dump() throw, so the page still
        // receives an answer.
        if (errorText)
            state->send(false, *errorText);
        else
            state->send(true, value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
    };
}

} // namespace

// --- GtkWebView ------------------------------------------------------------------------------

std::shared_ptr<GtkWebView> GtkWebView::create(
    const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate)
{
    // Signals are connected after make_shared has finished, because handlers use weak_from_this(),
    // which is still empty during construction.
    auto view = std::make_shared<GtkWebView>(Token {}, configuration, std::move(delegate));
    view->connectSignals();
    return view;
}

std::shared_ptr<platform::WebView> makeGtkWebView(
    const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate)
{
    return GtkWebView::create(configuration, std::move(delegate));
}

GtkWebView::GtkWebView(
    Token, const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate)
    : m_configuration(configuration)
    , m_delegate(std::move(delegate))
{
    SharedWebContext& shared = SharedWebContext::instance();
    // Comes before the view is created, so that the names are in the map when its web process
    // starts.
    shared.addHandlers(configuration);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_requires_user_gesture(settings, configuration.mediaPlaybackRequiresUserAction);
    webkit_settings_set_javascript_can_open_windows_automatically(
        settings, configuration.javaScriptCanOpenWindowsAutomatically);
    webkit_settings_set_enable_back_forward_navigation_gestures(
        settings, configuration.allowsBackForwardNavigationGestures);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Autoplay is a website policy that must be passed in at construction. When a user action is
    // required, silent media may still start by itself.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay",
        configuration.mediaPlaybackRequiresUserAction ? WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND : WEBKIT_AUTOPLAY_ALLOW,
        nullptr);
    // A new widget has a floating reference; sinking it makes this object an owner, so the view
    // survives being taken out of a window.
    m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
        "website-policies", policies, "web-context", shared.context(), nullptr)));
    // The view holds its own references by now, so the ones from creation are released.
    g_object_unref(policies);
    g_object_unref(settings);

    if (const auto& color = configuration.underPageBackgroundColor) {
        GdkRGBA rgba { float(color->red), float(color->green), float(color->blue), float(color->alpha) };
        webkit_web_view_set_background_color(m_view, &rgba);
    }
    // The getter lends the session. A reference of our own keeps it valid until the destructor has
    // disconnected from it.
    m_networkSession = webkit_web_view_get_network_session(m_view);
    if (m_networkSession)
        g_object_ref(m_networkSession);
}

// The timer and the signal handlers carry a raw pointer to this object and go first. The widget
// may live on in a window and the session may serve other views, so dropping our references alone
// would not stop their signals. The drop target belongs to the widget, so it is disconnected while
// m_view is still held.
GtkWebView::~GtkWebView()
{
    disarmLoadDeadline();
    g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_dropTarget)
        g_signal_handlers_disconnect_by_data(m_dropTarget, this);
    if (m_networkSession) {
        g_signal_handlers_disconnect_by_data(m_networkSession, this);
        g_object_unref(m_networkSession);
    }
    g_object_unref(m_view);
}

// Connects captureless lambdas that forward to the member functions; the unary plus turns them
// into the plain function pointers GLib needs. The lambdas go through guarded(), and those with a
// result return true when the member throws, which counts as handled and keeps WebKit's default
// from running. The connections take no reference on this object, so they must not outlive it.
void GtkWebView::connectSignals()
{
    g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        guarded([&] { static_cast<GtkWebView*>(data)->loadChanged(event); });
    }),
        this);
    g_signal_connect(m_view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, char*, GError* error, gpointer data) {
            return gboolean(guarded(true, [&] { return static_cast<GtkWebView*>(data)->loadFailed(event, error); }));
        }),
        this);
    g_signal_connect(m_view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
            return gboolean(
                guarded(true, [&] { return static_cast<GtkWebView*>(data)->decidePolicy(decision, type); }));
        }),
        this);
    g_signal_connect(m_view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
            return gboolean(
                guarded(true, [&] { return static_cast<GtkWebView*>(data)->permissionRequested(request); }));
        }),
        this);
    g_signal_connect(m_view, "run-file-chooser",
        G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
            return gboolean(
                guarded(true, [&] { return static_cast<GtkWebView*>(data)->fileChooserRequested(request); }));
        }),
        this);
    g_signal_connect(m_view, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
            return gboolean(guarded(true, [&] { return static_cast<GtkWebView*>(data)->scriptDialog(dialog); }));
        }),
        this);
    g_signal_connect(m_view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            guarded([&] { static_cast<GtkWebView*>(data)->processTerminated(reason); });
        }),
        this);
    g_signal_connect(m_view, "user-message-received",
        G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) {
            return gboolean(
                guarded(true, [&] { return static_cast<GtkWebView*>(data)->userMessageReceived(message); }));
        }),
        this);
    if (m_networkSession) {
        g_signal_connect(m_networkSession, "download-started",
            G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
                guarded([&] { static_cast<GtkWebView*>(data)->downloadStarted(download); });
            }),
            this);
    }
}

GtkWidget* GtkWebView::nativeWidget()
{
    return GTK_WIDGET(m_view);
}

void GtkWebView::setMediaCapturePrompt(MediaCapturePrompt prompt)
{
    m_mediaCapturePrompt = std::move(prompt);
}

// The page's current URL stands for the main frame, or an empty string before there is one.
platform::FrameInfo GtkWebView::mainFrame() const
{
    return platform::FrameInfo { true, url().value_or("") };
}

// --- Loading ---------------------------------------------------------------------------------

namespace {

// Shared by the two time-out routes, so the delegate sees the same error whether or not WebKit had
// started the load.
Error timedOut()
{
    return Error { Error::kNetworkDomain, Error::kTimedOut, "The request timed out." };
}

} // namespace

void GtkWebView::load(const std::string& url, double timeout)
{
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (headers) {
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        soup_message_headers_replace(headers, "Pragma", "no-cache");
    }
    // The deadline runs from now: a web process that never comes up never starts the load.
    m_requestedLoadStarted = false;
    // The state of the previous load is cleared before WebKit gets the request, so that signals
    // for the new load do not meet an old time-out.
    m_loadTimedOut = false;
    m_timeoutReported = false;
    armLoadDeadline(timeout);
    webkit_web_view_load_request(m_view, request);
    g_object_unref(request);
}

// Both null and an empty address, as before the first load, become nullopt.
std::optional<std::string> GtkWebView::url() const
{
    const char* uri = webkit_web_view_get_uri(m_view);
    if (!uri || !*uri)
        return std::nullopt;
    return std::string(uri);
}

void GtkWebView::armLoadDeadline(double seconds)
{
    disarmLoadDeadline();
    // A time of 30 seconds becomes 30000 ms. Negative values are pinned to 0 and huge ones to
    // G_MAXUINT, because converting an out-of-range double to guint is undefined.
    auto milliseconds = static_cast<guint>(std::clamp(seconds * 1000.0, 0.0, double(G_MAXUINT)));
    m_loadDeadline = g_timeout_add(
        milliseconds,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkWebView*>(data);
            // Returning G_SOURCE_REMOVE ends this timer, so its id is forgotten first. Stopping
            // the load can lead to disarmLoadDeadline(), which would otherwise remove the same
            // source as well.
            self->m_loadDeadline = 0;
            if (self->m_requestedLoadStarted) {
                // Set before the stop, because loadFailed() reads it to turn WebKit's cancel into
                // a time-out.
                self->m_loadTimedOut = true;
                // Gives load-failed with WebKit's cancel code, reported as the time-out.
                webkit_web_view_stop_loading(self->m_view);
                return G_SOURCE_REMOVE;
            }
            // Never started: WebKit has nothing to fail, so the time-out is reported here.
            self->m_timeoutReported = true;
            // Keeps a later "finished" event of this load from being reported as success.
            self->m_navigationFailed = true;
            webkit_web_view_stop_loading(self->m_view);
            // A timer callback does not pass through the wrappers of connectSignals(), so it needs
            // its own guard.
            guarded([self] {
                if (auto delegate = self->m_delegate.lock())
                    delegate->didFailProvisionalNavigation(*self, timedOut());
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

// May be called with no timer armed. It is used when a load commits, finishes, fails or is
// replaced, and by the destructor.
void GtkWebView::disarmLoadDeadline()
{
    if (m_loadDeadline) {
        g_source_remove(m_loadDeadline);
        m_loadDeadline = 0;
    }
}

void GtkWebView::loadChanged(WebKitLoadEvent event)
{
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        // The time-out of this load has been reported; a late start must not clear the failure and
        // lead to a second result. The flag stays set until the next load().
        if (m_timeoutReported)
            break;
        m_navigationFailed = false;
        m_interruptedByPolicy = false;
        // A navigation of the page's own keeps no deadline; a requested load keeps its running one.
        if (m_requestedLoadStarted) {
            m_loadTimedOut = false;
            disarmLoadDeadline();
        }
        // After load(), the first start finds this false, keeps the timer running and sets it. The
        // next start finds it true and disarms, so a page that navigates by itself is not cut off
        // by the old deadline.
        m_requestedLoadStarted = true;
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    case WEBKIT_LOAD_COMMITTED:
        // The deadline covers the wait until the page begins to arrive; a slow page is not cut off
        // after that.
        disarmLoadDeadline();
        break;
    case WEBKIT_LOAD_FINISHED:
        disarmLoadDeadline();
        // WebKit also sends "finished" after "failed", so without this check the delegate would
        // get a failure and a success for one load.
        if (!m_navigationFailed) {
            releaseFreedMemorySoon();
            if (auto delegate = m_delegate.lock())
                delegate->didFinishNavigation(*this);
        }
        break;
    }
}

// Sorts a failed load into one to report and one to swallow. Every path returns true, which keeps
// WebKit from showing its own error page.
bool GtkWebView::loadFailed(WebKitLoadEvent event, const GError* error)
{
    // The end of a load that timed out before it started, already reported.
    if (m_timeoutReported)
        return true;
    bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    // Set before the early returns below, so the "finished" that follows an interrupted load stays
    // silent too.
    m_navigationFailed = true;
    // A cancel before the requested load started ends the load it replaced: the deadline stays.
    if (m_requestedLoadStarted || !cancelled)
        disarmLoadDeadline();
    // A redirect we cancelled, or a response we turned into a download, interrupts the load: our
    // own decision, not a failure (a download reports itself).
    if (m_interruptedByPolicy
        && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return true;
    // A failure after commit leaves the page as it is.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED)
        return true;

    Error failure { Error::kNetworkDomain, error ? error->code : 0,
        error && error->message ? error->message : "The page could not be loaded." };
    // A cancel while m_loadTimedOut is set came from the deadline and is reported as kTimedOut.
    // Another cancel becomes kCancelled, a policy error moves to the web domain with its code
    // kept, and the rest stay network errors with WebKit's code.
    if (cancelled && m_loadTimedOut) {
        failure = timedOut();
    } else if (cancelled) {
        failure.code = Error::kCancelled;
    } else if (error && error->domain == WEBKIT_POLICY_ERROR) {
        failure.domain = Error::kWebDomain;
    }
    // Used up by this report, so a later cancel is not mistaken for a time-out.
    m_loadTimedOut = false;
    if (auto delegate = m_delegate.lock())
        delegate->didFailProvisionalNavigation(*this, failure);
    return true;
}

// --- Scripts and editing ---------------------------------------------------------------------

void GtkWebView::evaluateJavaScript(const std::string& script)
{
    // With no callback, the script's result and its errors are discarded.
    webkit_web_view_evaluate_javascript(
        m_view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::evaluateJavaScript(const std::string& script, JsonCompletion completion)
{
    // PendingScript passes to scriptFinished, which frees it. Its flag must stay false here, to
    // match the evaluate call.
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        scriptFinished, new PendingScript { std::move(completion), false });
}

void GtkWebView::callAsyncJavaScript(const std::string& body, JsonCompletion completion)
{
    // The text is the body of an async function, so it can use await and return, and the
    // completion runs once the returned promise settles. The flag is true to pick the matching
    // finish function.
    webkit_web_view_call_async_javascript_function(m_view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr,
        nullptr, scriptFinished, new PendingScript { std::move(completion), true });
}

void GtkWebView::makeFirstResponder()
{
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void GtkWebView::performEditCommand(platform::EditCommand command)
{
    const char* name = nullptr;
    switch (command) {
    case platform::EditCommand::Undo:
        name = WEBKIT_EDITING_COMMAND_UNDO;
        break;
    case platform::EditCommand::Redo:
        name = WEBKIT_EDITING_COMMAND_REDO;
        break;
    case platform::EditCommand::Cut:
        name = WEBKIT_EDITING_COMMAND_CUT;
        break;
    case platform::EditCommand::Copy:
        name = WEBKIT_EDITING_COMMAND_COPY;
        break;
    case platform::EditCommand::Paste:
        name = WEBKIT_EDITING_COMMAND_PASTE;
        break;
    case platform::EditCommand::SelectAll:
        name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
    }
    // An edit command outside the switch leaves the name null, and nothing is run.
    if (name)
        webkit_web_view_execute_editing_command(m_view, name);
}

// --- File drops ------------------------------------------------------------------------------

namespace {

// The local paths of the files a drag carries, in drag order. Web addresses in a URI list are
// files too to GDK, but have no local path.
std::vector<std::string> localPathsOf(const GValue* value)
{
    std::vector<std::string> paths;
    // A missing value or one of another type gives an empty list, which both callers treat as a
    // drag without local files.
    if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST))
        return paths;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    // The list nodes are ours to free but the files in it are borrowed, hence g_slist_free without
    // unreferencing the items.
    GSList* files = list ? gdk_file_list_get_files(list) : nullptr;
    for (GSList* item = files; item; item = item->next) {
        // Null for a file without a local path, which is skipped; g_free accepts null. A drag of
        // two local files and one web address gives two paths.
        char* path = g_file_get_path(G_FILE(item->data));
        if (path)
            paths.emplace_back(path);
        g_free(path);
    }
    g_slist_free(files);
    return paths;
}

} // namespace

void GtkWebView::setFileDropHandler(std::function<void(std::vector<std::string>)> handler)
{
    // Later calls just replace the handler; the drop target is created once. With an empty
    // handler, dropped files are still accepted and then ignored.
    m_dropHandler = std::move(handler);
    if (m_dropTarget)
        return;
    m_dropTarget = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    // The capture phase takes file drags before WebKit's own drop handling sees the drop; drags
    // without a file list are not accepted here and keep the page's handling.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(m_dropTarget), GTK_PHASE_CAPTURE);
    // A link dragged from a browser arrives as a URI list too. The list is read as the drag
    // enters, and a drag without a single local file is handed back to WebKit.
    gtk_drop_target_set_preload(m_dropTarget, TRUE);
    g_signal_connect(m_dropTarget, "notify::value", G_CALLBACK(+[](GtkDropTarget* target, GParamSpec*, gpointer) {
        const GValue* value = gtk_drop_target_get_value(target);
        // The value is null until the preloaded list has been read, so the drag is judged when a
        // list is present and not before.
        if (value && localPathsOf(value).empty())
            gtk_drop_target_reject(target);
    }),
        this);
    g_signal_connect(m_dropTarget, "drop",
        G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double, double, gpointer data) {
            return gboolean(guarded(false, [&] { return static_cast<GtkWebView*>(data)->filesDropped(value); }));
        }),
        this);
    // The widget takes ownership of the controller, so m_dropTarget is a borrowed pointer that is
    // valid as long as the widget is.
    gtk_widget_add_controller(GTK_WIDGET(m_view), GTK_EVENT_CONTROLLER(m_dropTarget));
}

bool GtkWebView::filesDropped(const GValue* value)
{
    auto paths = localPathsOf(value);
    // False leaves the drop unhandled here. The list is checked again because the value handed to
    // the drop is the one that counts.
    if (paths.empty())
        return false;
    if (m_dropHandler)
        m_dropHandler(std::move(paths));
    return true;
}

// --- Policy, permissions and page panels -----------------------------------------------------

bool GtkWebView::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    // Copies what the delegate needs out of WebKit's objects and returns true, which lets the
    // answer come later. Without a delegate, navigations and responses are both ignored. The
    // view's own weak pointer is locked here for the whole call, so the delegate cannot vanish
    // halfway.
    auto delegate = m_delegate.lock();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (!delegate) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        WebKitNavigationAction* navigation
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        platform::NavigationAction action;
        WebKitURIRequest* request = navigation ? webkit_navigation_action_get_request(navigation) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        action.url = uri ? uri : "";
        // A decision without a navigation action is treated as type Other.
        switch (navigation ? webkit_navigation_action_get_navigation_type(navigation) : WEBKIT_NAVIGATION_TYPE_OTHER) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            action.navigationType = platform::NavigationType::LinkActivated;
            break;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            action.navigationType = platform::NavigationType::FormSubmitted;
            break;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            action.navigationType = platform::NavigationType::BackForward;
            break;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            action.navigationType = platform::NavigationType::Reload;
            break;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            action.navigationType = platform::NavigationType::FormResubmitted;
            break;
        case WEBKIT_NAVIGATION_TYPE_OTHER:
            action.navigationType = platform::NavigationType::Other;
            break;
        }
        // WebKit hands a server redirect the type of the navigation it interrupts; the redirect
        // itself is the server's doing, never the user's link.
        if (navigation && webkit_navigation_action_is_redirect(navigation))
            action.navigationType = platform::NavigationType::Other;
        // A request for a new window is reported as not aimed at the main frame.
        action.targetsMainFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
        // The decision has to outlive the signal for a late answer to reach it. The view is held
        // weakly, so a pending answer does not keep it alive, yet WebKit still gets its decision
        // after the view is gone.
        auto held = retain(decision);
        std::weak_ptr<GtkWebView> weakSelf = weak_from_this();
        delegate->decidePolicyForNavigationAction(*this, action,
            answerOnce<platform::NavigationActionPolicy>(
                [held, weakSelf](platform::NavigationActionPolicy policy) {
                    switch (policy) {
                    case platform::NavigationActionPolicy::Allow:
                        webkit_policy_decision_use(held.get());
                        break;
                    case platform::NavigationActionPolicy::Download:
                        // Set before WebKit is told, because the interruption comes back as a
                        // failed load and loadFailed() uses the flag to swallow it. Cancel below
                        // does the same.
                        if (auto self = weakSelf.lock())
                            self->m_interruptedByPolicy = true;
                        webkit_policy_decision_download(held.get());
                        break;
                    case platform::NavigationActionPolicy::Cancel:
                        if (auto self = weakSelf.lock())
                            self->m_interruptedByPolicy = true;
                        webkit_policy_decision_ignore(held.get());
                        break;
                    }
                },
                platform::NavigationActionPolicy::Cancel));
        return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!delegate) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
        platform::NavigationResponse navigationResponse;
        const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        const char* mimeType = response ? webkit_uri_response_get_mime_type(response) : nullptr;
        navigationResponse.url = uri ? uri : "";
        navigationResponse.mimeType = mimeType ? mimeType : "";
        // There are no headers for a response that did not come over HTTP; the disposition then
        // stays unset, as it does when the server sent none.
        if (SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr) {
            if (const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition"))
                navigationResponse.contentDisposition = disposition;
        }
        // Says whether WebKit can display the type itself, which the delegate can weigh against
        // downloading it.
        navigationResponse.canShowMimeType = webkit_response_policy_decision_is_mime_type_supported(responseDecision);
        navigationResponse.isForMainFrame
            = webkit_response_policy_decision_is_main_frame_main_resource(responseDecision);
        // Same arrangement as for navigations: the decision is retained, the view is held weakly,
        // and a dropped handler cancels.
        auto held = retain(decision);
        std::weak_ptr<GtkWebView> weakSelf = weak_from_this();
        delegate->decidePolicyForNavigationResponse(*this, navigationResponse,
            answerOnce<platform::NavigationResponsePolicy>(
                [held, weakSelf](platform::NavigationResponsePolicy policy) {
                    switch (policy) {
                    case platform::NavigationResponsePolicy::Allow:
                        webkit_policy_decision_use(held.get());
                        break;
                    case platform::NavigationResponsePolicy::Download:
                        if (auto self = weakSelf.lock())
                            self->m_interruptedByPolicy = true;
                        webkit_policy_decision_download(held.get());
                        break;
                    case platform::NavigationResponsePolicy::Cancel:
                        if (auto self = weakSelf.lock())
                            self->m_interruptedByPolicy = true;
                        webkit_policy_decision_ignore(held.get());
                        break;
                    }
                },
                platform::NavigationResponsePolicy::Cancel));
        return true;
    }
    // Other decision types are left to WebKit's default.
    return false;
}

bool GtkWebView::permissionRequested(WebKitPermissionRequest* request)
{
    // Requests for things other than camera or microphone, such as notifications, are left to
    // WebKit's default handling.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    auto delegate = m_delegate.lock();
    // Screen capture is refused without asking the delegate.
    if (!delegate || webkit_user_media_permission_is_for_display_device(media)) {
        webkit_permission_request_deny(request);
        return true;
    }
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    platform::MediaCaptureRequest capture;
    // Both flags give CameraAndMicrophone, video alone gives Camera, and the rest count as
    // Microphone.
    capture.type = audio && video ? platform::MediaCaptureType::CameraAndMicrophone
        : video                   ? platform::MediaCaptureType::Camera
                                  : platform::MediaCaptureType::Microphone;
    // WebKit gives no origin or frame; a main-frame request comes from the page's own origin, and
    // the bridge extension denies requests from sub-frames before they get here.
    capture.frame = mainFrame();
    // Taken now and captured by value below, so a prompt shown later names the page that asked,
    // even if the view has moved on.
    capture.origin = originOf(capture.frame.requestUrl);

    auto held = retain(request);
    std::weak_ptr<GtkWebView> weakSelf = weak_from_this();
    // Turns the delegate's decision into WebKit's allow or deny. Grant allows at once. Prompt
    // hands the request to m_mediaCapturePrompt with a second answer-once handler, so closing that
    // prompt without an answer denies. Prompt with no prompt set or with the view gone falls
    // through to the deny at the end, as Deny does.
    auto decide
        = [held, weakSelf, origin = capture.origin, type = capture.type](platform::PermissionDecision decision) {
              if (decision == platform::PermissionDecision::Grant) {
                  webkit_permission_request_allow(held.get());
                  return;
              }
              auto self = weakSelf.lock();
              if (decision == platform::PermissionDecision::Prompt && self && self->m_mediaCapturePrompt) {
                  self->m_mediaCapturePrompt(origin, type,
                      answerOnce<bool>(
                          [held](bool allow) {
                              if (allow)
                                  webkit_permission_request_allow(held.get());
                              else
                                  webkit_permission_request_deny(held.get());
                          },
                          false));
                  return;
              }
              webkit_permission_request_deny(held.get());
          };
    // A delegate that drops the handler unanswered denies the request.
    delegate->requestMediaCapturePermission(
        *this, capture, answerOnce<platform::PermissionDecision>(decide, platform::PermissionDecision::Deny));
    return true;
}

bool GtkWebView::fileChooserRequested(WebKitFileChooserRequest* request)
{
    auto delegate = m_delegate.lock();
    if (!delegate) {
        webkit_file_chooser_request_cancel(request);
        return true;
    }
    platform::OpenPanelParameters parameters;
    parameters.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    auto held = retain(request);
    delegate->runOpenPanel(*this, parameters, mainFrame(),
        answerOnce<std::optional<std::vector<std::string>>>(
            [held](std::optional<std::vector<std::string>> paths) {
                // No list means the user cancelled, and the page's request has to be ended
                // explicitly so that WebKit does not keep waiting for files.
                if (!paths) {
                    webkit_file_chooser_request_cancel(held.get());
                    return;
                }
                // WebKit expects a null-terminated array of C strings. The pointers borrow from
                // paths, which lives until the call below has returned.
                std::vector<const char*> files;
                for (const auto& path : *paths)
                    files.push_back(path.c_str());
                files.push_back(nullptr);
                webkit_file_chooser_request_select_files(held.get(), files.data());
            },
            std::nullopt));
    return true;
}

// Alerts and confirmations go to the delegate and may be answered later; the other kinds are
// settled here. Taking a reference on the dialog is what tells WebKit to leave it open after the
// signal returns, and the page's script stays blocked until it is closed.
bool GtkWebView::scriptDialog(WebKitScriptDialog* dialog)
{
    auto delegate = m_delegate.lock();
    const char* text = webkit_script_dialog_get_message(dialog);
    std::string message = text ? text : "";
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
        if (!delegate)
            return true; // closes when the signal returns
        webkit_script_dialog_ref(dialog);
        // A script dialog is a boxed type and not a GObject, so retain() does not fit and the
        // shared_ptr gets the dialog's own release function.
        std::shared_ptr<WebKitScriptDialog> held(dialog, webkit_script_dialog_unref);
        // An alert has no result, so the bool is a mere placeholder that lets answerOnce be used.
        // If the delegate drops the closure uncalled, the dialog still closes and the page's
        // script goes on.
        auto close = answerOnce<bool>([held](bool) { closeSoon(held); }, true);
        delegate->runJavaScriptAlertPanel(*this, message, mainFrame(), [close] { close(true); });
        return true;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
        // With nobody to ask, the page's confirm() returns false, the same answer as for a dropped
        // handler.
        if (!delegate) {
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            return true;
        }
        webkit_script_dialog_ref(dialog);
        std::shared_ptr<WebKitScriptDialog> held(dialog, webkit_script_dialog_unref);
        delegate->runJavaScriptConfirmPanel(*this, message, mainFrame(),
            answerOnce<bool>(
                [held](bool confirmed) {
                    // The result has to be set before the close, since closing is what hands it to
                    // the page.
                    webkit_script_dialog_confirm_set_confirmed(held.get(), confirmed);
                    closeSoon(held);
                },
                false));
        return true;
    }
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Closed without text: the page's prompt() returns null.
        return true;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // Agrees to leaving the page without asking the user, so a page cannot hold up navigation
        // this way.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return true;
    }
    return true;
}

void GtkWebView::processTerminated(WebKitWebProcessTerminationReason reason)
{
    // A process that was ended on request is not reported; a crash and exceeding the memory limit
    // are.
    if (reason != WEBKIT_WEB_PROCESS_CRASHED && reason != WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
        return;
    // The load ended with the process, so its deadline must not add a time-out to the termination
    // reported below.
    disarmLoadDeadline();
    if (auto delegate = m_delegate.lock())
        delegate->webContentProcessDidTerminate(*this);
}

// --- Script messages and downloads -----------------------------------------------------------

bool GtkWebView::userMessageReceived(WebKitUserMessage* message)
{
    // The message name tells a call that expects a reply from a plain post. Other names, and
    // parameters of the wrong type, return false and stay unhandled here.
    const char* kind = webkit_user_message_get_name(message);
    bool expectsReply = g_strcmp0(kind, bridge::kCall) == 0;
    if (!expectsReply && g_strcmp0(kind, bridge::kPost) != 0)
        return false;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kMessageType)))
        return false;
    const char* name = nullptr;
    const char* json = nullptr;
    gboolean isMainFrame = FALSE;
    const char* frameUri = nullptr;
    guint64 frameId = 0;
    // Reading with a fixed format relies on the type check above. The & forms borrow the strings
    // from the parameters, so they are not freed, and they are copied into the script message
    // before this returns.
    g_variant_get(parameters, "(&s&sb&st)", &name, &json, &isMainFrame, &frameUri, &frameId);

    platform::ScriptMessage scriptMessage;
    scriptMessage.name = name;
    // Text that is not valid JSON arrives as a null body instead of throwing or dropping the
    // message.
    scriptMessage.body = nlohmann::json::parse(json, nullptr, false);
    if (scriptMessage.body.is_discarded())
        scriptMessage.body = nullptr;
    scriptMessage.frame = platform::FrameInfo { isMainFrame != FALSE, frameUri };
    // The plain pointer serves during the call; a receiver that keeps the message can use the weak
    // sender to find out whether the view still exists.
    scriptMessage.webView = this;
    scriptMessage.sender = weak_from_this();

    auto delegate = m_delegate.lock();
    if (expectsReply) {
        // Made before the checks so that a refusal is sent through it too. If the delegate throws
        // or forgets the handler, its last copy rejects the promise.
        auto reply = replyHandlerFor(message);
        if (!delegate || !contains(m_configuration.messageHandlersWithReply, scriptMessage.name)) {
            reply(std::nullopt, "No handler for this message.");
            return true;
        }
        delegate->didReceiveScriptMessageWithReply(scriptMessage, reply);
    } else if (delegate && contains(m_configuration.messageHandlers, scriptMessage.name)) {
        delegate->didReceiveScriptMessage(scriptMessage);
    }
    // A plain post to an unknown name, or one without a delegate, is dropped but still counts as
    // handled.
    return true;
}

void GtkWebView::downloadStarted(WebKitDownload* download)
{
    // The signal comes from the network session, which other views may share, so downloads that
    // belong to another view or to none are skipped.
    if (webkit_download_get_web_view(download) != m_view)
        return;
    auto tracked = std::make_shared<GtkDownload>(download, weak_from_this(), m_delegate);
    // Connected before the delegate hears of the download, so a cancel made in that call is
    // already followed to its end. The connections also keep the object alive if the delegate does
    // not store it.
    tracked->follow();
    if (auto delegate = m_delegate.lock())
        delegate->navigationDidBecomeDownload(*this, tracked);
}

} // namespace zv::gtk
