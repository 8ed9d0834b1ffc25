// The AEBuild format language: a small recursive-descent parser that turns a
// format string and its "@" arguments into descriptor values.

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/presentation/AppleEvents.h"
#include "platform/presentation/EventWire.h"

namespace {

// Long names the format strings use for two codes.
struct NamedCode {
    const char* name;
    FourCharCode code;
};
// Searched only for bare words of more than four characters; a quoted text of that length is
// refused before the table is reached.
const NamedCode kNamedCodes[] = {
    {"typeObjectBeingExamined", FourCC("exmn")},
    {"typeCurrentContainer", FourCC("ccnt")},
};

// Deepest level that value accepts. A parameter's value is level 1 and each list, record or
// coercion around an item adds one, so level 65 fails. Without a bound, a long run of opening
// brackets could use up the stack.
constexpr int kMaxBuildNesting = 64;

// Reads one format string from left to right, with m_pos as the only cursor. A method that returns
// false has recorded its error through fail, so callers just pass the false up. Nothing resets the
// position or the error, so each format needs a new parser.
class BuildParser {
public:
    // Keeps both pointers, so the text and the argument list must outlive the parser. The list
    // comes by address so that nested values all draw from the same position in it.
    BuildParser(const char* format, va_list* args) : m_text(format), m_args(args) {}

    // The parameters of an event: key:value pairs up to the end of the text.
    bool parameters(std::vector<AEItem>* items)
    {
        skipSpace();
        // Empty or blank text is valid and gives an event without parameters.
        if (atEnd()) {
            return true;
        }
        // A comma promises another pair, so text that ends right after one fails with
        // aeBuildSyntaxBadEOF.
        for (;;) {
            AEItem item;
            if (!keyed(&item, 0)) {
                return false;
            }
            items->push_back(std::move(item));
            skipSpace();
            if (atEnd()) {
                return true;
            }
            if (!expect(',', aeBuildSyntaxNoEOF)) {
                return false;
            }
        }
    }

    uint32_t error() const { return m_error; }
    // The offset in bytes at which reading stopped. An out-of-range number or an unknown long word
    // moves it back to its own start first.
    uint32_t position() const { return static_cast<uint32_t>(m_pos); }

private:
    bool atEnd() const { return m_text[m_pos] == '\0'; }
    char peek() const { return m_text[m_pos]; }

    void skipSpace()
    {
        // The cast is needed because isspace is undefined for negative values, which bytes above
        // 127 are where char is signed.
        while (m_text[m_pos] != '\0' && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) {
            ++m_pos;
        }
    }

    bool fail(uint32_t code)
    {
        // The first error wins: it comes from the innermost call, and callers that fail again on
        // the way out must not replace it.
        if (m_error == aeBuildSyntaxNoErr) {
            m_error = code;
        }
        return false;
    }

    bool expect(char c, uint32_t code)
    {
        skipSpace();
        if (peek() != c) {
            // Tells text that stops too early from text with a wrong character, whatever error the
            // caller asked for.
            return fail(atEnd() ? aeBuildSyntaxBadEOF : code);
        }
        ++m_pos;
        return true;
    }

    static bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    // A four-character code, bare or quoted. False when there is none here.
    bool code(FourCharCode* out)
    {
        skipSpace();
        std::string chars;
        if (peek() == '\'') {
            ++m_pos;
            // Between quotes any character counts, spaces and punctuation included, up to the
            // closing quote.
            while (!atEnd() && peek() != '\'') {
                chars.push_back(peek());
                ++m_pos;
            }
            if (atEnd()) {
                return fail(aeBuildSyntaxMissingQuote);
            }
            ++m_pos;
            if (chars.empty() || chars.size() > 4) {
                return fail(aeBuildSyntaxBadToken);
            }
        } else {
            const std::size_t start = m_pos;
            while (identChar(peek())) {
                chars.push_back(peek());
                ++m_pos;
            }
            if (chars.empty()) {
                return fail(atEnd() ? aeBuildSyntaxBadEOF : aeBuildSyntaxBadToken);
            }
            // A longer bare word is accepted only as one of the named codes.
            if (chars.size() > 4) {
                for (const NamedCode& named : kNamedCodes) {
                    if (chars == named.name) {
                        *out = named.code;
                        return true;
                    }
                }
                m_pos = start;
                return fail(aeBuildSyntaxBadToken);
            }
        }
        // Pads a short code with spaces to the full four characters, so ab gets two spaces after
        // it.
        chars.resize(4, ' ');
        *out = FourCC(chars.c_str());
        return true;
    }

    bool keyed(AEItem* item, int depth)
    {
        skipSpace();
        if (!code(&item->key)) {
            return fail(aeBuildSyntaxNoKey);
        }
        if (!expect(':', aeBuildSyntaxNoColon)) {
            return false;
        }
        return value(&item->value, depth + 1);
    }

    // Copies the bytes as they lie in memory, so numbers and codes keep the host's byte order.
    static AEValue data(DescType type, const void* bytes, std::size_t size)
    {
        AEValue v;
        v.type = type;
        v.kind = AEValue::Data;
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        v.data.assign(b, b + size);
        return v;
    }

    // Picks the smallest type that holds the number: 5 and -32768 become two bytes of typeSInt16,
    // 70000 becomes four bytes of typeSInt32. There are no wider integers.
    bool number(AEValue* out)
    {
        const std::size_t start = m_pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++m_pos;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) {
                return fail(aeBuildSyntaxBadNegative);
            }
        }
        int64_t n = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            n = n * 10 + (peek() - '0');
            ++m_pos;
            // Checked after each digit, so n cannot overflow however many digits follow. The limit
            // is one above INT32_MAX because -2147483648 is valid and its digits are read before
            // the sign is applied.
            if (n > 0x80000000LL) {
                m_pos = start;
                return fail(aeBuildSyntaxBadNumber);
            }
        }
        if (negative) {
            n = -n;
        }
        // Catches 2147483648 without a minus sign, which the check in the loop lets through.
        if (n > INT32_MAX) {
            m_pos = start;
            return fail(aeBuildSyntaxBadNumber);
        }
        if (n >= INT16_MIN && n <= INT16_MAX) {
            const int16_t s = static_cast<int16_t>(n);
            *out = data(typeSInt16, &s, sizeof(s));
        } else {
            const int32_t l = static_cast<int32_t>(n);
            *out = data(typeSInt32, &l, sizeof(l));
        }
        return true;
    }

    // Items of a record or a list up to the closing character.
    bool items(char close, bool keyedItems, uint32_t closeError, std::vector<AEItem>* out, int depth)
    {
        skipSpace();
        if (peek() == close) {
            ++m_pos;
            return true;
        }
        for (;;) {
            // List items have no key and carry 0 instead.
            AEItem item{0, AEValue()};
            if (keyedItems ? !keyed(&item, depth) : !value(&item.value, depth + 1)) {
                return false;
            }
            out->push_back(std::move(item));
            skipSpace();
            if (peek() == close) {
                ++m_pos;
                return true;
            }
            // Neither the closing character nor a comma came, so the missing close is reported: [1
            // 2] gives aeBuildSyntaxNoCloseBracket.
            if (!expect(',', closeError)) {
                return false;
            }
        }
    }

    bool record(DescType type, AEValue* out, int depth)
    {
        ++m_pos;  // '{'
        out->type = type;
        out->kind = AEValue::Record;
        return items('}', true, aeBuildSyntaxNoCloseBrace, &out->items, depth);
    }

    // code(...): the value given the code as its type, coerced where a
    // coercion exists and retyped otherwise; code() is an empty descriptor.
    bool coercion(DescType type, AEValue* out, int depth)
    {
        ++m_pos;  // '('
        skipSpace();
        if (peek() == ')') {
            ++m_pos;
            *out = data(type, nullptr, 0);
            return true;
        }
        AEValue inner;
        if (!value(&inner, depth + 1)) {
            return false;
        }
        if (!expect(')', aeBuildSyntaxNoCloseParen)) {
            return false;
        }
        // Lists are refused even when the code is typeAEList itself. A record passes and takes the
        // code as its type.
        if (inner.kind == AEValue::List) {
            return fail(aeBuildSyntaxCoercedList);
        }
        // The view only borrows inner from the stack, so it must not go to AEDisposeDesc, which
        // would delete it.
        AEDesc view{inner.type, &inner};
        AEDesc coerced;
        // The result is copied out before its descriptor is disposed. When no coercion fits, the
        // bytes stay as they are: 5 given as typeBoolean keeps its two bytes, since only 0 and 1
        // coerce.
        if (AECoerceDesc(&view, type, &coerced) == noErr && coerced.dataHandle != nullptr) {
            *out = *coerced.dataHandle;
            AEDisposeDesc(&coerced);
        } else {
            *out = std::move(inner);
            out->type = type;
        }
        return true;
    }

    // The first character decides the form, so no backtracking is needed. A code is read first and
    // then becomes a coercion, a typed record or, with nothing after it, an enumerated value.
    bool value(AEValue* out, int depth)
    {
        if (depth > kMaxBuildNesting) {
            return fail(aeBuildSyntaxBadDesc);
        }
        skipSpace();
        const char c = peek();
        if (c == '\0') {
            return fail(aeBuildSyntaxBadEOF);
        }
        if (c == '@') {
            ++m_pos;
            // Each @ takes one int, in the order of the text. The caller must pass exactly that
            // type, as va_arg cannot check it.
            const int32_t argument = static_cast<int32_t>(va_arg(*m_args, int));
            *out = data(typeSInt32, &argument, sizeof(argument));
            return true;
        }
        // Tested before codes, so a code that starts with a digit must be quoted when it stands as
        // a value.
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            return number(out);
        }
        if (c == '{') {
            return record(typeAERecord, out, depth);
        }
        if (c == '[') {
            ++m_pos;
            out->type = typeAEList;
            out->kind = AEValue::List;
            return items(']', false, aeBuildSyntaxNoCloseBracket, &out->items, depth);
        }
        FourCharCode type;
        if (!code(&type)) {
            return false;
        }
        skipSpace();
        if (peek() == '(') {
            return coercion(type, out, depth);
        }
        if (peek() == '{') {
            return record(type, out, depth);
        }
        *out = data(typeEnumerated, &type, sizeof(type));
        return true;
    }

    const char* m_text;
    va_list* m_args;
    std::size_t m_pos = 0;
    uint32_t m_error = aeBuildSyntaxNoErr;
};

}  // namespace

// Parses the whole format before it makes the event, so a syntax error leaves no half-built event
// behind. A null format gives an event without parameters.
OSErr vAEBuildAppleEvent(AEEventClass eventClass, AEEventID eventID, DescType addressType, const void* addressData,
                         Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                         AEBuildError* error, const char* format, va_list args)
{
    if (result == nullptr) {
        return errAENotAEDesc;
    }
    // From here on a failure leaves result as an empty descriptor, which can be disposed of.
    AEInitializeDesc(result);
    if (error != nullptr) {
        error->fError = aeBuildSyntaxNoErr;
        error->fErrorPos = 0;
    }
    std::vector<AEItem> parameters;
    if (format != nullptr) {
        va_list copy;
        // Where va_list is an array type, the parameter args is really a pointer and its address
        // has the wrong type for the parser. The copy is a true va_list, and reading it leaves the
        // caller's list where it was.
        va_copy(copy, args);
        BuildParser parser(format, &copy);
        const bool ok = parser.parameters(&parameters);
        va_end(copy);
        if (!ok) {
            if (error != nullptr) {
                error->fError = parser.error();
                error->fErrorPos = parser.position();
            }
            return errAEBuildSyntaxError;
        }
    }
    AEAddressDesc address;
    OSErr err = AECreateDesc(addressType, addressData, addressLength, &address);
    if (err != noErr) {
        return err;
    }
    err = AECreateAppleEvent(eventClass, eventID, &address, returnID, transactionID, result);
    AEDisposeDesc(&address);
    if (err != noErr) {
        return err;
    }
    // For an event, items is the parameter list. The pairs are appended in text order without a
    // search for repeated keys.
    for (AEItem& item : parameters) {
        result->dataHandle->items.push_back(std::move(item));
    }
    return noErr;
}

OSErr AEBuildAppleEvent(AEEventClass eventClass, AEEventID eventID, DescType addressType, const void* addressData,
                        Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                        AEBuildError* error, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    OSErr err = vAEBuildAppleEvent(eventClass, eventID, addressType, addressData, addressLength, returnID,
                                   transactionID, result, error, format, args);
    va_end(args);
    return err;
}
