/*
 * Converts descriptor trees to and from the little-endian byte form that travels between
 * processes. Writing is a recursive walk that appends to one byte vector, and the size calculation
 * repeats that walk, so a layout change must be made in both and in the reading side. Reading goes
 * through two mutually recursive functions over a bounded reader, and the caller's value is
 * replaced only once the whole input has been consumed.
 */
#include "platform/presentation/EventWire.h"

#include <cstring>

namespace PlatformPresentation {

const AEValue* valueOf(const AEDesc* desc)
{
    return desc != nullptr ? desc->dataHandle : nullptr;
}

// Overwrites whatever handle the result held without releasing it, so pass a descriptor that owns
// nothing.
void makeDesc(const AEValue& value, AEDesc* result)
{
    AEValue* copy = new AEValue(value);
    result->descriptorType = copy->type;
    result->dataHandle = copy;
}

namespace {

void putWord(uint32_t word, std::vector<uint8_t>* out)
{
    // Shifting makes the byte order independent of the host: 0x01020304 goes out as 04 03 02 01.
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    out->insert(out->end(), bytes, bytes + 4);
}

void flattenItems(const std::vector<AEItem>& items, std::vector<uint8_t>* out)
{
    putWord(static_cast<uint32_t>(items.size()), out);
    for (const AEItem& item : items) {
        putWord(item.key, out);
        flatten(item.value, out);
    }
}

std::size_t itemsSize(const std::vector<AEItem>& items)
{
    // Starts with the count word. One data item of 3 bytes gives 4 + 4 (key) + 15 (descriptor) =
    // 23, and 31 for the whole list.
    std::size_t size = 4;
    for (const AEItem& item : items) {
        size += 4 + flattenedSize(item.value);
    }
    return size;
}

// A bounded read position over the received bytes.
class Reader {
public:
    Reader(const uint8_t* bytes, std::size_t size) : m_bytes(bytes), m_size(size) {}
    bool word(uint32_t* out)
    {
        // m_offset never passes m_size, so this subtraction cannot wrap, while m_offset + n could
        // for a huge n.
        if (m_size - m_offset < 4) {
            return false;
        }
        const uint8_t* b = m_bytes + m_offset;
        *out = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
               (static_cast<uint32_t>(b[3]) << 24);
        m_offset += 4;
        return true;
    }
    bool bytes(std::size_t n, std::vector<uint8_t>* out)
    {
        if (m_size - m_offset < n) {
            return false;
        }
        out->assign(m_bytes + m_offset, m_bytes + m_offset + n);
        m_offset += n;
        return true;
    }
    std::size_t remaining() const { return m_size - m_offset; }

private:
    const uint8_t* m_bytes;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

bool readValue(Reader& in, int depth, AEValue* value);

bool readItems(Reader& in, int depth, std::vector<AEItem>* items)
{
    uint32_t count = 0;
    if (!in.word(&count)) {
        return false;
    }
    // Every item takes at least 16 bytes (key, type, kind, size or count), so
    // a count the bytes cannot hold is refused before anything is reserved.
    if (count > in.remaining() / 16) {
        return false;
    }
    items->resize(count);
    for (AEItem& item : *items) {
        if (!in.word(&item.key) || !readValue(in, depth + 1, &item.value)) {
            return false;
        }
    }
    return true;
}

bool readValue(Reader& in, int depth, AEValue* value)
{
    // The nesting comes from the received bytes, so this bounds the recursion. The outermost value
    // has depth 0; depth 64 is still read and 65 refused.
    if (depth > kMaxNesting) {
        return false;
    }
    // Kept as a plain word until the switch has matched it, so an unknown number never becomes a
    // Kind.
    uint32_t kind = 0;
    if (!in.word(&value->type) || !in.word(&kind)) {
        return false;
    }
    switch (kind) {
    case AEValue::Data: {
        uint32_t size = 0;
        value->kind = AEValue::Data;
        return in.word(&size) && in.bytes(size, &value->data);
    }
    case AEValue::List:
    case AEValue::Record:
        value->kind = static_cast<AEValue::Kind>(kind);
        return readItems(in, depth, &value->items);
    case AEValue::Event:
        value->kind = AEValue::Event;
        // The operand order is the wire order: attributes must be read before parameters.
        return readItems(in, depth, &value->attributes) && readItems(in, depth, &value->items);
    default:
        return false;
    }
}

}  // namespace

void flatten(const AEValue& value, std::vector<uint8_t>* out)
{
    putWord(value.type, out);
    putWord(value.kind, out);
    switch (value.kind) {
    case AEValue::Data:
        putWord(static_cast<uint32_t>(value.data.size()), out);
        out->insert(out->end(), value.data.begin(), value.data.end());
        break;
    case AEValue::List:
    case AEValue::Record:
        flattenItems(value.items, out);
        break;
    case AEValue::Event:
        flattenItems(value.attributes, out);
        flattenItems(value.items, out);
        break;
    }
}

std::size_t flattenedSize(const AEValue& value)
{
    switch (value.kind) {
    case AEValue::Data:
        // 12 is the type, kind and size words.
        return 12 + value.data.size();
    case AEValue::List:
    case AEValue::Record:
        return 8 + itemsSize(value.items);
    case AEValue::Event:
        return 8 + itemsSize(value.attributes) + itemsSize(value.items);
    }
    return 8;
}

bool unflatten(const uint8_t* bytes, std::size_t size, AEValue* value)
{
    Reader in(bytes, size);
    // A failed read can leave a partly filled tree, so it goes into a local first.
    AEValue read;
    if (!readValue(in, 0, &read) || in.remaining() != 0) {
        return false;
    }
    *value = std::move(read);
    return true;
}

}  // namespace PlatformPresentation
