/*
 * Stands in for a real updater: it counts starts, fails them on request and passes delegate
 * callbacks on when the test asks.
 */
#include "support/FakeUpdater.h"

namespace zv::fake {

FakeUpdater::FakeUpdater(platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate)
    : m_updaterDelegate(updaterDelegate)
    , m_userDriverDelegate(userDriverDelegate)
{
}

std::function<std::unique_ptr<platform::UpdaterController>(platform::UpdaterDelegate&, platform::UserDriverDelegate&)>
FakeUpdater::factory(FakeUpdater*& made, std::function<void(FakeUpdater&)> prepare)
{
    // `made` is captured by reference, so the caller's pointer must outlive the factory.
    return [&made, prepare = std::move(prepare)](
               platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate) {
        auto updater = std::make_unique<FakeUpdater>(updaterDelegate, userDriverDelegate);
        if (prepare)
            prepare(*updater);
        // A plain pointer without ownership: it is good only while the returned controller lives.
        made = updater.get();
        return std::unique_ptr<platform::UpdaterController>(std::move(updater));
    };
}

std::expected<void, platform::UpdateError> FakeUpdater::start()
{
    ++m_starts;
    if (m_startFailure)
        return std::unexpected(*m_startFailure);
    return {};
}

bool FakeUpdater::emitPostponeRelaunch(const platform::UpdateItem& item)
{
    // The callback shares the counter rather than capturing this object, so it can still run after
    // the updater is destroyed.
    auto counter = m_resumes;
    return m_updaterDelegate.shouldPostponeRelaunch(item, [counter] { ++*counter; });
}

} // namespace zv::fake
