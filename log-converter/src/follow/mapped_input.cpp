#include "follow/mapped_input.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vrex {

namespace {

constexpr std::uint64_t kReleaseStep = 2u << 20;

// The one live mapping the fault handler may repair, and what it replaced.
std::atomic<char *> gBase{nullptr};
std::atomic<std::uint64_t> gSize{0};
volatile sig_atomic_t gFaulted = 0;
struct sigaction gPrevious {};

void onBusError(int sig, siginfo_t *info, void *context) {
    char *const base = gBase.load(std::memory_order_relaxed);
    const std::uint64_t size = gSize.load(std::memory_order_relaxed);
    char *const at = static_cast<char *>(info->si_addr);
    if (base != nullptr && at >= base && at < base + size) {
        // The pages past the cut read as zeros from here on; the fault's
        // load runs again and finds one.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        char *const from = reinterpret_cast<char *>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
        const int saved = errno;
        void *again = ::mmap(from, static_cast<std::size_t>(base + size - from), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (again != MAP_FAILED) {
            gFaulted = 1;
            return;
        }
    }
    // Not ours, or not repairable: as if no handler were installed.
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction) {
            gPrevious.sa_sigaction(sig, info, context);
            return;
        }
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(sig);
        return;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

MappedInput::MappedInput(int fd, std::uint64_t size) : fd_(fd) {
    // One mapping at a time (batch mode has one input).
    if (size == 0 || size > SIZE_MAX || gBase.load() != nullptr)
        return;
    void *p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return;
    ::madvise(p, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    gFaulted = 0;
    gSize.store(size);
    gBase.store(static_cast<char *>(p));
    if (::sigaction(SIGBUS, &action, &gPrevious) != 0) {
        gBase.store(nullptr);
        ::munmap(p, static_cast<std::size_t>(size));
        return;
    }
    base_ = static_cast<char *>(p);
    size_ = mapped_ = size;
}

MappedInput::~MappedInput() {
    if (!base_)
        return;
    ::sigaction(SIGBUS, &gPrevious, nullptr);
    gBase.store(nullptr);
    ::munmap(base_, static_cast<std::size_t>(mapped_));
}

bool MappedInput::shrank() const { return shrank_ || gFaulted != 0; }

std::string_view MappedInput::next(std::size_t limit) {
    // The windows handed out before are done with: their pages leave this
    // process (they stay in the page cache), so that the resident size
    // stays a few MiB, not the file's. They leave kReleaseStep at a time:
    // each release is a call that, with a second thread running, stops the
    // other processor to flush its page tables' cache.
    if (base_ && offset_ - released_ >= kReleaseStep) {
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t end = offset_ / page * page;
        if (end > released_ &&
            ::madvise(base_ + released_, static_cast<std::size_t>(end - released_), MADV_DONTNEED) == 0)
            released_ = end;
    }
    if (!base_ || shrank() || offset_ >= size_)
        return {};
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset_) {
        // Cut while mapped, below what was handed out: that may hold bytes
        // that are no longer the file's.
        shrank_ = true;
        return {};
    }
    // Cut, but not below what was handed out: the file ends at its new end.
    size_ = std::min(size_, static_cast<std::uint64_t>(st.st_size));
    if (offset_ >= size_)
        return {};
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(limit, size_ - offset_));
    std::string_view window(base_ + offset_, length);
    offset_ += length;
    return window;
}

}  // namespace vrex
