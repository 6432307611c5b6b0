#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo2 {

// A small immutable-by-convention JSON value for the few places that keep JSON as JSON: the
// manifest's `version` and `launcher`, the self-update record. Large documents (manifest files,
// state store) are parsed straight into their own types.
class JsonValue {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() = default; // null
    static JsonValue boolean(bool b);
    static JsonValue number(double d);
    static JsonValue integer(int64_t i);
    static JsonValue string(std::string s);
    static JsonValue array(Array a);
    static JsonValue object(Object o);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isBool() const { return m_type == Type::Bool; }
    bool isNumber() const { return m_type == Type::Number; }
    bool isString() const { return m_type == Type::String; }
    bool isArray() const { return m_type == Type::Array; }
    bool isObject() const { return m_type == Type::Object; }

    bool asBool() const { return m_bool; }
    double asDouble() const;
    // The number as a signed 64-bit integer, fraction cut, saturating.
    int64_t asInt64() const;
    bool isIntegral() const { return m_isInt; }
    const std::string& asString() const;
    const Array& asArray() const;
    const Object& asObject() const;

    // Member of an object, or nullptr (also when this is not an object).
    const JsonValue* find(std::string_view key) const;

    // Equality as JSON values: numbers by value, strings by content, objects regardless of key order.
    friend bool operator==(const JsonValue& a, const JsonValue& b);

    // Compact serialisation (no whitespace).
    std::string serialize() const;
    void serializeTo(std::string& out) const;

    // Parses a JSON document; nullopt when it is not valid JSON.
    static std::optional<JsonValue> parse(std::string_view text);

private:
    Type m_type = Type::Null;
    bool m_bool = false;
    bool m_isInt = false;
    int64_t m_int = 0;
    double m_double = 0;
    std::shared_ptr<const std::string> m_string;
    std::shared_ptr<const Array> m_array;
    std::shared_ptr<const Object> m_object;
};

// Appends s as a JSON string literal (quoted, escaped) to out.
void appendJsonString(std::string& out, std::string_view s);

} // namespace tarvo2
