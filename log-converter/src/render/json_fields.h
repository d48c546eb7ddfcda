// The fields of one JSON line as both of its readers fill them (the writer's
// own form, read field by field, and the JSON library's reading), so that
// one set of rules makes the record of either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::json_line {

// What a JSON event line says, as far as the replay asks, whichever reader
// read it: how each key that counts was given and its value. The container
// id and the path hold the bytes their "\xHH" text stands for (unescaped
// says whether it was such text); the other strings are as JSON gives them.
// The keys after Stream are the details the report reads (EventDetails).
enum Key {
    Record,
    Time,
    Id,
    Event,
    Status,
    Path,
    Count,
    Seq,
    Stream,
    Operation,
    Pid,
    Comm,
    Exe,
    RemoteAddr,
    RemotePort,
    ContainerName,
    Image,
    Pod,
    Namespace,
    From,
    To,
    Host,
    Keys
};
constexpr std::string_view kKeyNames[Keys] = {
    "record", "time",      "container_id", "event", "status", "path",        "count",       "seq",
    "stream", "operation", "pid",          "comm",  "exe",    "remote_addr", "remote_port", "container_name",
    "image",  "pod",       "namespace",    "from",  "to",     "host"};
// The strings that hold a container's bytes as "\xHH" text.
constexpr bool holdsBytes(int k) {
    return k == Id || k == Path || k == Host || (k >= Operation && k <= Namespace && k != Pid);
}

struct JsonFields {
    enum class Kind : unsigned char { Absent, String, Null, Number };
    Kind kind[Keys] = {};
    bool unescaped[Keys] = {};
    std::string value[Keys];
    std::uint64_t count = 0;
    std::uint64_t seq = 0;
    std::uint64_t pid = 0;
    std::vector<std::string> otherKeys;  // the library's reading only

    // Forgets the last line wholly: the fields are reused from line to line,
    // and nothing of an earlier line may be read as this one's (clear keeps
    // each string's room, so a warm reader still allocates nothing).
    void reset() {
        for (int k = 0; k < Keys; ++k) {
            kind[k] = Kind::Absent;
            unescaped[k] = false;
            value[k].clear();
        }
        count = seq = pid = 0;
    }
    bool isString(int k) const { return kind[k] == Kind::String; }
};

// Takes the JSON string at the front of *rest when the writer writes it
// just so (the rule readWrittenForm reads every string by): its text into
// *value, a view of *rest when it is printable ASCII without an escape, else
// of the bytes its escapes stand for, appended to *room. scratch is room for
// the rendering that checks it. False takes nothing and leaves *room as it
// was.
bool readWrittenString(std::string_view *rest, std::string_view *value, std::string *room, std::string *scratch);

// Reads a line in the very form this program's writer gives it into *f;
// false leaves it to the JSON library.
bool readWrittenForm(std::string_view line, JsonFields *f);

}  // namespace vrex::json_line
