// Property lists: a value tree (dictionaries, arrays, strings, numbers,
// Booleans, dates, data) read from and written to XML or binary property-list
// files through libplist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PlatformFoundation {

class PlistValue {
public:
    enum class Kind { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

    PlistValue() : m_kind(Kind::Dictionary) {}
    static PlistValue boolean(bool value);
    static PlistValue integer(int64_t value);
    static PlistValue real(double value);
    static PlistValue string(const std::string& value);
    static PlistValue data(const std::vector<uint8_t>& bytes);
    // Seconds since 2001-01-01 00:00:00 UTC (CFAbsoluteTime).
    static PlistValue date(double absoluteTime);
    static PlistValue array();
    static PlistValue dictionary();

    Kind kind() const { return m_kind; }
    bool isDictionary() const { return m_kind == Kind::Dictionary; }
    bool isArray() const { return m_kind == Kind::Array; }
    bool isNumber() const { return m_kind == Kind::Integer || m_kind == Kind::Real; }

    // Scalars; each answers for its own kind only, except that the number
    // getters convert between integer and real (a real truncates toward zero,
    // saturating at the limits of the type).
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInteger() const;
    std::optional<int32_t> asInt32() const;
    std::optional<double> asDouble() const;
    std::optional<std::string> asString() const;
    std::optional<std::vector<uint8_t>> asData() const;
    std::optional<double> asDate() const;

    // Arrays.
    size_t size() const;  // elements of an array or entries of a dictionary
    const PlistValue& at(size_t index) const { return m_children.at(index); }
    PlistValue& append(PlistValue value);

    // Dictionaries keep their keys in insertion order; set() replaces the value
    // of an existing key.
    PlistValue& set(const std::string& key, PlistValue value);
    const PlistValue* find(const std::string& key) const;
    const std::vector<std::string>& keys() const { return m_keys; }
    const std::vector<PlistValue>& values() const { return m_children; }

    bool operator==(const PlistValue& other) const;

private:
    Kind m_kind;
    bool m_bool = false;
    int64_t m_integer = 0;
    double m_real = 0.0;
    std::string m_string;
    std::vector<uint8_t> m_data;
    std::vector<std::string> m_keys;
    std::vector<PlistValue> m_children;
};

enum class PlistFormat { Xml, Binary };

// Parses XML or binary property-list bytes. On failure returns nothing and,
// when error is given, a reason.
std::optional<PlistValue> parsePropertyList(const std::string& bytes, std::string* error = nullptr);
std::optional<PlistValue> readPropertyListFile(const std::string& path, std::string* error = nullptr);

// Serializes a value tree; empty on failure.
std::string serializePropertyList(const PlistValue& value, PlistFormat format);

// Writes the file whole (replaces an existing file). The final path component
// must not be a symbolic link: files in shared folders are never written
// through one. Returns false with a reason on failure.
bool writePropertyListFile(const std::string& path, const PlistValue& value, PlistFormat format,
                           std::string* error = nullptr);

}  // namespace PlatformFoundation
