// The flattened form in which descriptors travel between processes, and the
// storage behind AEDesc.
//
// A flattened descriptor, every field a little-endian 32-bit word:
//   type, kind (0 data, 1 list, 2 record, 3 event), then
//   data:   size n, n bytes
//   list:   count n, n items (key 0 and a descriptor each)
//   record: count n, n items (key and descriptor)
//   event:  attribute count, attribute items, parameter count, parameter items
// An item is the key word followed by a flattened descriptor. A message on an
// endpoint is the length of the flattened descriptor (a 32-bit word) followed
// by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/presentation/AppleEvents.h"

struct AEItem;

struct OpaqueAEDataStorageType {
    enum Kind : uint32_t { Data = 0, List = 1, Record = 2, Event = 3 };
    DescType type = typeNull;
    Kind kind = Data;
    std::vector<uint8_t> data;
    // List items (keys 0), record items or event parameters.
    std::vector<AEItem> items;
    // Event attributes.
    std::vector<AEItem> attributes;
};
typedef OpaqueAEDataStorageType AEValue;

struct AEItem {
    AEKeyword key;
    AEValue value;
};

namespace PlatformPresentation {

// Largest message accepted from an endpoint.
constexpr std::size_t kMaxMessageSize = 16u << 20;
// Deepest nesting of lists, records and events accepted from an endpoint.
constexpr int kMaxNesting = 64;

// The value behind a descriptor (a null descriptor has none).
const AEValue* valueOf(const AEDesc* desc);
// A new descriptor owning a copy of the value.
void makeDesc(const AEValue& value, AEDesc* result);

void flatten(const AEValue& value, std::vector<uint8_t>* out);
// The size flatten() would append.
std::size_t flattenedSize(const AEValue& value);
// Reads one flattened descriptor that spans the bytes exactly; false when they
// are malformed, cut short, nested too deeply or followed by other bytes.
bool unflatten(const uint8_t* bytes, std::size_t size, AEValue* value);

}  // namespace PlatformPresentation
