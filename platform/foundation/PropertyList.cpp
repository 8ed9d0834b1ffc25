/*
 * Converts between libplist's node trees and PlistValue trees, and reads and writes them as files.
 * Reading goes from readPropertyListFile() through parsePropertyList() to fromNode(), which copies
 * the nodes into values; writing goes from writePropertyListFile() through serializePropertyList()
 * to toNode(). libplist nodes live only inside the parse and serialize calls, so callers never own
 * one. A PlistValue carries its kind and the fields for that kind; in a dictionary m_keys[i] names
 * m_children[i], and the two vectors must grow together.
 */
#include "platform/foundation/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace PlatformFoundation {

namespace {

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// libplist keeps dates as seconds and microseconds since 2001-01-01.
constexpr int64_t kMicro = 1000000;

// Copies a node and everything below it; the node stays the caller's. One child that cannot be
// converted fails the whole tree, so a caller never gets a partial one. The root has depth 0 and
// nodes deeper than 512 are refused, which bounds the recursion on nested input.
std::optional<PlistValue> fromNode(plist_t node, int depth)
{
    if (!node || depth > 512)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PlistValue::boolean(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Integers are stored as 64-bit two's complement.
        return PlistValue::integer(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PlistValue::real(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        // libplist hands out an allocated copy, which is freed once the value has its own.
        plist_get_string_val(node, &s);
        PlistValue v = PlistValue::string(s ? s : "");
        free(s);
        return v;
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        std::vector<uint8_t> data(bytes, bytes + length);
        free(bytes);
        return PlistValue::data(data);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // kMicro is an integer, so the cast of usec keeps the fraction: 10 s and 250000 us give
        // 10.25.
        return PlistValue::date(static_cast<double>(sec) + static_cast<double>(usec) / kMicro);
    }
    case PLIST_ARRAY: {
        PlistValue array = PlistValue::array();
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto child = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!child)
                return std::nullopt;
            array.append(std::move(*child));
        }
        return array;
    }
    case PLIST_DICT: {
        PlistValue dict = PlistValue::dictionary();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        while (true) {
            char* key = nullptr;
            plist_t value = nullptr;
            // A null key marks the end of the dictionary. The key is an allocated copy to free on
            // each round; the value node still belongs to the dictionary.
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            auto child = fromNode(value, depth + 1);
            if (child) {
                dict.set(key, std::move(*child));
            } else {
                ok = false;
            }
            free(key);
            // Leaves the loop instead of returning, so that the iterator is freed below.
            if (!ok)
                break;
        }
        free(it);
        if (!ok)
            return std::nullopt;
        return dict;
    }
    // Node types without a PlistValue kind, such as UIDs, end here and fail the parse.
    default:
        return std::nullopt;
    }
}

// Builds a new node tree that the caller must free. Each child node passes to its parent when
// added, so one plist_free() of the root releases them all. The getters can be dereferenced
// unchecked because each case matches the kind its getter answers for.
plist_t toNode(const PlistValue& value)
{
    switch (value.kind()) {
    case PlistValue::Kind::Boolean:
        return plist_new_bool(*value.asBool() ? 1 : 0);
    case PlistValue::Kind::Integer:
        return plist_new_uint(static_cast<uint64_t>(*value.asInteger()));
    case PlistValue::Kind::Real:
        return plist_new_real(*value.asDouble());
    case PlistValue::Kind::String:
        return plist_new_string(value.asString()->c_str());
    case PlistValue::Kind::Data: {
        const auto bytes = *value.asData();
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case PlistValue::Kind::Date: {
        const double t = *value.asDate();
        // Rounding down, not toward zero, keeps the microseconds from going negative: -0.25
        // becomes -1 s and 750000 us.
        double whole = std::floor(t);
        int64_t usec = static_cast<int64_t>(std::llround((t - whole) * kMicro));
        // Rounding can reach a full second: 1.9999999 gives 1 s and 1000000 us, carried over to 2
        // s and 0 us.
        if (usec >= kMicro) {
            whole += 1;
            usec -= kMicro;
        }
        return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
    }
    case PlistValue::Kind::Array: {
        plist_t array = plist_new_array();
        for (const auto& child : value.values())
            plist_array_append_item(array, toNode(child));
        return array;
    }
    case PlistValue::Kind::Dictionary: {
        plist_t dict = plist_new_dict();
        for (size_t i = 0; i < value.keys().size(); ++i)
            plist_dict_set_item(dict, value.keys()[i].c_str(), toNode(value.values()[i]));
        return dict;
    }
    }
    // Every kind returns above; this only serves a value outside the enum.
    return nullptr;
}

}  // namespace

// Each factory starts from the default value, an empty dictionary, then sets the kind and the
// field that goes with it; the other fields keep their defaults.
PlistValue PlistValue::boolean(bool v)
{
    PlistValue p;
    p.m_kind = Kind::Boolean;
    p.m_bool = v;
    return p;
}
PlistValue PlistValue::integer(int64_t v)
{
    PlistValue p;
    p.m_kind = Kind::Integer;
    p.m_integer = v;
    return p;
}
PlistValue PlistValue::real(double v)
{
    PlistValue p;
    p.m_kind = Kind::Real;
    p.m_real = v;
    return p;
}
PlistValue PlistValue::string(const std::string& v)
{
    PlistValue p;
    p.m_kind = Kind::String;
    p.m_string = v;
    return p;
}
PlistValue PlistValue::data(const std::vector<uint8_t>& v)
{
    PlistValue p;
    p.m_kind = Kind::Data;
    p.m_data = v;
    return p;
}
// Dates share m_real with reals. Only the kind tells them apart, so asDouble() does not answer for
// a date, nor asDate() for a real.
PlistValue PlistValue::date(double t)
{
    PlistValue p;
    p.m_kind = Kind::Date;
    p.m_real = t;
    return p;
}
PlistValue PlistValue::array()
{
    PlistValue p;
    p.m_kind = Kind::Array;
    return p;
}
PlistValue PlistValue::dictionary()
{
    return PlistValue();
}

std::optional<bool> PlistValue::asBool() const
{
    if (m_kind != Kind::Boolean)
        return std::nullopt;
    return m_bool;
}

// A real loses its fraction: 2.7 gives 2 and -2.7 gives -2. NaN has no integer and gives nothing.
std::optional<int64_t> PlistValue::asInteger() const
{
    if (m_kind == Kind::Integer)
        return m_integer;
    if (m_kind != Kind::Real || std::isnan(m_real))
        return std::nullopt;
    // As a double this constant is 2^63, one more than int64_t can hold. The limits are tested
    // before the cast because casting a value out of range is undefined.
    if (m_real >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (m_real <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(m_real);
}

// Narrows the result of asInteger(), so reals are accepted too: 3000000000 gives 2147483647.
std::optional<int32_t> PlistValue::asInt32() const
{
    auto v = asInteger();
    if (!v)
        return std::nullopt;
    if (*v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (*v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(*v);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
std::optional<double> PlistValue::asDouble() const
{
    if (m_kind == Kind::Real)
        return m_real;
    if (m_kind == Kind::Integer)
        return static_cast<double>(m_integer);
    return std::nullopt;
}

std::optional<std::string> PlistValue::asString() const
{
    if (m_kind != Kind::String)
        return std::nullopt;
    return m_string;
}

std::optional<std::vector<uint8_t>> PlistValue::asData() const
{
    if (m_kind != Kind::Data)
        return std::nullopt;
    return m_data;
}

std::optional<double> PlistValue::asDate() const
{
    if (m_kind != Kind::Date)
        return std::nullopt;
    return m_real;
}

// A scalar has no children and gives 0.
size_t PlistValue::size() const
{
    return m_children.size();
}

// Meant for arrays; the kind is not checked. The returned reference lets the caller go on filling
// the new element, but holds only until the next append, which may move the elements.
PlistValue& PlistValue::append(PlistValue value)
{
    m_children.push_back(std::move(value));
    return m_children.back();
}

// Searches the keys one by one. A replaced value keeps its key's place in the order, and a key
// never appears twice, which operator== relies on. The reference holds until another entry is
// added.
PlistValue& PlistValue::set(const std::string& key, PlistValue value)
{
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            m_children[i] = std::move(value);
            return m_children[i];
        }
    }
    m_keys.push_back(key);
    m_children.push_back(std::move(value));
    return m_children.back();
}

// Null when the key is absent, and for kinds that have no keys. The pointer leads into this value
// and must not be used after entries are added.
const PlistValue* PlistValue::find(const std::string& key) const
{
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i] == key)
            return &m_children[i];
    return nullptr;
}

// Kinds must match exactly: integer 1 and real 1.0 differ. Arrays compare in order, dictionaries
// regardless of it.
bool PlistValue::operator==(const PlistValue& other) const
{
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::Boolean:
        return m_bool == other.m_bool;
    case Kind::Integer:
        return m_integer == other.m_integer;
    case Kind::Real:
    case Kind::Date:
        return m_real == other.m_real;
    case Kind::String:
        return m_string == other.m_string;
    case Kind::Data:
        return m_data == other.m_data;
    case Kind::Array:
        return m_children == other.m_children;
    case Kind::Dictionary: {
        if (m_keys.size() != other.m_keys.size())
            return false;
        // With equal counts and no key twice, finding each key of this side in the other is
        // enough; no second pass is needed.
        for (size_t i = 0; i < m_keys.size(); ++i) {
            const PlistValue* v = other.find(m_keys[i]);
            if (!v || !(*v == m_children[i]))
                return false;
        }
        return true;
    }
    }
    return false;
}

std::optional<PlistValue> parsePropertyList(const std::string& bytes, std::string* error)
{
    if (bytes.empty()) {
        setError(error, "empty property list");
        return std::nullopt;
    }
    // libplist takes a 32-bit length, and the cast below would cut a larger size short.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        setError(error, "property list too large");
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        setError(error, "not a property list");
        return std::nullopt;
    }
    // The values are copies, so the nodes can be freed before the result is looked at.
    auto value = fromNode(root, 0);
    plist_free(root);
    if (!value)
        setError(error, "property list holds an unsupported value");
    return value;
}

std::optional<PlistValue> readPropertyListFile(const std::string& path, std::string* error)
{
    // Non-blocking, so that a FIFO at the path is refused below instead of
    // waiting for a writer; regular files ignore the flag.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setError(error, path + ": " + strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    // fstat asks about the opened file, not the path, so the file checked is the one read even if
    // the path changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        setError(error, path + ": not a regular file");
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Taken before close(), which may change errno.
            const std::string reason = strerror(errno);
            close(fd);
            setError(error, path + ": " + reason);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    std::string reason;
    auto value = parsePropertyList(bytes, &reason);
    // The parser knows no file, so the path is put before its reason here.
    if (!value)
        setError(error, path + ": " + reason);
    return value;
}

std::string serializePropertyList(const PlistValue& value, PlistFormat format)
{
    plist_t root = toNode(value);
    if (!root)
        return {};
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Xml)
        plist_to_xml(root, &out, &length);
    else
        plist_to_bin(root, &out, &length);
    plist_free(root);
    std::string result;
    // out stays null when libplist fails, which leaves the result empty. Its buffer is allocated
    // and must be freed here.
    if (out) {
        result.assign(out, length);
        free(out);
    }
    return result;
}

bool writePropertyListFile(const std::string& path, const PlistValue& value, PlistFormat format, std::string* error)
{
    // Serialized before the file is opened, because opening empties it: a value that cannot be
    // serialized leaves the old file as it was.
    const std::string bytes = serializePropertyList(value, format);
    if (bytes.empty()) {
        setError(error, "could not serialize property list");
        return false;
    }
    // Nothing but a regular file is written: a FIFO or device left at the path
    // is refused without blocking (regular files ignore O_NONBLOCK).
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        // ENXIO is what a non-blocking open for writing gives on a FIFO that nobody reads.
        setError(error, path + ": " + (errno == ENXIO ? std::string("not a regular file") : strerror(errno)));
        return false;
    }
    struct stat st {};
    // A FIFO that does have a reader opens without error and is refused here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        setError(error, path + ": not a regular file");
        return false;
    }
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const std::string reason = strerror(errno);
            close(fd);
            setError(error, path + ": " + reason);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(fd) != 0) {
        setError(error, path + ": " + strerror(errno));
        return false;
    }
    return true;
}

}  // namespace PlatformFoundation
