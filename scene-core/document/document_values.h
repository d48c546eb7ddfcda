// The value readers of the scene document's reader: one frame per open
// object or list of the text, each reading its values into the model as
// document_schema.h describes them. document_reader.cpp hands them the
// text's events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zorva_scene_document/document_model.h"

namespace zorva::scene::reading {

enum class Kind : uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Object, List };

// A value as the parser reports it: a scalar, or the start of an object or list.
struct Value {
    Kind kind;
    bool boolean = false;
    uint64_t whole = 0;           // Unsigned
    int64_t negative = 0;         // Signed (the parser reports negative whole numbers so)
    std::string *text = nullptr;  // String; may be moved from
    // A whole zero whose text may have been "-0" (nlohmann: Signed), read
    // as Unsigned by a parser that does not keep the sign.
    bool signLost = false;
};

// An open object or list. A value starting in it is either a scalar, taken
// at once, or an object or list, for which the frame that reads it is
// returned (none: it is skipped, and so is all it holds).
class Frame {
public:
    virtual ~Frame() = default;
    virtual std::unique_ptr<Frame> value(Value &v) = 0;
    virtual void key(std::string_view /*name*/) {}
    virtual void close() {}
    // Whether a number's sign decides how its value reads.
    virtual bool readsSign() const { return false; }
};

using FramePtr = std::unique_ptr<Frame>;

// Reads the value `v` starting the document into `policy`, or its refusal
// into `error`.
FramePtr readDocument(Policy &policy, Value &v, std::string &error);

}  // namespace zorva::scene::reading
