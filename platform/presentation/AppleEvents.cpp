/*
 * Builds, reads, sends and dispatches Apple events held in memory as trees of AEValue. A
 * descriptor pairs a type with a pointer to such a value, which AEDisposeDesc deletes. Getters
 * pass through lookup to find an item and through coerce to convert a copy of it, then hand out
 * bytes or a new descriptor; putters end in putItem. AESendMessage gives an event to the current
 * transport and accepts only the matching answer. Incoming events take a separate path:
 * AEDispatchToHandler finds their handler in a table guarded by a mutex.
 */
#include "platform/presentation/AppleEvents.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/presentation/EventTransport.h"
#include "platform/presentation/EventWire.h"

using PlatformPresentation::makeDesc;
using PlatformPresentation::valueOf;

namespace {

// Null data or a size of zero gives an empty value of the type. The public functions that take a
// size refuse a negative one before they come here.
AEValue dataValue(DescType type, const void* data, Size size)
{
    AEValue value;
    value.type = type;
    value.kind = AEValue::Data;
    if (size > 0 && data != nullptr) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        value.data.assign(bytes, bytes + size);
    }
    return value;
}

// Stores the scalar in host byte order. T must have the width that readers of the type expect,
// because readScalar compares sizes exactly.
template <class T> AEValue scalarValue(DescType type, T scalar)
{
    return dataValue(type, &scalar, sizeof(scalar));
}

// Refuses a value of any other size rather than read part of it or past its end. The copy through
// memcpy avoids assumptions about the alignment of the byte buffer.
template <class T> bool readScalar(const AEValue& value, T* out)
{
    if (value.kind != AEValue::Data || value.data.size() != sizeof(T)) {
        return false;
    }
    std::memcpy(out, value.data.data(), sizeof(T));
    return true;
}

// Widens both integer types to 64 bits with their sign, so callers can test ranges without
// overflow. False means either another type or data of the wrong size; coerce tells the two apart
// by checking the type itself.
bool integerOf(const AEValue& value, int64_t* out)
{
    if (value.type == typeSInt16) {
        int16_t v;
        if (!readScalar(value, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    if (value.type == typeSInt32) {
        int32_t v;
        if (!readScalar(value, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    return false;
}

// Writes code points from 0x10000 up as a surrogate pair. For 0x1F600 the remainder is 0xF600: its
// upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
void appendUtf16(std::vector<uint8_t>* out, uint32_t cp)
{
    auto unit = [out](uint16_t u) {
        uint8_t b[2];
        std::memcpy(b, &u, 2);
        out->insert(out->end(), b, b + 2);
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
        unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        unit(static_cast<uint16_t>(cp));
    }
}

// UTF-8 to UTF-16 in host order; false on malformed input.
bool utf8ToUtf16(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    // Clears the output before reading, so in and out must be different vectors. After a failure
    // out may hold the part converted so far.
    out->clear();
    std::size_t i = 0;
    while (i < in.size()) {
        const uint32_t c = in[i];
        std::size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            extra = 0;
            cp = c;
        } else if ((c >> 5) == 6) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c >> 4) == 14) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c >> 3) == 30) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Since i is below the size, the subtraction cannot wrap. The check keeps the loop below
        // from reading past the end of a cut-off sequence.
        if (in.size() - i - 1 < extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            uint8_t b = in[i + k];
            if ((b >> 6) != 2) {
                return false;
            }
            // Each following byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
            // 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        appendUtf16(out, cp);
        i += extra + 1;
    }
    return true;
}

// UTF-16 in host order to UTF-8; false on malformed input.
bool utf16ToUtf8(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    // Units are two bytes wide, so an odd count cannot be valid UTF-16.
    if (in.size() % 2 != 0) {
        return false;
    }
    out->clear();
    auto unit = [&in](std::size_t at) {
        uint16_t u;
        std::memcpy(&u, in.data() + at, 2);
        return static_cast<uint32_t>(u);
    };
    for (std::size_t i = 0; i < in.size(); i += 2) {
        uint32_t cp = unit(i);
        // A high surrogate must be followed at once by a low one. A missing or wrong partner
        // fails, as does a low surrogate that stands alone.
        if (cp >= 0xD800 && cp < 0xDC00) {
            if (i + 2 >= in.size()) {
                return false;
            }
            uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low >= 0xE000) {
                return false;
            }
            // Undoes the split made in appendUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200, which is 0x1F600. The extra step of i skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
        }
        // The size of the code point decides between one and four bytes. For example 0x20AC lies
        // below 0x10000 and becomes E2 82 AC.
        if (cp < 0x80) {
            out->push_back(static_cast<uint8_t>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// The text form of a plain value in UTF-8, for the coercions to text.
bool textOf(const AEValue& value, std::vector<uint8_t>* utf8)
{
    // Lists, records and events have no text form.
    if (value.kind != AEValue::Data) {
        return false;
    }
    int64_t number;
    if (integerOf(value, &number)) {
        std::string text = std::to_string(number);
        utf8->assign(text.begin(), text.end());
        return true;
    }
    if (value.type == typeEnumerated || value.type == typeType) {
        uint32_t code;
        if (!readScalar(value, &code)) {
            return false;
        }
        utf8->clear();
        // Takes the high byte first whatever the host's byte order, so 0x61626364 reads abcd.
        for (int shift = 24; shift >= 0; shift -= 8) {
            utf8->push_back(static_cast<uint8_t>(code >> shift));
        }
        return true;
    }
    if (value.type == typeChar) {
        *utf8 = value.data;
        return true;
    }
    if (value.type == typeUnicodeText) {
        return utf16ToUtf8(value.data, utf8);
    }
    return false;
}

// Coerces a value to the desired type. errAECoercionFail when no coercion
// exists, errAECorruptData when the data does not fit its own type.
OSErr coerce(const AEValue& value, DescType desired, AEValue* result)
{
    // A plain copy, which is also how lists and whole events pass through the getters: they have
    // no conversion to another type.
    if (desired == typeWildCard || desired == value.type) {
        *result = value;
        return noErr;
    }
    if (value.kind != AEValue::Data) {
        // A record with a type of its own may be read as a plain record. Its items stay the same
        // and only the type changes.
        if (desired == typeAERecord && value.kind == AEValue::Record) {
            *result = value;
            result->type = typeAERecord;
            return noErr;
        }
        return errAECoercionFail;
    }
    int64_t number;
    const bool isNumber = value.type == typeSInt16 || value.type == typeSInt32;
    // Checked once here so that the cases below can rely on number whenever isNumber is true.
    if (isNumber && !integerOf(value, &number)) {
        return errAECorruptData;
    }
    switch (desired) {
    case typeSInt16:
        // A number that does not fit is refused, not cut: 40000 as typeSInt16 ends in
        // errAECoercionFail. The widening case below needs no such test.
        if (isNumber && number >= INT16_MIN && number <= INT16_MAX) {
            *result = scalarValue<int16_t>(typeSInt16, static_cast<int16_t>(number));
            return noErr;
        }
        break;
    case typeSInt32:
        if (isNumber) {
            *result = scalarValue<int32_t>(typeSInt32, static_cast<int32_t>(number));
            return noErr;
        }
        break;
    case typeBoolean:
        // These two types carry the answer in the type itself, so their data is not read. Of the
        // numbers, only 0 and 1 count as truth values.
        if (value.type == typeTrue || value.type == typeFalse) {
            *result = scalarValue<uint8_t>(typeBoolean, value.type == typeTrue ? 1 : 0);
            return noErr;
        }
        if (isNumber && (number == 0 || number == 1)) {
            *result = scalarValue<uint8_t>(typeBoolean, static_cast<uint8_t>(number));
            return noErr;
        }
        break;
    case typeEnumerated:
    case typeType:
        // The two code types share the same four bytes and differ only in their type.
        if (value.type == typeEnumerated || value.type == typeType) {
            uint32_t code;
            if (!readScalar(value, &code)) {
                return errAECorruptData;
            }
            *result = scalarValue<uint32_t>(desired, code);
            return noErr;
        }
        break;
    case typeChar:
    case typeUnicodeText: {
        std::vector<uint8_t> utf8;
        if (!textOf(value, &utf8)) {
            break;
        }
        // The result may hold an earlier value, so each of its fields is set or cleared. Text goes
        // through UTF-8 in both cases and is widened to UTF-16 only for typeUnicodeText.
        result->type = desired;
        result->kind = AEValue::Data;
        result->items.clear();
        result->attributes.clear();
        if (desired == typeChar) {
            result->data = std::move(utf8);
            return noErr;
        }
        return utf8ToUtf16(utf8, &result->data) ? OSErr(noErr) : errAECorruptData;
    }
    default:
        break;
    }
    return errAECoercionFail;
}

// Returns the first match. The pointer leads into the vector and is good only until that vector
// changes.
const AEItem* findItem(const std::vector<AEItem>& items, AEKeyword key)
{
    for (const AEItem& item : items) {
        if (item.key == key) {
            return &item;
        }
    }
    return nullptr;
}

// Replaces the value in place when the key is present, which keeps the item's position and adds no
// second item under that key.
void putItem(std::vector<AEItem>* items, AEKeyword key, AEValue value)
{
    for (AEItem& item : *items) {
        if (item.key == key) {
            item.value = std::move(value);
            return;
        }
    }
    items->push_back(AEItem{key, std::move(value)});
}

// Copies a coerced value's data out as the *Ptr getters do.
OSErr copyOut(const AEValue& found, DescType desired, DescType* actualType, void* data, Size maxSize, Size* actualSize)
{
    AEValue coerced;
    OSErr err = coerce(found, desired, &coerced);
    if (err != noErr) {
        return err;
    }
    // Structured values have no flat bytes to copy, so callers must fetch them as descriptors.
    if (coerced.kind != AEValue::Data) {
        return errAEWrongDataType;
    }
    if (actualType != nullptr) {
        *actualType = coerced.type;
    }
    // The size reported is the full one, even when the buffer is shorter. Ten bytes read into a
    // buffer of four copy four, report ten and still return noErr; a call with null data just
    // measures.
    const Size size = static_cast<Size>(coerced.data.size());
    if (actualSize != nullptr) {
        *actualSize = size;
    }
    if (data != nullptr && maxSize > 0 && size > 0) {
        std::memcpy(data, coerced.data.data(), static_cast<std::size_t>(size < maxSize ? size : maxSize));
    }
    return noErr;
}

// Leaves result untouched when the coercion fails.
OSErr descOut(const AEValue& found, DescType desired, AEDesc* result)
{
    AEValue coerced;
    OSErr err = coerce(found, desired, &coerced);
    if (err == noErr) {
        makeDesc(coerced, result);
    }
    return err;
}

// The item lists of a descriptor that keyed items live in.
enum class Part { RecordItems, EventParameters, EventAttributes };

// The list of one part, or null (with the error) when the descriptor has no
// such part.
template <class Value> auto partOf(Value* value, Part part, OSErr* err) -> decltype(&value->items)
{
    // The wrong kind of descriptor gives a different error by part: errAEWrongDataType for
    // records, errAENotAEDesc for events. Being a template lets readers get a const list and put a
    // writable one.
    if (part == Part::RecordItems) {
        if (value == nullptr || value->kind != AEValue::Record) {
            *err = errAEWrongDataType;
            return nullptr;
        }
        return &value->items;
    }
    if (value == nullptr || value->kind != AEValue::Event) {
        *err = errAENotAEDesc;
        return nullptr;
    }
    // An event keeps its parameters in items and its attributes in a list of their own, so the
    // same keyword may stand in both.
    return part == Part::EventParameters ? &value->items : &value->attributes;
}

// The item under the key, or null with the error.
const AEItem* lookup(const AEDesc* desc, Part part, AEKeyword key, OSErr* err)
{
    const std::vector<AEItem>* items = partOf(valueOf(desc), part, err);
    if (items == nullptr) {
        return nullptr;
    }
    const AEItem* item = findItem(*items, key);
    if (item == nullptr) {
        *err = errAEDescNotFound;
    }
    return item;
}

// Shared by the getters that copy bytes. The error from lookup is used only when no item was
// found; otherwise copyOut decides.
OSErr getPtr(const AEDesc* desc, Part part, AEKeyword key, DescType desired, DescType* actualType, void* data,
             Size maxSize, Size* actualSize)
{
    OSErr err = noErr;
    const AEItem* item = lookup(desc, part, key, &err);
    return item != nullptr ? copyOut(item->value, desired, actualType, data, maxSize, actualSize) : err;
}

OSErr getDesc(const AEDesc* desc, Part part, AEKeyword key, DescType desired, AEDesc* result)
{
    OSErr err = noErr;
    const AEItem* item = lookup(desc, part, key, &err);
    return item != nullptr ? descOut(item->value, desired, result) : err;
}

// Changes the descriptor's value in place and takes over the value passed in. A null descriptor
// and one without a value fail alike in partOf.
OSErr put(AEDesc* desc, Part part, AEKeyword key, AEValue value)
{
    OSErr err = noErr;
    std::vector<AEItem>* items = partOf(desc != nullptr ? desc->dataHandle : nullptr, part, &err);
    if (items == nullptr) {
        return err;
    }
    putItem(items, key, std::move(value));
    return noErr;
}

// The value a descriptor stands for (a null descriptor: an empty one of its type).
AEValue copyOf(const AEDesc* desc)
{
    // The descriptor itself must not be null, since its type is read when it has no value;
    // AEPutParamDesc checks that first.
    const AEValue* value = valueOf(desc);
    return value != nullptr ? *value : dataValue(desc->descriptorType, nullptr, 0);
}

}  // namespace

// Overwrites the fields without freeing anything, so it suits new descriptors. One that already
// owns a value needs AEDisposeDesc, or the value leaks.
void AEInitializeDesc(AEDesc* desc)
{
    if (desc != nullptr) {
        desc->descriptorType = typeNull;
        desc->dataHandle = nullptr;
    }
}

OSErr AECreateDesc(DescType type, const void* data, Size size, AEDesc* result)
{
    if (result == nullptr || size < 0) {
        return errAENotAEDesc;
    }
    makeDesc(dataValue(type, data, size), result);
    return noErr;
}

// Resets the descriptor after the delete, so disposing of the same one again does nothing.
// Descriptors that borrow a value, like the local views in this file, must not be passed here.
OSErr AEDisposeDesc(AEDesc* desc)
{
    if (desc != nullptr) {
        delete desc->dataHandle;
        AEInitializeDesc(desc);
    }
    return noErr;
}

OSErr AEDuplicateDesc(const AEDesc* desc, AEDesc* result)
{
    if (desc == nullptr || result == nullptr) {
        return errAENotAEDesc;
    }
    const AEValue* value = valueOf(desc);
    // A descriptor without a value is copied as its type alone.
    if (value == nullptr) {
        AEInitializeDesc(result);
        result->descriptorType = desc->descriptorType;
        return noErr;
    }
    makeDesc(*value, result);
    return noErr;
}

// Plain data reports its own byte count, a structured value its flattened size less 8. Only the
// plain kind can then be fetched with AEGetDescData.
Size AEGetDescDataSize(const AEDesc* desc)
{
    const AEValue* value = valueOf(desc);
    if (value == nullptr) {
        return 0;
    }
    if (value->kind == AEValue::Data) {
        return static_cast<Size>(value->data.size());
    }
    return static_cast<Size>(PlatformPresentation::flattenedSize(*value) - 8);
}

OSErr AEGetDescData(const AEDesc* desc, void* data, Size maxSize)
{
    const AEValue* value = valueOf(desc);
    // Without a value there is nothing to copy: the call succeeds and leaves the buffer as it was.
    if (value == nullptr) {
        return noErr;
    }
    if (value->kind != AEValue::Data) {
        return errAEWrongDataType;
    }
    // A short buffer gets the first maxSize bytes and no error, so ask AEGetDescDataSize for the
    // length beforehand.
    const Size size = static_cast<Size>(value->data.size());
    if (data != nullptr && maxSize > 0 && size > 0) {
        std::memcpy(data, value->data.data(), static_cast<std::size_t>(size < maxSize ? size : maxSize));
    }
    return noErr;
}

OSErr AECoerceDesc(const AEDesc* desc, DescType toType, AEDesc* result)
{
    if (desc == nullptr || result == nullptr) {
        return errAENotAEDesc;
    }
    const AEValue* value = valueOf(desc);
    // A descriptor without a value can only become a null one; there is no data to convert to
    // another type.
    if (value == nullptr) {
        if (toType == typeNull || toType == typeWildCard) {
            AEInitializeDesc(result);
            return noErr;
        }
        return errAECoercionFail;
    }
    return descOut(*value, toType, result);
}

// Counts the direct items of a list or record, not those nested deeper. Events are refused, and
// count must not be null.
OSErr AECountItems(const AEDescList* list, long* count)
{
    const AEValue* value = valueOf(list);
    if (value == nullptr || (value->kind != AEValue::List && value->kind != AEValue::Record)) {
        return errAEWrongDataType;
    }
    *count = static_cast<long>(value->items.size());
    return noErr;
}

OSErr AEGetNthDesc(const AEDescList* list, long index, DescType desiredType, AEKeyword* keyword, AEDesc* result)
{
    const AEValue* value = valueOf(list);
    if (value == nullptr || (value->kind != AEValue::List && value->kind != AEValue::Record)) {
        return errAEWrongDataType;
    }
    // Positions start at 1, so index 1 reads items[0]. Testing for less than 1 first keeps a
    // negative index from turning into a huge unsigned number in the cast.
    if (index < 1 || static_cast<std::size_t>(index) > value->items.size()) {
        return errAEBadListItem;
    }
    const AEItem& item = value->items[static_cast<std::size_t>(index - 1)];
    // Written before the coercion, so the keyword is set even when descOut then fails.
    if (keyword != nullptr) {
        *keyword = item.key;
    }
    return descOut(item.value, desiredType, result);
}

// Works on records only; an event passed here gives errAEWrongDataType.
OSErr AEGetKeyDesc(const AERecord* record, AEKeyword keyword, DescType desiredType, AEDesc* result)
{
    return getDesc(record, Part::RecordItems, keyword, desiredType, result);
}

OSErr AEGetKeyPtr(const AERecord* record, AEKeyword keyword, DescType desiredType, DescType* actualType, void* data,
                  Size maxSize, Size* actualSize)
{
    return getPtr(record, Part::RecordItems, keyword, desiredType, actualType, data, maxSize, actualSize);
}

namespace {
// Atomic so that events made on several threads at once draw different numbers. The first draw is
// 1 and gives the ID 2; a draw of 32766 gives 32767 and the next gives 1.
std::atomic<uint32_t> g_nextReturnID{1};
}  // namespace

OSErr AECreateAppleEvent(AEEventClass eventClass, AEEventID eventID, const AEAddressDesc* target, AEReturnID returnID,
                         AETransactionID transactionID, AppleEvent* result)
{
    if (result == nullptr) {
        return errAENotAEDesc;
    }
    if (returnID == kAutoGenerateReturnID) {
        // Return IDs run from 1 to 32767, then start again.
        returnID = static_cast<AEReturnID>(g_nextReturnID.fetch_add(1) % 32767 + 1);
    }
    AEValue event;
    event.type = typeAppleEvent;
    event.kind = AEValue::Event;
    // A new event has no attributes yet, so they are appended without the search that putItem
    // makes. The class and ID written here are what AEDispatchToHandler later looks up.
    event.attributes.push_back(AEItem{keyEventClassAttr, scalarValue<uint32_t>(typeType, eventClass)});
    event.attributes.push_back(AEItem{keyEventIDAttr, scalarValue<uint32_t>(typeType, eventID)});
    const AEValue* address = valueOf(target);
    // A target without a value leaves the event without an address attribute.
    if (address != nullptr) {
        event.attributes.push_back(AEItem{keyAddressAttr, *address});
    }
    // Needed for sending: AESendMessage reads it back to match the answer to this event.
    event.attributes.push_back(AEItem{keyReturnIDAttr, scalarValue<int16_t>(typeSInt16, returnID)});
    event.attributes.push_back(AEItem{keyTransactionIDAttr, scalarValue<int32_t>(typeSInt32, transactionID)});
    makeDesc(event, result);
    return noErr;
}

namespace {

// Filters out descriptors that hold something other than an event, so callers have a single null
// check.
const AEValue* eventValue(const AppleEvent* event)
{
    const AEValue* value = valueOf(event);
    return value != nullptr && value->kind == AEValue::Event ? value : nullptr;
}

}  // namespace

OSErr AEPutParamPtr(AppleEvent* event, AEKeyword keyword, DescType type, const void* data, Size size)
{
    return size >= 0 ? put(event, Part::EventParameters, keyword, dataValue(type, data, size)) : errAENotAEDesc;
}

// Stores a copy, so the caller still owns desc and must dispose of it.
OSErr AEPutParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc)
{
    return desc != nullptr ? put(event, Part::EventParameters, keyword, copyOf(desc)) : errAENotAEDesc;
}

OSErr AEGetParamPtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* actualType, void* data,
                    Size maxSize, Size* actualSize)
{
    return getPtr(event, Part::EventParameters, keyword, desiredType, actualType, data, maxSize, actualSize);
}

OSErr AEGetParamDesc(const AppleEvent* event, AEKeyword keyword, DescType desiredType, AEDesc* result)
{
    return getDesc(event, Part::EventParameters, keyword, desiredType, result);
}

// Describes the parameter as stored, before any coercion. A getter asked for another type may
// therefore report a different size.
OSErr AESizeOfParam(const AppleEvent* event, AEKeyword keyword, DescType* typeCode, Size* dataSize)
{
    OSErr err = noErr;
    const AEItem* item = lookup(event, Part::EventParameters, keyword, &err);
    if (item == nullptr) {
        return err;
    }
    if (typeCode != nullptr) {
        *typeCode = item->value.type;
    }
    if (dataSize != nullptr) {
        // The view borrows the stored item just to measure it. It is not disposed of, because the
        // event still owns the value.
        AEDesc view{item->value.type, const_cast<AEValue*>(&item->value)};
        *dataSize = AEGetDescDataSize(&view);
    }
    return noErr;
}

OSErr AEGetAttributePtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* actualType,
                        void* data, Size maxSize, Size* actualSize)
{
    return getPtr(event, Part::EventAttributes, keyword, desiredType, actualType, data, maxSize, actualSize);
}

OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode, long timeOutInTicks)
{
    if (reply == nullptr) {
        return errAENotAEDesc;
    }
    // Done before the other checks, so the caller can dispose of the reply after any later
    // failure.
    AEInitializeDesc(reply);
    if (eventValue(event) == nullptr) {
        return errAENotAEDesc;
    }
    // Waiting for the reply is the only mode supported.
    if (sendMode != kAEWaitReply) {
        return errAEUnknownSendMode;
    }
    // Ticks are sixtieths of a second, so 120 means 2.0 seconds. Zero or a negative count selects
    // the default timeout.
    const double timeout =
        timeOutInTicks > 0 ? static_cast<double>(timeOutInTicks) / 60.0 : kDefaultReplyTimeoutSeconds;
    AEValue answer;
    OSErr err = PlatformPresentation::currentTransport()->exchange(*eventValue(event), &answer, timeout);
    if (err != noErr) {
        return err;
    }
    // Only the answer to this very event is taken.
    AEDesc view{answer.type, &answer};
    AEEventClass answerClass = 0;
    AEEventID answerID = 0;
    AEReturnID sentID = 0;
    AEReturnID answerReturnID = 0;
    // The answer must be an event of class kCoreEventClass and ID kAEAnswer with the return ID
    // that was sent. An attribute that is absent or cannot be coerced counts as a mismatch. The
    // sizes 4 and 2 are those of the variables that receive the bytes.
    if (answer.kind != AEValue::Event ||
        AEGetAttributePtr(&view, keyEventClassAttr, typeType, nullptr, &answerClass, 4, nullptr) != noErr ||
        AEGetAttributePtr(&view, keyEventIDAttr, typeType, nullptr, &answerID, 4, nullptr) != noErr ||
        AEGetAttributePtr(&view, keyReturnIDAttr, typeSInt16, nullptr, &answerReturnID, 2, nullptr) != noErr ||
        AEGetAttributePtr(event, keyReturnIDAttr, typeSInt16, nullptr, &sentID, 2, nullptr) != noErr ||
        answerClass != kCoreEventClass || answerID != kAEAnswer || answerReturnID != sentID) {
        return errAEReplyNotValid;
    }
    // Success means only that the right answer arrived. Its parameters are not examined, so the
    // caller must look there for what it says.
    makeDesc(answer, reply);
    return noErr;
}

namespace {

// The refcon is handed back to the handler unchanged; the table does not own what it may point to.
struct HandlerEntry {
    AEEventHandlerUPP handler;
    SRefCon refcon;
};

std::mutex g_handlersMutex;
// The table is made on first use, so code that runs during static initialisation can already
// install handlers. Callers must hold g_handlersMutex for as long as they use the reference or an
// iterator into it.
std::map<std::pair<AEEventClass, AEEventID>, HandlerEntry>& handlers()
{
    static std::map<std::pair<AEEventClass, AEEventID>, HandlerEntry> table;
    return table;
}

}  // namespace

// Installing again for the same class and ID replaces the earlier handler without an error. With
// typeWildCard as the ID, the handler serves events of the class that have no handler of their
// own. The last argument is ignored.
OSErr AEInstallEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler, SRefCon refcon,
                            Boolean)
{
    if (handler == nullptr) {
        return errAEEventNotHandled;
    }
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    handlers()[{eventClass, eventID}] = HandlerEntry{handler, refcon};
    return noErr;
}

// Removes the entry only if it still holds the given handler, so a caller cannot take out one that
// has since replaced its own.
OSErr AERemoveEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler, Boolean)
{
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    auto found = handlers().find({eventClass, eventID});
    if (found == handlers().end() || found->second.handler != handler) {
        return errAEEventNotHandled;
    }
    handlers().erase(found);
    return noErr;
}

OSErr AEDispatchToHandler(const AppleEvent* event, AppleEvent* reply)
{
    AEEventClass eventClass = 0;
    AEEventID eventID = 0;
    if (AEGetAttributePtr(event, keyEventClassAttr, typeType, nullptr, &eventClass, 4, nullptr) != noErr ||
        AEGetAttributePtr(event, keyEventIDAttr, typeType, nullptr, &eventID, 4, nullptr) != noErr) {
        return errAENotAEDesc;
    }
    // The entry is copied under the lock and called after its release. The mutex is not recursive,
    // so a handler that installs, removes or dispatches would otherwise deadlock. A handler
    // removed right after the copy can still run once more.
    HandlerEntry entry{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(g_handlersMutex);
        auto found = handlers().find({eventClass, eventID});
        // The exact ID goes first, then the handler for the whole class; the class itself is never
        // matched by wildcard.
        if (found == handlers().end()) {
            found = handlers().find({eventClass, typeWildCard});
        }
        if (found == handlers().end()) {
            return errAEEventNotHandled;
        }
        entry = found->second;
    }
    // The handler's own result goes back to the caller, so an error seen there may come from the
    // handler and not from the lookup.
    return entry.handler(event, reply, entry.refcon);
}
