// The two replies of the runtime's Engine API this library reads, parsed into
// bounded values, and the resolution of a name or an id prefix the tool is
// given into one container id.
//
// Limits: a reply is parsed by a streaming (SAX) reader that keeps only the
// fields below, and gives up past kMaxJsonDepth levels of nesting; each text
// kept is cut to kMaxTextBytes bytes on a UTF-8 character boundary (the reader
// takes only valid UTF-8, so what is kept stays valid UTF-8). Control
// characters and any other character are kept as they are: they are data, and
// escaping them is the job of whoever writes them out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sysutil/result.h"

namespace vrex::runtime {

inline constexpr std::size_t kMaxTextBytes = 256;
inline constexpr std::size_t kMaxJsonDepth = 64;
// A list reply holds at most this many containers, each with at most
// kMaxNamesPerContainer names; past that the reply is refused.
inline constexpr std::size_t kMaxListedContainers = 100000;
inline constexpr std::size_t kMaxNamesPerContainer = 16;

// What "GET /containers/{id}/json" says of a container. Empty when the reply
// does not have the field.
struct ContainerInfo {
    std::string id;             // "Id": 64 lowercase hex digits
    std::string name;           // "Name", without its leading "/"
    std::string imageName;      // "Config.Image", e.g. "docker.io/library/nginx:1.25"
    std::string imageId;        // "Image", e.g. "sha256:…"
    std::string podName;        // Config.Labels["io.kubernetes.pod.name"]
    std::string podNamespace;   // Config.Labels["io.kubernetes.pod.namespace"]
    std::string containerName;  // Config.Labels["io.kubernetes.container.name"]
    bool operator==(const ContainerInfo &) const = default;
};

// One container of "GET /containers/json?all=1".
struct ListedContainer {
    std::string id;
    std::vector<std::string> names;  // without their leading "/"
    bool operator==(const ListedContainer &) const = default;
};

// True for exactly 64 lowercase hex digits: the only form of id the client
// puts into a request path.
bool isFullId(std::string_view text);

// Parses an inspect reply. Fails, with one line saying why, when the reply is
// not JSON, not an object, nested too deep, or holds an "Id" that is not a
// full id.
sys::Result<ContainerInfo> parseInspectReply(std::string_view json);

// Parses a list reply (an array of objects with "Id" and "Names"). Entries
// whose "Id" is not a full id are left out. Fails when the reply is not JSON,
// not an array, nested too deep or over the limits above.
sys::Result<std::vector<ListedContainer>> parseListReply(std::string_view json);

// The tool's resolution of what a person typed into one container id.
// 64 hex digits (either case) are an id as they are, listed or not. 12 to 63
// hex digits are an id prefix and only that: the candidates are the listed
// containers and the `storedIds` (the ids the store holds, running or not)
// whose id starts with it, and a container named so is refused by name
// ("<text> looks like an id prefix: give the container's id"), since a
// container chooses its own name. Any other text is a name: the candidates
// are the containers with that exact name. One candidate is the answer; none
// or several are an error that names at most five of them (escaped, one line).
struct Resolution {
    bool ok = false;
    std::string id;     // when ok
    std::string error;  // when not ok
};
Resolution resolveContainer(const std::vector<ListedContainer> &containers, std::string_view text,
                            const std::vector<std::string> &storedIds = {});

}  // namespace vrex::runtime
