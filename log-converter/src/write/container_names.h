// The names of an event's container in the JSON format (container_name,
// image, pod, namespace), from the container runtime through a cache whose
// own thread does the asking. The monitor thread asks once per event that is
// to be written and waits at most the configured time for an answer not yet
// in the cache; an event is never held longer than that, and is written
// without names when the answer is late or the runtime is not answering.
#pragma once

#include "convert/log_converter.h"

#include "runtime_client/cache.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vrex {

class ContainerNames final : public EventNames {
public:
    ContainerNames(std::unique_ptr<runtime::ContainerCache> cache, std::chrono::milliseconds timeout);

    // A new event: the next membersFor asks the cache again. Until then it
    // gives the same text, whoever renders the event how often.
    void nextEvent() { asked_ = false; }
    std::string_view membersFor(std::string_view containerId) override;
    // The current event was given no names although its id is one the
    // runtime could know: the answer was late, failed, or the runtime is
    // not being asked for a while.
    bool missed() const { return asked_ && missed_; }

    const runtime::ContainerCache &cache() const { return *cache_; }

private:
    std::unique_ptr<runtime::ContainerCache> cache_;
    const std::chrono::milliseconds timeout_;
    bool asked_ = false;
    bool missed_ = false;
    std::string_view current_;
    // The members of the last container found, rendered once for as long as
    // the cache gives the same answer.
    std::shared_ptr<const runtime::ContainerInfo> rendered_;
    std::string members_;
};

}  // namespace vrex
