// Loaded by WebKit into each web process. Gives every frame of every page
// window.webkit.messageHandlers.<name>.postMessage(body) for the handlers the UI process
// configured, and forwards each post together with the facts about the posting frame (main
// frame or not, its URL at the time of the call), which WebKit's own script-message handlers do
// not carry. In sub-frames it also denies getUserMedia, and in the main frame it answers only
// calls on the main frame's own MediaDevices, because permission requests reaching the UI process
// do not say which frame asked.

#include "BridgeProtocol.h"

#include <nlohmann/json.hpp>
#include <webkit/webkit-web-process-extension.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zv::gtk;

struct Handler {
    std::string name;
    bool withReply = false;
};

// Set once, when the web process starts; read on its main thread only.
std::vector<Handler>& handlers()
{
    static std::vector<Handler> list;
    return list;
}

// What one postMessage function needs. Owned by the function (freed by its destroy notify).
struct Poster {
    GWeakRef page;
    WebKitFrame* frame = nullptr;
    std::string name;
    bool withReply = false;
};

void freePoster(gpointer data)
{
    auto* poster = static_cast<Poster*>(data);
    g_weak_ref_clear(&poster->page);
    g_clear_object(&poster->frame);
    delete poster;
}

// A pending reply: the resolve and reject functions of the promise handed to the page.
struct PendingReply {
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;
};

void callAndRelease(JSCValue* function, JSCValue* argument)
{
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    g_clear_object(&result);
}

JSCValue* newError(JSCContext* context, const char* text)
{
    JSCValue* constructor = jsc_context_get_value(context, "Error");
    JSCValue* error = jsc_value_constructor_call(constructor, G_TYPE_STRING, text, G_TYPE_NONE);
    g_object_unref(constructor);
    return error;
}

JSCValue* settledPromise(JSCContext* context, const char* method, JSCValue* value)
{
    JSCValue* promise = jsc_context_get_value(context, "Promise");
    JSCValue* settled = value ? jsc_value_object_invoke_method(promise, method, JSC_TYPE_VALUE, value, G_TYPE_NONE)
                              : jsc_value_object_invoke_method(promise, method, G_TYPE_NONE);
    g_object_unref(promise);
    return settled;
}

void onReply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingReply*>(data);
    JSCContext* context = jsc_value_get_context(pending->resolve);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kReplyType))) {
        gboolean resolved = FALSE;
        const char* text = nullptr;
        g_variant_get(parameters, "(b&s)", &resolved, &text);
        if (resolved) {
            JSCValue* value = jsc_value_new_from_json(context, text);
            if (!value)
                value = jsc_value_new_null(context);
            callAndRelease(pending->resolve, value);
            g_object_unref(value);
        } else {
            JSCValue* rejection = newError(context, text);
            callAndRelease(pending->reject, rejection);
            g_object_unref(rejection);
        }
    } else {
        JSCValue* rejection = newError(context, error ? error->message : "The message was not answered.");
        callAndRelease(pending->reject, rejection);
        g_object_unref(rejection);
    }
    g_clear_error(&error);
    g_clear_object(&reply);
    g_object_unref(pending->resolve);
    g_object_unref(pending->reject);
    delete pending;
}

struct Outgoing {
    WebKitWebPage* page;
    WebKitUserMessage* message;
};

void sendWithReply(JSCValue* resolve, JSCValue* reject, gpointer data)
{
    auto* outgoing = static_cast<Outgoing*>(data);
    auto* pending = new PendingReply { JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject)) };
    webkit_web_page_send_message_to_view(outgoing->page, outgoing->message, nullptr, onReply, pending);
}

// How deep a body may nest; deeper (a cycle, for one) cannot be cloned.
constexpr int kMaxDepth = 256;
// The most elements an array of a body may have.
constexpr std::int64_t kMaxArrayLength = 1 << 20;
// The largest integer a double holds exactly.
constexpr double kMaxExactInteger = 9007199254740992.0;

// The body as JSON, built from the values themselves rather than by JSON.stringify, which turns a
// Date, a boxed String or a value whose toJSON the page chose into text, and drops functions,
// symbols and undefined values: the receiver must see each value's own type. Strings, numbers, booleans and null stay
// as they are (a number that is not finite becomes null, as does undefined); arrays go by index; every other object
// goes by its enumerable properties, so a Date or a String object arrives as an object. Functions, symbols and BigInts
// cannot be cloned, nor can a structure nested too deep; a getter that throws fails the clone too. None for a body that
// cannot be cloned.
std::optional<nlohmann::json> cloneBody(JSCContext* context, JSCValue* value, int depth = 0)
{
    if (depth > kMaxDepth || jsc_context_get_exception(context))
        return std::nullopt;
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return nlohmann::json(nullptr);
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        nlohmann::json string = text ? text : "";
        g_free(text);
        return string;
    }
    if (jsc_value_is_boolean(value))
        return nlohmann::json(jsc_value_to_boolean(value) != FALSE);
    if (jsc_value_is_number(value)) {
        double number = jsc_value_to_double(value);
        if (!std::isfinite(number))
            return nlohmann::json(nullptr);
        if (std::trunc(number) == number && std::fabs(number) <= kMaxExactInteger)
            return nlohmann::json(static_cast<std::int64_t>(number));
        return nlohmann::json(number);
    }
    if (jsc_value_is_function(value) || !jsc_value_is_object(value))
        return std::nullopt; // a function, a symbol or a BigInt
    if (jsc_value_is_array(value)) {
        JSCValue* length = jsc_value_object_get_property(value, "length");
        double count = jsc_value_to_double(length);
        g_object_unref(length);
        if (!(count >= 0 && count <= double(kMaxArrayLength)))
            return std::nullopt;
        auto array = nlohmann::json::array();
        for (std::int64_t index = 0; index < static_cast<std::int64_t>(count); ++index) {
            JSCValue* element = jsc_value_object_get_property_at_index(value, guint(index));
            // A getter that threw leaves its exception behind, which fails the clone.
            auto cloned = cloneBody(context, element, depth + 1);
            g_object_unref(element);
            if (!cloned)
                return std::nullopt;
            array.push_back(std::move(*cloned));
        }
        if (jsc_context_get_exception(context))
            return std::nullopt;
        return array;
    }
    auto object = nlohmann::json::object();
    char** names = jsc_value_object_enumerate_properties(value);
    bool cloneable = true;
    for (char** name = names; cloneable && name && *name; ++name) {
        JSCValue* property = jsc_value_object_get_property(value, *name);
        auto cloned = cloneBody(context, property, depth + 1);
        g_object_unref(property);
        if (cloned)
            object[*name] = std::move(*cloned);
        else
            cloneable = false;
    }
    g_strfreev(names);
    if (!cloneable || jsc_context_get_exception(context))
        return std::nullopt;
    return object;
}

JSCValue* postMessage(GPtrArray* arguments, gpointer data)
{
    auto* poster = static_cast<Poster*>(data);
    JSCContext* context = jsc_context_get_current();
    JSCValue* body = arguments && arguments->len > 0 ? static_cast<JSCValue*>(arguments->pdata[0]) : nullptr;

    std::string json = "null";
    if (body) {
        std::optional<nlohmann::json> cloned;
        try {
            cloned = cloneBody(context, body);
            if (cloned)
                json = cloned->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (...) {
            cloned.reset();
        }
        if (!cloned) {
            jsc_context_clear_exception(context);
            jsc_context_throw_with_name(context, "DataCloneError", "The object can not be cloned.");
            return jsc_value_new_undefined(context);
        }
    }

    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&poster->page));
    if (!page) {
        if (!poster->withReply)
            return settledPromise(context, "resolve", nullptr);
        JSCValue* rejection = newError(context, "The page is gone.");
        JSCValue* promise = settledPromise(context, "reject", rejection);
        g_object_unref(rejection);
        return promise;
    }

    const char* uri = webkit_frame_get_uri(poster->frame);
    WebKitUserMessage* message = webkit_user_message_new(poster->withReply ? bridge::kCall : bridge::kPost,
        g_variant_new(bridge::kMessageType, poster->name.c_str(), json.c_str(),
            webkit_frame_is_main_frame(poster->frame), uri ? uri : "", webkit_frame_get_id(poster->frame)));
    JSCValue* promise = nullptr;
    if (poster->withReply) {
        Outgoing outgoing { page, message };
        promise = jsc_value_new_promise(context, sendWithReply, &outgoing);
    } else {
        webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
        promise = settledPromise(context, "resolve", nullptr);
    }
    g_object_unref(page);
    return promise;
}

JSCValue* deniedGetUserMedia(GPtrArray*, gpointer)
{
    JSCContext* context = jsc_context_get_current();
    JSCValue* constructor = jsc_context_get_value(context, "DOMException");
    JSCValue* exception = jsc_value_constructor_call(constructor, G_TYPE_STRING, "Media capture is not allowed here.",
        G_TYPE_STRING, "NotAllowedError", G_TYPE_NONE);
    JSCValue* promise = settledPromise(context, "reject", exception);
    g_object_unref(exception);
    g_object_unref(constructor);
    return promise;
}

void guardGetUserMedia(JSCContext* context)
{
    JSCValue* mediaDevices = jsc_context_get_value(context, "MediaDevices");
    if (jsc_value_is_object(mediaDevices)) {
        JSCValue* prototype = jsc_value_object_get_property(mediaDevices, "prototype");
        if (jsc_value_is_object(prototype)) {
            JSCValue* denied = jsc_value_new_function_variadic(
                context, "getUserMedia", G_CALLBACK(deniedGetUserMedia), nullptr, nullptr, JSC_TYPE_VALUE);
            jsc_value_object_define_property_data(prototype, "getUserMedia", JSC_VALUE_PROPERTY_ENUMERABLE, denied);
            g_object_unref(denied);
        }
        g_object_unref(prototype);
    }
    g_object_unref(mediaDevices);
}

// In the main frame, getUserMedia answers only calls on the main frame's own MediaDevices: a
// sub-frame may reach the main frame's function (parent.MediaDevices.prototype.getUserMedia) and
// call it on its own object, which WebKit would then ask for on the sub-frame's behalf. Runs before
// any page script, so the intrinsics it keeps are the untouched ones.
constexpr const char* kMainFrameGetUserMediaGuard = R"((() => {
    if (typeof MediaDevices !== "function" || !navigator.mediaDevices)
        return;
    const prototype = MediaDevices.prototype;
    const original = prototype.getUserMedia;
    const own = navigator.mediaDevices;
    const apply = Reflect.apply;
    const reject = Promise.reject.bind(Promise);
    const Exception = DOMException;
    const guarded = { getUserMedia(constraints) {
        if (this !== own)
            return reject(new Exception("Media capture is not allowed here.", "NotAllowedError"));
        return apply(original, this, arguments);
    } }.getUserMedia;
    Object.defineProperty(prototype, "getUserMedia",
        { value: guarded, enumerable: true, writable: false, configurable: false });
})())";

void guardMainFrameGetUserMedia(JSCContext* context)
{
    JSCValue* result = jsc_context_evaluate(context, kMainFrameGetUserMediaGuard, -1);
    g_clear_object(&result);
    jsc_context_clear_exception(context);
}

void defineConstant(JSCValue* object, const char* name, JSCValue* value)
{
    jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!handlers().empty()) {
        JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
        JSCValue* messageHandlers = jsc_value_new_object(context, nullptr, nullptr);
        for (const Handler& handler : handlers()) {
            auto* poster = new Poster {};
            g_weak_ref_init(&poster->page, page);
            poster->frame = WEBKIT_FRAME(g_object_ref(frame));
            poster->name = handler.name;
            poster->withReply = handler.withReply;
            JSCValue* function = jsc_value_new_function_variadic(
                context, "postMessage", G_CALLBACK(postMessage), poster, freePoster, JSC_TYPE_VALUE);
            JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
            defineConstant(object, "postMessage", function);
            defineConstant(messageHandlers, handler.name.c_str(), object);
            g_object_unref(object);
            g_object_unref(function);
        }
        defineConstant(webkit, "messageHandlers", messageHandlers);
        JSCValue* global = jsc_context_get_global_object(context);
        defineConstant(global, "webkit", webkit);
        g_object_unref(global);
        g_object_unref(messageHandlers);
        g_object_unref(webkit);
    }
    if (webkit_frame_is_main_frame(frame))
        guardMainFrameGetUserMedia(context);
    else
        guardGetUserMedia(context);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension*, const GVariant* userData)
{
    auto* list = const_cast<GVariant*>(userData);
    if (list && g_variant_is_of_type(list, G_VARIANT_TYPE(bridge::kHandlersType))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const char* name = nullptr;
        gboolean withReply = FALSE;
        while (g_variant_iter_next(&iter, "(&sb)", &name, &withReply))
            handlers().push_back({ name, withReply != FALSE });
    }
    g_signal_connect(
        webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared), nullptr);
}
