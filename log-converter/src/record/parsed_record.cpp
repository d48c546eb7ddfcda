/*
 * Gives each skip reason the snake_case name it is reported under. SkipReason::None, a parsed
 * line, has no name.
 */
#include "record/parsed_record.h"

namespace vrex {

const char *skipReasonName(SkipReason reason) {
    switch (reason) {
    case SkipReason::LineTooLong:
        return "line_too_long";
    case SkipReason::TwoContainerIds:
        return "two_container_ids";
    case SkipReason::FieldTooLong:
        return "field_too_long";
    case SkipReason::BadTime:
        return "bad_time";
    case SkipReason::UnknownEvent:
        return "unknown_event";
    case SkipReason::UnknownStatus:
        return "unknown_status";
    case SkipReason::NoPath:
        return "no_path";
    case SkipReason::None:
        break;
    }
    // Reached for None and for any value outside the enumerators; callers get null.
    return nullptr;
}

}  // namespace vrex
