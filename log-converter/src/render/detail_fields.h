// Where the fields the JSON format reads from an audit record start, found
// in one walk over the record instead of one search of the whole line for
// each key. A key counts where AuditRecord::findField would find it: at the
// start of the line or after a blank, and never inside a quoted value.
#pragma once

#include <cstddef>
#include <string_view>

namespace vrex {

class DetailFields {
public:
    enum Key {
        Pid,
        Comm,
        Exe,
        Msg,
        Saddr,
        Daddr,
        Faddr,
        Sport,
        Dport,
        Fport,
        Src,
        Dest,
        Laddr,
        Lport,
        Proto,
        Protocol,
        Keys
    };
    static constexpr std::string_view kNames[Keys] = {
        "pid=",   "comm=",  "exe=", "msg=",  "saddr=", "daddr=", "faddr=", "sport=",
        "dport=", "fport=", "src=", "dest=", "laddr=", "lport=", "proto=", "protocol="};

    // Finds the first field of each key in line: of every key when
    // connection is true, else of Pid, Comm, Exe and Msg only (the walk
    // ends once those are found).
    void scan(std::string_view line, bool connection);
    // Where the first field of key starts (its key included); npos when the
    // line has none.
    std::size_t at(Key key) const { return at_[key]; }

private:
    void take(std::string_view line, std::size_t start);

    std::size_t at_[Keys];
    unsigned missing_ = 0;  // a bit for each key still looked for
};

}  // namespace vrex
