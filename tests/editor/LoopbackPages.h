#pragma once

#include <libsoup/soup.h>

#include <map>
#include <string>

namespace zv::test {

// Serves the test's pages on 127.0.0.1; "{PORT}" in a page stands for the server's port.
class PageServer {
public:
    PageServer()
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
    int port() const { return m_port; }
    void setPage(const std::string& path, std::string html) { m_pages[path] = std::move(html); }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
    {
        auto* self = static_cast<PageServer*>(data);
        auto page = self->m_pages.find(path);
        if (page == self->m_pages.end()) {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        std::string body = page->second;
        for (auto at = body.find("{PORT}"); at != std::string::npos; at = body.find("{PORT}"))
            body.replace(at, 6, std::to_string(self->m_port));
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
    }

    SoupServer* m_server = nullptr;
    int m_port = 0;
    std::map<std::string, std::string> m_pages;
};

} // namespace zv::test
