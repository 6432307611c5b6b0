/*
 * Turns simdjson's parsed values into JsonValue trees, from either the DOM parser or the on-demand
 * iterator, and holds JsonValue's factories, accessors, equality and compact serialiser. convert
 * walks a finished DOM element. fromValue and its readers walk on-demand values while counting
 * depth, and with a null target they only check the value. Integers that fit int64 keep an exact
 * integer and every other number becomes a double. Strings, arrays and objects sit behind shared
 * pointers to const, so copies of a value share them. parse takes the DOM path, and serializeTo
 * writes text back through appendNumber and appendJsonString.
 */
#include "core/base/json.h"

#include "core/base/json_simdjson.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarvo2 {

namespace {

// The accessors return these function-local statics when the type does not match, so the reference
// they hand out stays valid for the whole program.
const std::string& emptyString()
{
    static const std::string value;
    return value;
}

const JsonValue::Array& emptyArray()
{
    static const JsonValue::Array value;
    return value;
}

const JsonValue::Object& emptyObject()
{
    static const JsonValue::Object value;
    return value;
}

// The double cut towards zero into a signed 64-bit integer, saturating at both ends.
int64_t saturatingCut(double d)
{
    if (std::isnan(d))
        return 0;
    // 2^63 is exactly representable; every double below it fits in int64 after truncation.
    constexpr double kLimit = 9223372036854775808.0;
    // Worked cases: 1e19 gives INT64_MAX, -1e19 gives INT64_MIN, and exactly -2^63 passes both
    // tests and converts without loss.
    if (d >= kLimit)
        return std::numeric_limits<int64_t>::max();
    if (d < -kLimit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// True only when d holds a whole number inside the int64 range that equals i. The comparison is
// done in integers, not doubles: 2^53+1 against 9007199254740992.0 would compare equal as doubles
// but is false here. 3 against 3.0 is true, 3 against 3.5 is false, and NaN is always false.
bool integerEqualsDouble(int64_t i, double d)
{
    if (std::isnan(d) || std::trunc(d) != d)
        return false;
    constexpr double kLimit = 9223372036854775808.0;
    if (d >= kLimit || d < -kLimit)
        return false;
    return static_cast<int64_t>(d) == i;
}

// Recursive walk of a DOM element. Each case assigns `out` only after its whole subtree converted,
// so a failure at any depth leaves `out` as it was.
bool convert(simdjson::dom::element element, JsonValue& out)
{
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::NULL_VALUE:
        out = JsonValue();
        return true;
    case element_type::BOOL: {
        bool b = false;
        if (element.get_bool().get(b))
            return false;
        out = JsonValue::boolean(b);
        return true;
    }
    case element_type::INT64: {
        int64_t i = 0;
        if (element.get_int64().get(i))
            return false;
        out = JsonValue::integer(i);
        return true;
    }
    case element_type::UINT64:
    case element_type::DOUBLE: {
        // Unsigned values above the int64 range are kept as doubles, like any other large number.
        double d = 0;
        if (element.get_double().get(d))
            return false;
        out = JsonValue::number(d);
        return true;
    }
    case element_type::STRING: {
        std::string_view s;
        if (element.get_string().get(s))
            return false;
        out = JsonValue::string(std::string(s));
        return true;
    }
    case element_type::ARRAY: {
        simdjson::dom::array array;
        if (element.get_array().get(array))
            return false;
        JsonValue::Array items;
        // The DOM array knows its length, so the vector is sized once.
        items.reserve(array.size());
        for (simdjson::dom::element child : array) {
            JsonValue item;
            if (!convert(child, item))
                return false;
            items.push_back(std::move(item));
        }
        out = JsonValue::array(std::move(items));
        return true;
    }
    case element_type::OBJECT: {
        simdjson::dom::object object;
        if (element.get_object().get(object))
            return false;
        JsonValue::Object members;
        for (auto field : object) {
            JsonValue member;
            if (!convert(field.value, member))
                return false;
            // A repeated key keeps its last value.
            members.insert_or_assign(std::string(field.key), std::move(member));
        }
        out = JsonValue::object(std::move(members));
        return true;
    }
    }
    // Reached only for an element type that none of the cases above handles.
    return false;
}

void appendNumber(std::string& out, bool isInt, int64_t i, double d)
{
    char buffer[64];
    std::to_chars_result result;
    if (isInt) {
        result = std::to_chars(buffer, buffer + sizeof buffer, i);
    } else {
        if (!std::isfinite(d)) {
            // JSON has no spelling for infinities or NaN.
            out += "null";
            return;
        }
        result = std::to_chars(buffer, buffer + sizeof buffer, d);
    }
    // 64 bytes hold the longest int64 and the longest shortest-form double, so result.ptr marks
    // the end of the digits.
    out.append(buffer, result.ptr);
}

} // namespace

bool jsonFromElement(simdjson::dom::element element, JsonValue& out)
{
    return convert(element, out);
}

namespace {

// Nesting deeper than this is refused before the recursion below could exhaust the stack. The
// value lies at most a few levels down in its document, and simdjson allows 1,024 levels in all.
constexpr int kMaxDepth = 1000;

// Declared ahead because readArray and readObject recurse into it.
bool fromValue(simdjson::ondemand::value& value, JsonValue* out, int depth);

// The readers of one value each. Each answers whether the value is well formed and, when `out` is
// given, stores the value there; without `out` it only steps over the value.

bool readNull(simdjson::ondemand::value& value, JsonValue* out)
{
    bool isNull = false;
    if (value.is_null().get(isNull) || !isNull)
        return false;
    if (out)
        *out = JsonValue();
    return true;
}

bool readBool(simdjson::ondemand::value& value, JsonValue* out)
{
    bool b = false;
    if (value.get_bool().get(b))
        return false;
    if (out)
        *out = JsonValue::boolean(b);
    return true;
}

bool readNumber(simdjson::ondemand::value& value, JsonValue* out)
{
    simdjson::ondemand::number_type kind;
    // Only the signed_integer kind is kept exact. Every other kind is read through get_double.
    if (value.get_number_type().get(kind))
        return false;
    if (kind == simdjson::ondemand::number_type::signed_integer) {
        int64_t i = 0;
        if (value.get_int64().get(i))
            return false;
        if (out)
            *out = JsonValue::integer(i);
        return true;
    }
    // Unsigned values above the int64 range are kept as doubles, like any other large number.
    double d = 0;
    if (value.get_double().get(d))
        return false;
    if (out)
        *out = JsonValue::number(d);
    return true;
}

bool readString(simdjson::ondemand::value& value, JsonValue* out)
{
    std::string_view s;
    if (value.get_string().get(s))
        return false;
    if (out)
        *out = JsonValue::string(std::string(s));
    return true;
}

bool readArray(simdjson::ondemand::value& value, JsonValue* out, int depth)
{
    simdjson::ondemand::array array;
    if (value.get_array().get(array))
        return false;
    JsonValue::Array items;
    // Each child is read even when `out` is null, so the whole array is checked. The depth grows
    // by one per level.
    for (auto result : array) {
        simdjson::ondemand::value child;
        JsonValue item;
        if (std::move(result).get(child) || !fromValue(child, out ? &item : nullptr, depth + 1))
            return false;
        if (out)
            items.push_back(std::move(item));
    }
    if (out)
        *out = JsonValue::array(std::move(items));
    return true;
}

bool readObject(simdjson::ondemand::value& value, JsonValue* out, int depth)
{
    simdjson::ondemand::object object;
    if (value.get_object().get(object))
        return false;
    JsonValue::Object members;
    for (auto result : object) {
        simdjson::ondemand::field field;
        std::string_view key;
        // unescaped_key fails on a key with bad escapes, which makes the whole object fail.
        if (std::move(result).get(field) || field.unescaped_key().get(key))
            return false;
        std::string name(key);
        JsonValue member;
        if (!fromValue(field.value(), out ? &member : nullptr, depth + 1))
            return false;
        // A repeated key keeps its last value.
        if (out)
            members.insert_or_assign(std::move(name), std::move(member));
    }
    if (out)
        *out = JsonValue::object(std::move(members));
    return true;
}

bool fromValue(simdjson::ondemand::value& value, JsonValue* out, int depth)
{
    using simdjson::ondemand::json_type;
    json_type type;
    // The depth test comes before anything is read. The root is at depth 0, so depths 0 to 1000
    // are read and a value at depth 1001 fails.
    if (depth > kMaxDepth || value.type().get(type))
        return false;
    switch (type) {
    case json_type::null:
        return readNull(value, out);
    case json_type::boolean:
        return readBool(value, out);
    case json_type::number:
        return readNumber(value, out);
    case json_type::string:
        return readString(value, out);
    case json_type::array:
        return readArray(value, out, depth);
    case json_type::object:
        return readObject(value, out, depth);
    }
    // Returned for any type that none of the cases lists.
    return false;
}

} // namespace

// The root value starts the depth count at 0.
bool jsonFromValue(simdjson::ondemand::value& value, JsonValue* out)
{
    return fromValue(value, out, 0);
}

JsonValue JsonValue::boolean(bool b)
{
    JsonValue v;
    v.m_type = Type::Bool;
    v.m_bool = b;
    return v;
}

JsonValue JsonValue::number(double d)
{
    JsonValue v;
    v.m_type = Type::Number;
    v.m_double = d;
    return v;
}

// The exact integer goes into m_int, and isIntegral reports it. m_double is filled as well, with
// the nearest double.
JsonValue JsonValue::integer(int64_t i)
{
    JsonValue v;
    v.m_type = Type::Number;
    v.m_isInt = true;
    v.m_int = i;
    v.m_double = static_cast<double>(i);
    return v;
}

// The payload lives behind a shared_ptr to const, so a copied JsonValue shares the same string and
// nothing can change it through either copy. array and object work the same way.
JsonValue JsonValue::string(std::string s)
{
    JsonValue v;
    v.m_type = Type::String;
    v.m_string = std::make_shared<const std::string>(std::move(s));
    return v;
}

JsonValue JsonValue::array(Array a)
{
    JsonValue v;
    v.m_type = Type::Array;
    v.m_array = std::make_shared<const Array>(std::move(a));
    return v;
}

JsonValue JsonValue::object(Object o)
{
    JsonValue v;
    v.m_type = Type::Object;
    v.m_object = std::make_shared<const Object>(std::move(o));
    return v;
}

double JsonValue::asDouble() const
{
    if (m_type != Type::Number)
        return 0;
    // A value that is not a number reads as 0.
    return m_isInt ? static_cast<double>(m_int) : m_double;
}

int64_t JsonValue::asInt64() const
{
    if (m_type != Type::Number)
        return 0;
    // Doubles are cut towards zero and saturate: 2.9 gives 2, -2.9 gives -2 and 1e30 gives
    // INT64_MAX.
    return m_isInt ? m_int : saturatingCut(m_double);
}

const std::string& JsonValue::asString() const
{
    // A value of another type gets the shared empty string rather than a reference to nothing.
    return m_type == Type::String && m_string ? *m_string : emptyString();
}

const JsonValue::Array& JsonValue::asArray() const
{
    return m_type == Type::Array && m_array ? *m_array : emptyArray();
}

const JsonValue::Object& JsonValue::asObject() const
{
    return m_type == Type::Object && m_object ? *m_object : emptyObject();
}

const JsonValue* JsonValue::find(std::string_view key) const
{
    if (m_type != Type::Object || !m_object)
        return nullptr;
    // The std::less<> comparator lets the map be searched with the string_view directly, without
    // building a std::string.
    auto it = m_object->find(key);
    return it == m_object->end() ? nullptr : &it->second;
}

bool operator==(const JsonValue& a, const JsonValue& b)
{
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
    case JsonValue::Type::Null:
        return true;
    case JsonValue::Type::Bool:
        return a.m_bool == b.m_bool;
    case JsonValue::Type::Number:
        // Mixed integer and double numbers meet in integerEqualsDouble, so 1 equals 1.0. Two
        // doubles use plain double equality, so NaN never equals NaN.
        if (a.m_isInt && b.m_isInt)
            return a.m_int == b.m_int;
        if (a.m_isInt)
            return integerEqualsDouble(a.m_int, b.m_double);
        if (b.m_isInt)
            return integerEqualsDouble(b.m_int, a.m_double);
        return a.m_double == b.m_double;
    case JsonValue::Type::String:
        return a.asString() == b.asString();
    case JsonValue::Type::Array:
        // Vector equality compares item by item and calls this operator for each one.
        return a.asArray() == b.asArray();
    case JsonValue::Type::Object:
        // std::map keeps keys sorted, so member order in the text does not matter.
        return a.asObject() == b.asObject();
    }
    return false;
}

std::string JsonValue::serialize() const
{
    std::string out;
    serializeTo(out);
    return out;
}

void JsonValue::serializeTo(std::string& out) const
{
    // The output has no whitespace. Object members come out in the map's sorted key order, not the
    // order of the text they were read from.
    switch (m_type) {
    case Type::Null:
        out += "null";
        return;
    case Type::Bool:
        out += m_bool ? "true" : "false";
        return;
    case Type::Number:
        appendNumber(out, m_isInt, m_int, m_double);
        return;
    case Type::String:
        appendJsonString(out, asString());
        return;
    case Type::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue& item : asArray()) {
            if (!first)
                out += ',';
            first = false;
            item.serializeTo(out);
        }
        out += ']';
        return;
    }
    case Type::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : asObject()) {
            if (!first)
                out += ',';
            first = false;
            appendJsonString(out, key);
            out += ':';
            value.serializeTo(out);
        }
        out += '}';
        return;
    }
    }
}

std::optional<JsonValue> JsonValue::parse(std::string_view text)
{
    // A fresh parser for each call, so calls share no parser state.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The parser copies the text into a padded buffer of its own (the view carries no padding).
    if (parser.parse(text.data(), text.size(), true).get(root))
        return std::nullopt;
    JsonValue value;
    // A document can parse and still fail here when an accessor on one of its elements fails.
    if (!convert(root, value))
        return std::nullopt;
    return value;
}

// Copies runs of ordinary bytes with one append each and escapes only quotes, backslashes and
// bytes below 0x20. Bytes of 0x80 and above, including UTF-8 sequences, pass through unchanged,
// and so does 0x7f.
void appendJsonString(std::string& out, std::string_view s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t runStart = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + runStart, i - runStart);
        // The next run starts after the escaped byte, so that byte is not copied a second time.
        runStart = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // The last run, which is the whole input when nothing needed escaping.
    out.append(s.data() + runStart, s.size() - runStart);
    out += '"';
}

} // namespace tarvo2
