#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"

namespace zv {

// The shell's two ways into the diagnostics dialogs: the consent question at start-up and the
// "Report a problem…" menu command.

void VelmorApp::askConsent()
{
    diagnostics().askConsent();
}

void VelmorApp::reportProblem()
{
    // The window is opened by the menu or by the page; one at a time either way.
    if (pagePanelIsOpen())
        return;
    auto open = pagePanelOpened();
    diagnostics().showReport();
}

bool VelmorApp::pagePanelIsOpen()
{
    if (m_pagePanels == 0)
        return false;
    // Brings the application's windows forward, the panels on screen above them.
    m_platform.application().activate();
    return true;
}

std::shared_ptr<void> VelmorApp::pagePanelOpened()
{
    ++m_pagePanels;
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak](void*) {
        if (auto self = weak.lock())
            self->pagePanelClosed();
    });
}

void VelmorApp::pagePanelClosed()
{
    if (m_pagePanels > 0)
        --m_pagePanels;
}

} // namespace zv
