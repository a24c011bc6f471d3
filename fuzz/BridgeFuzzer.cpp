// The page's messages and the engine's handshake as the bridge reads them. The first byte picks
// the mode, the first line that follows is the posting frame's URL, the rest the text:
//  - even: a "pennakorReveal" message with that text as its body, from the main frame when bit 1
//    is set. It may reveal the saved export "X" exactly when the gate's tests hold.
//  - odd: a session request from the editor's main frame, with the text as "launch.json" (the
//    word PID in it stands for the engine's process id). The token comes back exactly when the
//    handshake names this engine and the editor's port and holds a string token.
#include "app/AppHarness.h"
#include "editor/Origin.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace {

using nlohmann::json;

struct BridgeFixture;
BridgeFixture& fixture();

struct BridgeFixture {
    BridgeFixture()
    {
        // The engine lives as long as the run; it goes with the process.
        std::atexit([] {
            if (auto engine = fixture().harness.engine())
                engine->signal(SIGKILL);
        });
        harness.launch();
        harness.writeValidHandshake(48123, "tok");
        harness.platform.fakeLoop().advance(0.2);
        if (harness.platform.webViews().empty())
            std::abort();
        view = harness.platform.webViews().back();
        exported = harness.temp.path() + "/export.txt";
        zv::test::writeFile(exported, "saved");
        zv::VelmorAppTestAccess::savedExports(*harness.app)["X"] = exported;
    }

    zv::test::AppHarness harness { "exec sleep 86400" };
    std::shared_ptr<zv::fake::FakeWebView> view;
    std::string exported;
};

BridgeFixture& fixture()
{
    static BridgeFixture* shared = new BridgeFixture;
    return *shared;
}

bool isStringDictionary(const json& body)
{
    if (!body.is_object())
        return false;
    for (const auto& [key, value] : body.items()) {
        if (!value.is_string())
            return false;
    }
    return true;
}

void gate(BridgeFixture& f, bool mainFrame, const std::string& url, const std::string& text)
{
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded())
        body = text;
    auto before = f.harness.platform.fakeWorkspace().revealedPaths().size();
    f.view->postMessage("pennakorReveal", body, zv::platform::FrameInfo { mainFrame, url });
    bool revealed = f.harness.platform.fakeWorkspace().revealedPaths().size() != before;
    bool expected = mainFrame && !url.empty() && zv::sameOrigin(url, "http://127.0.0.1:48123/")
        && isStringDictionary(body) && body.contains("id") && body["id"] == "X";
    if (revealed != expected)
        std::abort();
}

void session(BridgeFixture& f, std::string text)
{
    const int pid = f.harness.engine()->pid();
    for (auto at = text.find("PID"); at != std::string::npos; at = text.find("PID", at))
        text.replace(at, 3, std::to_string(pid));
    zv::test::writeFile(f.harness.support + "/runtime/launch.json", text, 0600);
    auto reply = f.view->postMessageWithReply(
        "pennakorSession", json::object(), zv::platform::FrameInfo { true, "http://127.0.0.1:48123/?launch=L" });
    if (reply->replies != 1)
        std::abort();

    std::optional<std::string> expected;
    auto handshake = json::parse(text, nullptr, false);
    if (text.size() < zv::VelmorApp::kLargestHandshake && handshake.is_object()) {
        auto pidValue = handshake.find("pid");
        auto port = handshake.find("port");
        auto token = handshake.find("token");
        bool pidMatches = pidValue != handshake.end() && pidValue->is_number_integer()
            && (pidValue->is_number_unsigned() ? pidValue->get<std::uint64_t>() == static_cast<std::uint64_t>(pid)
                                               : pidValue->get<std::int64_t>() == pid);
        bool portMatches = port != handshake.end() && port->is_number_integer()
            && (port->is_number_unsigned() ? port->get<std::uint64_t>() == 48123u : port->get<std::int64_t>() == 48123);
        if (pidMatches && portMatches && token != handshake.end() && token->is_string())
            expected = token->get<std::string>();
    }
    if (expected) {
        if (!reply->value || *reply->value != json(*expected) || reply->errorText)
            std::abort();
    } else if (reply->value || reply->errorText != "Local engine unavailable") {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto& f = fixture();
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        session(f, rest);
        return 0;
    }
    auto newline = rest.find('\n');
    std::string url = newline == std::string::npos ? rest : rest.substr(0, newline);
    std::string text = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    gate(f, (data[0] & 2) != 0, url, text);
    return 0;
}
