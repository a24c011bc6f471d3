#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zv::updates {

// The SHA-256 of a file that is still being written, computed on a thread of its own from what the
// writer reports as written, so that hashing overlaps receiving instead of adding to it. Reads the
// file back with pread (the bytes are still in the page cache) through one fixed buffer, so memory
// stays flat whatever the file's size. The descriptor must stay open, and the written bytes
// unchanged, until finish() returns or the object is destroyed.
class GrowingFileHash {
public:
    explicit GrowingFileHash(int fd);
    ~GrowingFileHash();
    GrowingFileHash(const GrowingFileHash&) = delete;
    GrowingFileHash& operator=(const GrowingFileHash&) = delete;

    // Bytes [0, end) are in the file.
    void written(std::uint64_t end);

    // Waits until every written byte is hashed; the lower-case hex digest, or nothing when the file
    // could not be read back.
    std::optional<std::string> finish();

private:
    void run();

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_available = 0;
    std::uint64_t m_announced = 0; // what the hashing thread was last woken for
    bool m_closing = false;
    bool m_stopping = false;
    bool m_done = false;
    std::optional<std::string> m_digest;
    std::thread m_thread;
};

} // namespace zv::updates
