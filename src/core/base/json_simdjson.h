#pragma once

// Internal to the core library: turns a value of simdjson's parsed document into a JsonValue, for
// the parsers that read most of a document straight into their own types and keep a few members
// as JSON.

#include "core/base/json.h"

#include <simdjson.h>

namespace tarvo2 {

// False when the element holds something JsonValue cannot represent.
bool jsonFromElement(simdjson::dom::element element, JsonValue& out);

// The same for a value of simdjson's on-demand iterator, which it consumes. With a null `out` the
// value is only checked, as strictly as a full parse checks it (atoms, numbers, escapes).
bool jsonFromValue(simdjson::ondemand::value& value, JsonValue* out);

} // namespace tarvo2
