#include "app/VelmorApp.h"

namespace zv {

// The web view's download delegate.

void VelmorApp::navigationDidBecomeDownload(platform::WebView&, std::shared_ptr<platform::Download> download)
{
    download->cancel();
}

void VelmorApp::decideDownloadDestination(
    platform::Download&, const std::string&, std::function<void(std::optional<std::string>)> completion)
{
    completion(std::nullopt);
}

void VelmorApp::downloadDidFinish(platform::Download&)
{
}

void VelmorApp::downloadDidFail(platform::Download&, const platform::Error&)
{
}

} // namespace zv
