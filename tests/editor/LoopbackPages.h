#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::test {

// Serves the test's pages on 127.0.0.1; "{PORT}" in a page stands for the server's port. A path
// without a page goes to the fallback handler when there is one, else it gets 404.
class PageServer {
public:
    // Answers a request that no page matches (sets the status and the response itself).
    using Fallback = std::function<void(SoupServerMessage*, std::string_view path)>;

    explicit PageServer(Fallback fallback = {})
        : m_fallback(std::move(fallback))
    {
        m_server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(m_server, nullptr, &PageServer::handle, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
            g_printerr("The page server cannot listen: %s\n", error ? error->message : "");
        g_clear_error(&error);
        GSList* uris = soup_server_get_uris(m_server);
        m_port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer()
    {
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    void setPage(const std::string& path, std::string body, std::string type = "text/html",
        std::vector<std::pair<std::string, std::string>> headers = {})
    {
        m_pages[path] = { std::move(body), std::move(type), std::move(headers) };
    }

    // Never answers `path`: the request waits until the server goes.
    void setUnanswered(const std::string& path) { m_unanswered.insert(path); }

    // Answers `path` with a redirect (302) to `location`.
    void setRedirect(const std::string& path, std::string location) { m_redirects[path] = std::move(location); }

    // Answers `path` with these bytes written on the connection itself, which is then closed: a
    // response that breaks its own promises (a body shorter than announced, a chunked body that
    // stops).
    void setRawResponse(const std::string& path, std::string bytes) { m_raw[path] = std::move(bytes); }

    // How many requests arrived, for any path.
    int requestCount() const
    {
        int total = 0;
        for (const auto& [path, count] : m_requests)
            total += count;
        return total;
    }
    // How many requests asked for `path`.
    int requestsFor(const std::string& path) const
    {
        auto count = m_requests.find(path);
        return count == m_requests.end() ? 0 : count->second;
    }

private:
    struct Page {
        std::string body;
        std::string type;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
    {
        auto* self = static_cast<PageServer*>(data);
        ++self->m_requests[path];
        if (auto raw = self->m_raw.find(path); raw != self->m_raw.end()) {
            writeAndClose(soup_server_message_steal_connection(message), raw->second);
            return;
        }
        if (self->m_unanswered.contains(path)) {
            soup_server_message_pause(message);
            return;
        }
        if (auto redirect = self->m_redirects.find(path); redirect != self->m_redirects.end()) {
            soup_server_message_set_redirect(message, 302, redirect->second.c_str());
            return;
        }
        auto page = self->m_pages.find(path);
        if (page == self->m_pages.end()) {
            if (self->m_fallback)
                self->m_fallback(message, path);
            else
                soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        std::string body = page->second.body;
        for (auto at = body.find("{PORT}"); at != std::string::npos; at = body.find("{PORT}"))
            body.replace(at, 6, std::to_string(self->m_port));
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        for (const auto& [name, value] : page->second.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(
            message, page->second.type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
    }

    static void writeAndClose(GIOStream* connection, const std::string& bytes)
    {
        auto* held = new std::pair<GIOStream*, std::string>(connection, bytes);
        g_output_stream_write_all_async(
            g_io_stream_get_output_stream(connection), held->second.data(), held->second.size(), G_PRIORITY_DEFAULT,
            nullptr,
            [](GObject* stream, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::pair<GIOStream*, std::string>> done(
                    static_cast<std::pair<GIOStream*, std::string>*>(data));
                g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
                g_io_stream_close(done->first, nullptr, nullptr);
                g_object_unref(done->first);
            },
            held);
    }

    Fallback m_fallback;
    SoupServer* m_server = nullptr;
    int m_port = 0;
    std::map<std::string, Page> m_pages;
    std::map<std::string, std::string> m_raw;
    std::map<std::string, std::string> m_redirects;
    std::set<std::string> m_unanswered;
    std::map<std::string, int> m_requests;
};

// Download responses whose server stops early: each head promises more than its body brings, and
// the connection closes after the body. The body of a whole download would be `size` bytes.
struct CutOffResponse {
    const char* name;
    std::string bytes;
};
inline std::vector<CutOffResponse> cutOffDownloads(const std::string& fileName)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=\""
        + fileName + "\"\r\n";
    const std::string part(983040, 'x');
    std::string chunks;
    for (int i = 0; i < 15; ++i)
        chunks += "10000\r\n" + std::string(65536, 'c') + "\r\n";
    return {
        { "keep-alive, fewer bytes than announced", head + "Content-Length: 1638400\r\n\r\n" + part },
        { "Connection: close, fewer bytes than announced",
            head + "Content-Length: 1638400\r\nConnection: close\r\n\r\n" + part },
        // A chunked body that ends exactly between two chunks reads as whole to this system's
        // network library, so the cut comes inside the last chunk.
        { "chunked, without the end of its last chunk",
            head + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "10000\r\nonly the start" },
    };
}

} // namespace zv::test
