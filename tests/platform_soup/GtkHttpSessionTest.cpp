/*
 * Exercises the GTK HTTP session against a real HTTPS server on the loopback address, with
 * certificates made afresh for each test. The fixture writes two authorities to a temporary folder
 * and starts the server with a certificate signed by the first, so a test chooses trust or
 * distrust by the authority file it configures. Client and server share the default main context
 * of one thread, so neither advances unless pumpUntil runs it. The server records a request before
 * answering, which lets tests check both what arrived and what did not.
 */
#include "platform/gtk/GtkHttpSession.h"
#include "../support/ClosedPort.h"
#include "platform/gtk/GlibPump.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zv;
using platform::Error;
using platform::HttpConfiguration;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

// Runs the default main context until `done` holds or `seconds` of real time have passed.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10)
{
    // The steady clock keeps the limit right even if the system time is changed during a test.
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        // When an iteration had nothing to do, a pause of one millisecond keeps the loop from
        // using a full processor core while it waits for the network.
        if (!gtk::iterateMainContext(false))
            g_usleep(1000);
    }
    return true;
}

// --- A throwaway certificate authority, made with OpenSSL -------------------------------------

struct Key {
    // Owned by this object and freed in the destructor. Pass a Key by reference, because a copy
    // would free the same pointer a second time.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(key); }
};

// Owns the X509 object in the same way as Key, so the helpers below take it by reference or borrow
// the raw pointer without freeing it.
struct Certificate {
    X509* cert = X509_new();
    ~Certificate() { X509_free(cert); }
};

// Adds one extension given in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// issuer goes into the context for values that refer to it; the self-signed authority passes
// itself. The subject's public key must already be set, as "hash" is computed from it.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr);
    // X509_add_ext stores a copy, so the extension is still ours to free. The position -1 appends
    // it after those already present.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Sets the fields that both kinds of certificate share. The issuer name, the extensions and the
// signature are left to the caller, in that order, because signing covers the rest.
void fillCertificate(Certificate& certificate, const Key& key, const char* commonName, long serial)
{
    X509* cert = certificate.cert;
    // The stored version counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago until 24 hours ahead, so the start cannot lie in the future when the
    // handshake follows at once.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key.key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
}

void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Either pointer may be null and is then skipped. The certificate comes before the key in a
    // combined file.
    if (cert)
        PEM_write_X509(file, cert);
    if (key)
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
}

// Writes <prefix>-ca.pem (the authority) and <prefix>-server.pem (a certificate for 127.0.0.1
// signed by it, followed by its key).
void makeAuthority(const std::filesystem::path& folder, const std::string& prefix)
{
    Key caKey;
    Certificate ca;
    fillCertificate(ca, caKey, ("Test authority " + prefix).c_str(), 1);
    // An authority at the root of a chain is its own issuer, so both names are equal and it is
    // signed with its own key.
    X509_set_issuer_name(ca.cert, X509_get_subject_name(ca.cert));
    addExtension(ca.cert, ca.cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.cert, ca.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.cert, ca.cert, NID_subject_key_identifier, "hash");
    // Signing has to come last, as a later change to the certificate would make the signature
    // invalid. X509_sign returns the signature's length, or 0 on failure.
    ASSERT_GT(X509_sign(ca.cert, caKey.key, EVP_sha256()), 0);

    Key serverKey;
    Certificate server;
    fillCertificate(server, serverKey, "127.0.0.1", 2);
    X509_set_issuer_name(server.cert, X509_get_subject_name(ca.cert));
    addExtension(server.cert, ca.cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.cert, ca.cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(server.cert, ca.cert, NID_ext_key_usage, "serverAuth");
    ASSERT_GT(X509_sign(server.cert, caKey.key, EVP_sha256()), 0);

    // The authority's file holds no key, since clients need just the certificate to check a
    // signature. The server's file carries its key as well, because the server must prove that it
    // owns the certificate.
    writePem(folder / (prefix + "-ca.pem"), ca.cert, nullptr);
    writePem(folder / (prefix + "-server.pem"), server.cert, serverKey.key);
}

// --- A loopback HTTPS server that records what it saw -----------------------------------------

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    std::string custom;
};

// The handler is registered with a pointer to this object, so the object must stay at one address
// while the server runs; the fixture holds it through a unique_ptr.
class TlsServer {
public:
    explicit TlsServer(const std::filesystem::path& pem)
    {
        GError* error = nullptr;
        // Reads the certificate and the private key from the same PEM file, which is why
        // makeAuthority writes them together.
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem.c_str(), &error);
        EXPECT_NE(certificate, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        m_server = soup_server_new("tls-certificate", certificate, nullptr);
        g_object_unref(certificate);
        // A null path makes this the handler for all paths; handle() then picks the answer by
        // route.
        soup_server_add_handler(m_server, nullptr, &TlsServer::handle, this, nullptr);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen
        // number is read back from the server's own addresses below.
        EXPECT_TRUE(soup_server_listen_local(m_server, 0,
            static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY), &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        GSList* uris = soup_server_get_uris(m_server);
        m_port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    ~TlsServer()
    {
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }
    const std::vector<SeenRequest>& seen() const { return m_seen; }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
    {
        auto* self = static_cast<TlsServer*>(data);
        SoupMessageHeaders* requestHeaders = soup_server_message_get_request_headers(message);
        SoupMessageBody* requestBody = soup_server_message_get_request_body(message);
        // The flattened body is a new reference that must be released. Its data pointer can be
        // null for an empty body, hence the fallback to "" with size 0.
        GBytes* flat = soup_message_body_flatten(requestBody);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(flat, &size));
        const char* contentType = soup_message_headers_get_one(requestHeaders, "Content-Type");
        const char* custom = soup_message_headers_get_one(requestHeaders, "X-Test");
        self->m_seen.push_back({ soup_server_message_get_method(message), path, std::string(bytes ? bytes : "", size),
            contentType ? contentType : "", custom ? custom : "" });
        g_bytes_unref(flat);

        std::string route = path;
        SoupMessageHeaders* responseHeaders = soup_server_message_get_response_headers(message);
        if (route == "/stall") {
            // A paused message gets no answer, so the client waits until its own limit or a cancel
            // ends the request. It was recorded above, so tests can still see that it arrived.
            soup_server_message_pause(message);
        } else if (route == "/moved") {
            // The relative target is resolved against the request's own address, so the redirect
            // stays on this server and port.
            soup_server_message_set_redirect(message, 301, "/reports");
        } else {
            soup_message_headers_append(responseHeaders, "X-Answer", "accepted");
            // SOUP_MEMORY_STATIC makes libsoup use the bytes without copying them, so they must
            // outlive the call. The size drops the terminating zero: 12 bytes in the array, 11 in
            // the body.
            static const char kBody[] = R"({"ok":true})";
            soup_server_message_set_status(message, 202, nullptr);
            soup_server_message_set_response(message, "application/json", SOUP_MEMORY_STATIC, kBody, sizeof kBody - 1);
        }
    }

    SoupServer* m_server = nullptr;
    int m_port = 0;
    std::vector<SeenRequest> m_seen;
};

class GtkHttpSessionTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv-soup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        makeAuthority(m_folder, "trusted");
        // No server presents a certificate from this second authority; it serves as a valid trust
        // file that does not match.
        makeAuthority(m_folder, "other");
        m_server = std::make_unique<TlsServer>(m_folder / "trusted-server.pem");
    }

    void TearDown() override
    {
        m_server.reset();
        std::filesystem::remove_all(m_folder);
    }

    HttpConfiguration trusting(const std::string& prefix, double timeout = 15) const
    {
        return HttpConfiguration { timeout, (m_folder / (prefix + "-ca.pem")).string() };
    }

    // Sends and waits for the completion, checking it runs once and never inside send().
    Result<HttpResponse> sendAndWait(platform::HttpSession& session, HttpRequest request, double limit = 10)
    {
        std::optional<Result<HttpResponse>> result;
        int calls = 0;
        session.send(std::move(request), [&](Result<HttpResponse> answer) {
            ++calls;
            result = std::move(answer);
        });
        // A completion inside send() would already show up here, since the main context has not
        // run yet.
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }, limit));
        // The condition is never true, so this runs the loop for a further 0.05 seconds, in which
        // a second completion would raise the count.
        pumpUntil([] { return false; }, 0.05);
        EXPECT_EQ(calls, 1);
        // Gives the caller an ordinary failure instead of an empty optional to dereference. Its
        // domain "Test" tells it apart from errors of the session.
        if (!result)
            return platform::fail("Test", 0, "no completion");
        return *result;
    }

    std::filesystem::path m_folder;
    std::unique_ptr<TlsServer> m_server;
};

TEST_F(GtkHttpSessionTest, PostReturnsStatusBodyAndHeadersOfTheAnswer)
{
    auto session = gtk::makeGtkHttpSession(trusting("trusted"));
    HttpRequest request;
    request.url = m_server->url("/reports");
    request.headers = { { "Content-Type", "application/json" }, { "X-Test", "yes" } };
    request.body = R"({"id":"1"})";

    auto result = sendAndWait(*session, request);

    ASSERT_TRUE(result.has_value()) << result.error().localizedDescription;
    EXPECT_EQ(result->status, 202);
    EXPECT_EQ(result->body, R"({"ok":true})");
    EXPECT_NE(std::find(result->headers.begin(), result->headers.end(),
                  std::pair<std::string, std::string>("X-Answer", "accepted")),
        result->headers.end());
    ASSERT_EQ(m_server->seen().size(), 1u);
    // The request names no method, so this also pins down that POST is what goes out by default.
    EXPECT_EQ(m_server->seen()[0].method, "POST");
    EXPECT_EQ(m_server->seen()[0].body, R"({"id":"1"})");
    EXPECT_EQ(m_server->seen()[0].contentType, "application/json");
    EXPECT_EQ(m_server->seen()[0].custom, "yes");
}

TEST_F(GtkHttpSessionTest, RedirectIsReturnedUnfollowedUnlessAsked)
{
    auto session = gtk::makeGtkHttpSession(trusting("trusted"));
    HttpRequest request;
    request.url = m_server->url("/moved");

    auto unfollowed = sendAndWait(*session, request);
    ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().localizedDescription;
    EXPECT_EQ(unfollowed->status, 301);
    EXPECT_EQ(m_server->seen().size(), 1u);

    // The same session is used again, which shows that following is decided per request.
    request.followRedirects = true;
    auto followed = sendAndWait(*session, request);
    ASSERT_TRUE(followed.has_value()) << followed.error().localizedDescription;
    EXPECT_EQ(followed->status, 202);
    // One request came from the first send, and the second send adds two, /moved and then
    // /reports, so the redirect target is at index 2.
    ASSERT_EQ(m_server->seen().size(), 3u);
    EXPECT_EQ(m_server->seen()[2].path, "/reports");
}

TEST_F(GtkHttpSessionTest, RefusedConnectionIsAnErrorThatIsNeitherTimeOutNorCancel)
{
    auto session = gtk::makeGtkHttpSession(trusting("trusted"));
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(fake::closedLoopbackPort()) + "/reports";

    auto result = sendAndWait(*session, request);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Error::kCannotConnect);
    EXPECT_EQ(result.error().domain, Error::kNetworkDomain);
}

TEST_F(GtkHttpSessionTest, StalledAnswerTimesOutAtTheShorterOfBothLimits)
{
    struct Case {
        const char* name;
        double sessionTimeout;
        double requestTimeout;
    };
    // The effective limit is 1 second in both rows, once from the request and once from the
    // session, so a session that honours just one of the two fails a row.
    for (const Case& row : { Case { "request limit shorter", 15, 1 }, Case { "session limit shorter", 1, 15 } }) {
        SCOPED_TRACE(row.name);
        auto session = gtk::makeGtkHttpSession(trusting("trusted", row.sessionTimeout));
        HttpRequest request;
        request.url = m_server->url("/stall");
        request.timeout = row.requestTimeout;

        auto started = std::chrono::steady_clock::now();
        // The wait of 8 seconds lies between the accepted 4 and the longer limit of 15, so using
        // the wrong limit fails the test without waiting for it in full.
        auto result = sendAndWait(*session, request, 8);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, Error::kTimedOut);
        // The lower bound shows that the request really waited; it sits a little under 1 second to
        // allow for timer rounding.
        EXPECT_GE(elapsed, 0.9);
        EXPECT_LT(elapsed, 4.0);
    }
}

TEST_F(GtkHttpSessionTest, CertificateFromAnUntrustedAuthorityIsRejected)
{
    struct Case {
        const char* name;
        HttpConfiguration configuration;
    };
    // The first row names no trust file, so the authority made for this test is unknown there. The
    // second trusts a file, but one whose authority did not sign the server's certificate.
    for (const Case& row :
        { Case { "system store", HttpConfiguration {} }, Case { "other authority", trusting("other") } }) {
        SCOPED_TRACE(row.name);
        auto session = gtk::makeGtkHttpSession(row.configuration);
        HttpRequest request;
        request.url = m_server->url("/reports");

        auto result = sendAndWait(*session, request);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, Error::kSecureConnectionFailed);
    }
    // The check has to fail during the handshake, before the path, headers or body are sent, so
    // the server records nothing in either row.
    EXPECT_TRUE(m_server->seen().empty());
}

TEST_F(GtkHttpSessionTest, InvalidateAndCancelCompletesEveryRequestInFlightAsCancelled)
{
    auto session = gtk::makeGtkHttpSession(trusting("trusted"));
    std::vector<Result<HttpResponse>> results;
    for (int i = 0; i < 2; ++i) {
        HttpRequest request;
        request.url = m_server->url("/stall");
        session->send(request, [&](Result<HttpResponse> result) { results.push_back(std::move(result)); });
    }
    // Waiting until the server has recorded both makes sure the requests are in flight, not still
    // queued, when they are cancelled.
    ASSERT_TRUE(pumpUntil([&] { return m_server->seen().size() == 2; }));

    session->invalidateAndCancel();

    ASSERT_TRUE(pumpUntil([&] { return results.size() == 2; }));
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().isCancelled());
    }
}

TEST_F(GtkHttpSessionTest, AStreamedCallbackThatThrowsEndsItsTransferWithAnError)
{
    struct Case {
        const char* name;
        bool throwInResponse;
    };
    for (const Case& row : { Case { "response", true }, Case { "data", false } }) {
        SCOPED_TRACE(row.name);
        auto session = gtk::makeGtkHttpSession(trusting("trusted"));
        platform::HttpStreamRequest request;
        request.url = m_server->url("/reports");
        std::optional<Result<void>> finished;
        int calls = 0;
        platform::HttpStreamCallbacks callbacks;
        callbacks.onResponse = [&](const HttpResponse&) -> bool {
            // In the second row the headers are accepted, so the transfer goes on to the body and
            // the exception comes from onData.
            if (row.throwInResponse)
                throw std::runtime_error("bad header");
            return true;
        };
        callbacks.onData = [&](std::string_view) -> bool { throw std::runtime_error("bad data"); };
        callbacks.onFinished = [&](Result<void> result) {
            ++calls;
            finished = std::move(result);
        };
        auto transfer = session->stream(request, std::move(callbacks));

        ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
        pumpUntil([] { return false; }, 0.05);
        EXPECT_EQ(calls, 1);
        ASSERT_FALSE(finished->has_value());
        // The exception must be caught before it reaches the C code of the main loop and be
        // delivered through onFinished, with a code distinct from a cancel.
        EXPECT_EQ(finished->error().code, Error::kCallbackFailed);
        EXPECT_FALSE(finished->error().isCancelled());
    }
}

TEST_F(GtkHttpSessionTest, UnreadableTrustFileFailsTheRequestLater)
{
    // Making the session still succeeds with a missing file. The error arrives through the
    // completion, and sendAndWait checks that it does not come inside send().
    auto session = gtk::makeGtkHttpSession(HttpConfiguration { 15, (m_folder / "missing.pem").string() });
    HttpRequest request;
    request.url = m_server->url("/reports");

    auto result = sendAndWait(*session, request);

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(m_server->seen().empty());
}

} // namespace
