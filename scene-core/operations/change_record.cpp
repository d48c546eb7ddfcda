#include "operations/change_record.h"

#include <cstring>

namespace zorva::scene {

namespace {

// Beyond this a caller's id or path is not copied: the entry cuts it shorter.
constexpr size_t kCopyLimit = 8192;

std::string bounded(const char *text) { return text ? std::string(text, strnlen(text, kCopyLimit)) : std::string(); }

vrex::journal::Outcome outcomeOf(int32_t code, bool undone, bool incomplete) {
    if (code == 0)
        return vrex::journal::Outcome::Done;
    if (incomplete)
        return vrex::journal::Outcome::Incomplete;
    return undone ? vrex::journal::Outcome::Undone : vrex::journal::Outcome::Failed;
}

// Records one change of the core library, as `fill` describes it, in
// `sink` (none: not recorded); a failure to record never fails the change.
template <typename Fill>
void recordCoreChange(vrex::journal::Sink *sink, Fill &&fill) {
    if (sink == nullptr)
        return;
    vrex::journal::quietly([&] {
        vrex::journal::Change change;
        change.component = vrex::journal::Component::Core;
        fill(change);
        vrex::journal::record(change, *sink);
    });
}

}  // namespace

void recordContainerChange(vrex::journal::Sink *sink, vrex::journal::Kind kind, const char *id, const ChangeNote &note,
                           int32_t code) {
    recordCoreChange(sink, [&](vrex::journal::Change &change) {
        change.kind = kind;
        change.containerId = bounded(id);
        change.before = note.before;
        change.after = note.after;
        change.result = code;
        change.outcome = outcomeOf(code, note.undone, note.incomplete);
        change.detail = note.detail;
    });
}

void recordRuleChange(vrex::journal::Sink *sink, bool add, const char *path, std::string_view list, int32_t code,
                      const std::string &detail) {
    recordCoreChange(sink, [&](vrex::journal::Change &change) {
        change.kind = add ? vrex::journal::Kind::RuleAdd : vrex::journal::Kind::RuleRemove;
        change.rule = bounded(path);
        change.ruleList = std::string(list);
        change.result = code;
        change.outcome = outcomeOf(code, false, false);
        change.detail = detail;
    });
}

}  // namespace zorva::scene
