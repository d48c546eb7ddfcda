// The text checks and the escaping of text for lines, shared with the store
// and the tool (sysutil/text.h), under the core library's names.
#pragma once

#include "sysutil/text.h"

namespace zorva::scene {

using vrex::sys::appendEscaped;
using vrex::sys::appendUtf8;
using vrex::sys::decodeUtf8;
using vrex::sys::escaped;
using vrex::sys::escapedPrefix;
using vrex::sys::isControlCodePoint;
using vrex::sys::isUnicodeEscaped;
using vrex::sys::isValidUtf8;

}  // namespace zorva::scene
