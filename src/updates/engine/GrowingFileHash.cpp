/*
 * Hashes a file on a second thread while the caller is still writing it. written() publishes how
 * far the file reaches, run() reads and hashes up to that point, and finish() asks for the
 * remainder and waits for the digest. One mutex guards the shared counters and flags, and one
 * condition variable carries signals both ways. The last written() has to come before finish().
 */
#include "updates/engine/GrowingFileHash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <unistd.h>
#include <vector>

namespace zv::updates {

namespace {

// Wakes the hashing thread once this much is waiting, not for every piece that arrives.
constexpr std::uint64_t kWakeStep = 1u << 20;
constexpr std::size_t kReadSize = 1u << 20;

std::string hexOf(const unsigned char* digest, unsigned length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

} // namespace

// The thread is declared as the last member, so the mutex, counters and flags are initialised
// before run() uses them.
GrowingFileHash::GrowingFileHash(int fd)
    : m_fd(fd)
    , m_thread([this] { run(); })
{
}

// Without finish(), this abandons the remaining bytes. After finish() the thread is already joined
// and nothing is left to wait for.
GrowingFileHash::~GrowingFileHash()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void GrowingFileHash::written(std::uint64_t end)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // The total length so far, not the size of the latest piece.
        m_available = end;
        if (end >= m_announced + kWakeStep) {
            m_announced = end;
            wake = true;
        }
    }
    if (wake)
        m_changed.notify_all();
}

std::optional<std::string> GrowingFileHash::finish()
{
    {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_done; });
    }
    if (m_thread.joinable())
        m_thread.join();
    return m_digest;
}

void GrowingFileHash::run()
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool failed = !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1;
    std::vector<unsigned char> buffer(kReadSize);
    std::uint64_t hashed = 0;
    bool stopped = false;
    while (!failed) {
        std::uint64_t target = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || m_closing || m_available >= hashed + kWakeStep; });
            if (m_stopping) {
                stopped = true;
                break;
            }
            // Closing ends the loop only when nothing is left, so a last piece smaller than
            // kWakeStep is still hashed.
            if (m_closing && m_available == hashed)
                break;
            // Copied so that reading and hashing run without the lock and written() does not wait
            // for them.
            target = m_available;
        }
        while (hashed < target && !failed) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), target - hashed));
            ssize_t count = ::pread(m_fd, buffer.data(), want, static_cast<off_t>(hashed));
            if (count < 0 && errno == EINTR)
                continue;
            // Zero bytes means the file ends before the reported length; without failing here the
            // loop would never finish.
            if (count <= 0 || EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1)
                failed = true;
            else
                hashed += static_cast<std::uint64_t>(count);
        }
    }
    std::optional<std::string> digest;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!failed && !stopped && EVP_DigestFinal_ex(context.get(), bytes, &length) == 1)
        digest = hexOf(bytes, length);
    // Published after failures too, otherwise finish() would wait forever.
    std::lock_guard lock(m_mutex);
    m_digest = std::move(digest);
    m_done = true;
    m_changed.notify_all();
}

} // namespace zv::updates
