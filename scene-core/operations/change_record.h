// The record of each change the exported set and rule functions were asked
// for, in the system journal (change_journal.h): the core library records
// the framework's changes itself, once, and calls the store's unrecorded
// entry points so that the store does not record them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "change_journal/change_journal.h"
#include "zorva_scene_document/document_model.h"

namespace zorva::scene {

// What a status change got to: the container's entry before and after the
// change (none: no entry, or not reached), whether a failed change was put
// back, and why it failed.
struct ChangeNote {
    std::optional<Container> before;
    std::optional<Container> after;
    bool undone = false;
    bool incomplete = false;
    std::string detail;
};

// One entry for a status or module status change of `id` that ended with
// `code`; nothing when `sink` is null.
void recordContainerChange(vrex::journal::Sink *sink, vrex::journal::Kind kind, const char *id,
                           const ChangeNote &note, int32_t code);

// One entry for a rule added to or removed from `list` that ended with
// `code`; nothing when `sink` is null.
void recordRuleChange(vrex::journal::Sink *sink, bool add, const char *path, std::string_view list, int32_t code,
                      const std::string &detail);

}  // namespace zorva::scene
