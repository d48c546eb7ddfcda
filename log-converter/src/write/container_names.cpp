#include "write/container_names.h"

#include "convert/event_json.h"

#include "runtime_client/replies.h"

#include <utility>

namespace vrex {

ContainerNames::ContainerNames(std::unique_ptr<runtime::ContainerCache> cache, std::chrono::milliseconds timeout)
    : cache_(std::move(cache)), timeout_(timeout) {}

std::string_view ContainerNames::membersFor(std::string_view containerId) {
    if (asked_)
        return current_;
    asked_ = true;
    missed_ = false;
    current_ = {};
    // The runtime knows containers by their full id only: another id is
    // nothing it could have named.
    if (!runtime::isFullId(containerId))
        return current_;
    const runtime::CacheAnswer answer =
        cache_->lookup(containerId, runtime::ContainerCache::Clock::now() + timeout_);
    switch (answer.status) {
    case runtime::CacheStatus::Found:
        if (answer.info != rendered_) {
            rendered_ = answer.info;
            members_.clear();
            appendContainerMembers(&members_, rendered_->name, rendered_->imageName, rendered_->podName,
                                   rendered_->podNamespace);
        }
        current_ = members_;
        break;
    case runtime::CacheStatus::NotFound:
        break;
    case runtime::CacheStatus::Unknown:
        missed_ = true;
        break;
    }
    return current_;
}

}  // namespace vrex
