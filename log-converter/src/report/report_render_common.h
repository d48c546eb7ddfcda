// What the three renderings of a report share: the names of the controls
// and statuses, the time form, the stable orders of spans and top lists,
// and the notes on what the report could not count.
#pragma once

#include "report/report_tally.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vrex {

inline constexpr const char *kControlNames[kControls] = {"exectl", "filectl", "netctl"};
inline constexpr const char *kStatusNames[kStatuses] = {"enforcing", "permissive"};

// "YYYY-MM-DDTHH:MM:SSZ"; "-" for a second that form cannot write.
std::string utc(std::int64_t second);
void appendUtc(std::string *out, std::int64_t second);

// Spans in a stable order: by control, path, operation and program.
std::vector<std::pair<const DenyKey *, const DenySpan *>> ordered(const DenySpans &spans);

using Ranked = std::vector<std::pair<const std::string *, std::uint64_t>>;

// The top entries of a count map, most first (then by key).
Ranked top(const CountTable &map, std::size_t n);

// The latest hours of a container's series.
std::vector<std::pair<std::int64_t, std::array<std::uint64_t, kControls>>> latestHours(const ContainerReport &c,
                                                                                       std::size_t n);

// What the report could not count, as sentences.
std::vector<std::string> notes(const ReportTally &t);

// A host's row of the fleet summary.
struct FleetRow {
    const HostReport *host = nullptr;
    std::size_t containers = 0, softMode = 0;  // soft mode: permissive events seen
    std::uint64_t wouldDeny = 0;               // distinct items, summed over its containers
    std::uint64_t events = 0;
    bool seen = false;
    std::int64_t first = 0, last = 0;
    std::vector<const ContainerReport *> of;  // its containers, most events first
};
// The hosts in name order, from the containers (sorted()) and the tally's
// hosts; hosts of no container counted are left out.
std::vector<FleetRow> fleetRows(const ReportTally &t, const std::vector<const ContainerReport *> &containers);
// A host as the renderings name it: "-" for the line format's (no host).
std::string_view hostName(std::string_view host);
// "all", "partly" or "none": how many of a host's event records a seal
// covers.
const char *sealedText(const HostReport &h);

}  // namespace vrex
