// What a JSON event says beyond its identity, as the report reads it: the
// keys the writer puts after the path, and the container's description that
// newer writers put after its id. Text is std::string where the details are
// kept, std::string_view where they are views of a line or of kept ones.
#pragma once

#include <cstdint>

namespace vrex {

template <typename Text>
struct DetailTexts {
    Text operation, comm, exe, remoteAddr, remotePort;
    Text containerName, image, pod, kubeNamespace;
    bool pidGiven = false;
    std::uint64_t pid = 0;

    // Takes other's details (views of its strings, when Text is a view).
    template <typename OtherText>
    void assignFrom(const DetailTexts<OtherText> &other) {
        operation = other.operation;
        comm = other.comm;
        exe = other.exe;
        remoteAddr = other.remoteAddr;
        remotePort = other.remotePort;
        containerName = other.containerName;
        image = other.image;
        pod = other.pod;
        kubeNamespace = other.kubeNamespace;
        pidGiven = other.pidGiven;
        pid = other.pid;
    }

    bool operator==(const DetailTexts &) const = default;
};

}  // namespace vrex
