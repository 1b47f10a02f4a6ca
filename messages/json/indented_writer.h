// IndentedWriter: the indented text of a JSON document, as "config.json" is rewritten when a room is added:
// 2 blanks per level, CR LF between lines, no final line end, the writer's default escaping.
#pragma once

#include <string>

#include "messages/json/value.h"

namespace Json {

// Every member and element on its own line; "[]" and "{}" for empty containers; member order, repeated keys
// and the raw text of numbers kept. Throws std::invalid_argument for a text too long to write.
std::string ToIndentedJson(const Value& value);

}  // namespace Json
