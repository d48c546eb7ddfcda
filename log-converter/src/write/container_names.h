// The names of an event's container in the JSON format (container_name,
// image, pod, namespace), from the container runtime through a cache whose
// own thread does the asking. The monitor thread asks once per event that is
// to be written and waits at most the configured time for an answer not yet
// in the cache; an event is never held longer than that, and is written
// without names when the answer is late or the runtime is not answering.
#pragma once

#include "convert/log_converter.h"

#include "runtime_client/cache.h"
#include "sysutil/clock.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vrex {

class ContainerNames final : public EventNames {
public:
    // `time` measures the second an answer is kept and the wait for the cache.
    ContainerNames(std::unique_ptr<runtime::ContainerCache> cache, std::chrono::milliseconds timeout,
                   const sys::SteadyTime &time = sys::realSteadyTime());

    // A new event: the next membersFor asks the cache again. Until then it
    // gives the same text, whoever renders the event how often.
    void nextEvent() { asked_ = false; }
    std::string_view membersFor(std::string_view containerId) override;
    // The current event was given no names although its id is one the
    // runtime could know: the answer was late, failed, or the runtime is
    // not being asked for a while.
    bool missed() const { return asked_ && missed_; }
    // The current event's container name, "" when it has none.
    std::string_view name() const { return asked_ ? name_ : std::string_view(); }

    const runtime::ContainerCache &cache() const { return *cache_; }

private:
    using Clock = runtime::ContainerCache::Clock;
    // The answers (found, or no such container) of the containers asked
    // about last, each kept a second, by a slot the id picks: most events
    // come from a few containers, and the cache's lock and map cost more
    // than converting the event. A late or failed answer is not kept: the
    // container's next event asks again.
    static constexpr std::size_t kRecentSlots = 256;
    static constexpr std::chrono::seconds kRecentFor{1};
    struct Recent {
        std::string id;
        Clock::time_point until{};                           // on the coarse clock
        std::shared_ptr<const runtime::ContainerInfo> info;  // null: no such container
        std::string members;
    };

    std::unique_ptr<runtime::ContainerCache> cache_;
    const std::chrono::milliseconds timeout_;
    const sys::SteadyTime *time_;
    bool asked_ = false;
    bool missed_ = false;
    std::string_view current_;
    std::string_view name_;
    std::array<Recent, kRecentSlots> recent_;
};

}  // namespace vrex
