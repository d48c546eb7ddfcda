// The shape of the policy spec "write -p" takes, which the command line's
// parser and the runtime's name lookup both read: text only, so that the
// parser's library needs nothing else of the tool.
#pragma once

#include <cstddef>
#include <string_view>

namespace policy_tool {

// The longest spec taken: one program argument holds at most this many bytes
// (the kernel's limit of 32 pages, less the terminating NUL). The parser
// refuses longer text, never cuts it, and the name lookup leaves such text
// to it.
inline constexpr std::size_t kMaxSpecLength = 131071;

// Calls `piece` with each part of `text` between `separator`s, in order, split
// exactly at every one (empty parts are kept, so "::::" is five empty parts,
// not none), until it returns false. Nothing is copied: a long text costs no
// memory.
template <typename Piece>
void for_each_piece(std::string_view text, char separator, Piece &&piece) {
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (!piece(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)) ||
            at == std::string_view::npos)
            return;
        start = at + 1;
    }
}

}  // namespace policy_tool
