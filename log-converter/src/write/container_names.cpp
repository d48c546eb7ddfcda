#include "write/container_names.h"

#include "render/event_json.h"

#include "runtime_client/replies.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace vrex {

namespace {

constexpr std::size_t kIdLength = 64;

}  // namespace

ContainerNames::ContainerNames(std::unique_ptr<runtime::ContainerCache> cache, std::chrono::milliseconds timeout,
                               const sys::SteadyTime &time)
    : cache_(std::move(cache)), timeout_(timeout), time_(&time) {}

std::string_view ContainerNames::membersFor(std::string_view containerId) {
    if (asked_)
        return current_;
    asked_ = true;
    missed_ = false;
    current_ = {};
    name_ = {};
    // Ids are random hexadecimal: their first digits pick the slot well.
    // A slot only ever holds a full id, so a match needs no other check.
    if (containerId.size() != kIdLength)
        return current_;
    std::uint64_t head = 0;
    std::memcpy(&head, containerId.data(), sizeof head);
    Recent &recent = recent_[(head * 0x9e3779b97f4a7c15ULL) >> 56];
    static_assert(kRecentSlots == 256);
    // The clock as the kernel last ticked it: a few nanoseconds to read, and
    // a tick (a few milliseconds) is nothing beside the second an answer is kept.
    const Clock::time_point coarse = time_->coarseNow();
    if (recent.id == containerId && coarse < recent.until) {
        current_ = recent.members;
        name_ = recent.info ? std::string_view(recent.info->name) : std::string_view();
        return current_;
    }
    // The runtime knows containers by their full id only: another id is
    // nothing it could have named.
    if (!runtime::isFullId(containerId))
        return current_;
    const Clock::time_point now = time_->now();
    const runtime::CacheAnswer answer = cache_->lookup(containerId, now + timeout_);
    if (answer.status == runtime::CacheStatus::Unknown) {
        missed_ = true;
        return current_;
    }
    if (recent.id != containerId || recent.info != answer.info) {
        recent.members.clear();
        if (answer.info)
            appendContainerMembers(&recent.members, answer.info->name, answer.info->imageName, answer.info->podName,
                                   answer.info->podNamespace);
    }
    recent.id.assign(containerId);
    recent.info = answer.info;
    recent.until = coarse + kRecentFor;
    current_ = recent.members;
    name_ = recent.info ? std::string_view(recent.info->name) : std::string_view();
    return current_;
}

}  // namespace vrex
