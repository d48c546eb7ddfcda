// What a JSON event says beyond its identity, as the report reads it: the
// keys the writer puts after the path, and the container's description that
// newer writers put after its id. Text is std::string where the details are
// kept, std::string_view where they are views of a line or of kept ones.
#pragma once

#include <cstdint>
#include <tuple>

namespace vrex {

template <typename Text>
struct DetailTexts {
    Text operation, comm, exe, remoteAddr, remotePort;
    Text containerName, image, pod, kubeNamespace;
    // The host that wrote the record.
    Text host;
    bool pidGiven = false;
    std::uint64_t pid = 0;

    // Takes other's details (views of its strings, when Text is a view).
    template <typename OtherText>
    void assignFrom(const DetailTexts<OtherText> &other) {
        tied(*this) = DetailTexts<OtherText>::tied(other);
    }
    // Every field, as references.
    template <typename Self>
    static auto tied(Self &d) {
        return std::tie(d.operation, d.comm, d.exe, d.remoteAddr, d.remotePort, d.containerName, d.image, d.pod,
                        d.kubeNamespace, d.host, d.pidGiven, d.pid);
    }

    bool operator==(const DetailTexts &) const = default;
};

}  // namespace vrex
