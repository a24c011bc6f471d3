#include "app/VelmorApp.h"

#include "editor/PageEvents.h"

namespace zv {

void VelmorApp::dispatchPaths(
    const std::vector<std::string>& paths, const std::string& event, const std::optional<std::string>& id)
{
    if (!m_webView)
        return;
    auto url = m_webView->url();
    if (!url || !isLocal(*url))
        return;
    nlohmann::json detail = { { "paths", nlohmann::json::array() } };
    for (const auto& path : paths)
        detail["paths"].push_back(path);
    if (id)
        detail["id"] = *id;
    if (auto statement = pageEventStatement(event, detail))
        m_webView->evaluateJavaScript(*statement);
}

} // namespace zv
