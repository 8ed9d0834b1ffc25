// Apple events between this process and the presentation applications:
// descriptors (plain data, lists, records, coerced records and events), the
// AEBuild format language that makes events from a format string, sending an
// event and waiting for its reply, and the handler table through which an
// application answers the events it receives.
//
// A descriptor owns its data; every descriptor made by a call here is given
// back with AEDisposeDesc. Descriptor data is kept in the host's byte order
// ('shor' two bytes, 'long' four, 'bool' one, 'enum' and 'type' a four-character
// code, 'utxt' UTF-16 in host order, 'TEXT' UTF-8).
//
// Events travel as flattened descriptors (EventWire.h) to an endpoint the
// addressed application listens on (EventTransport.h).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/foundation/MacTypes.h"

typedef FourCharCode DescType;
typedef FourCharCode AEKeyword;
typedef FourCharCode AEEventClass;
typedef FourCharCode AEEventID;
typedef int16_t AEReturnID;
typedef int32_t AETransactionID;
typedef int32_t AESendMode;
typedef int32_t Size;
typedef void* SRefCon;

// The descriptor's data, owned through the descriptor (opaque to callers).
struct OpaqueAEDataStorageType;
typedef OpaqueAEDataStorageType* AEDataStorage;

struct AEDesc {
    DescType descriptorType;
    AEDataStorage dataHandle;
};
typedef AEDesc AEAddressDesc;
typedef AEDesc AEDescList;
typedef AEDesc AERecord;
typedef AEDesc AppleEvent;

// A process of this session. The low word is the process id; the high word is 0.
struct ProcessSerialNumber {
    uint32_t highLongOfPSN;
    uint32_t lowLongOfPSN;
};
constexpr uint32_t kNoProcess = 0;

// Where an AEBuild format string went wrong: the error code and the offset of
// the character at which it was noticed.
struct AEBuildError {
    uint32_t fError;
    uint32_t fErrorPos;
};

// Descriptor types.
constexpr DescType typeWildCard = FourCC("****");
constexpr DescType typeSInt16 = FourCC("shor");
constexpr DescType typeSInt32 = FourCC("long");
constexpr DescType typeBoolean = FourCC("bool");
constexpr DescType typeTrue = FourCC("true");
constexpr DescType typeFalse = FourCC("fals");
constexpr DescType typeEnumerated = FourCC("enum");
constexpr DescType typeType = FourCC("type");
constexpr DescType typeUnicodeText = FourCC("utxt");
constexpr DescType typeChar = FourCC("TEXT");
constexpr DescType typeNull = FourCC("null");
constexpr DescType typeAEList = FourCC("list");
constexpr DescType typeAERecord = FourCC("reco");
constexpr DescType typeAppleEvent = FourCC("aevt");
constexpr DescType typeObjectSpecifier = FourCC("obj ");
constexpr DescType typeApplSignature = FourCC("sign");
constexpr DescType typeProcessSerialNumber = FourCC("psn ");

// Keywords of parameters and attributes.
constexpr AEKeyword keyDirectObject = FourCC("----");
constexpr AEKeyword keyErrorNumber = FourCC("errn");
constexpr AEKeyword keyTransactionIDAttr = FourCC("tran");
constexpr AEKeyword keyReturnIDAttr = FourCC("rtid");
constexpr AEKeyword keyEventClassAttr = FourCC("evcl");
constexpr AEKeyword keyEventIDAttr = FourCC("evid");
constexpr AEKeyword keyAddressAttr = FourCC("addr");

// Event classes and IDs.
constexpr AEEventClass kCoreEventClass = FourCC("aevt");
constexpr AEEventClass kAECoreSuite = FourCC("core");
constexpr AEEventID kAEAnswer = FourCC("ansr");
constexpr AEEventID kAEGetData = FourCC("getd");
constexpr AEEventID kAECountElements = FourCC("cnte");

// Sending.
constexpr AESendMode kAEWaitReply = 3;
constexpr long kAEDefaultTimeout = -1;  // the layer's short default wait
constexpr AEReturnID kAutoGenerateReturnID = -1;
constexpr AETransactionID kAnyTransactionID = 0;

// Result codes.
constexpr OSErr procNotFound = -600;
constexpr OSErr connectionInvalid = -609;
constexpr OSErr errAECoercionFail = -1700;
constexpr OSErr errAEDescNotFound = -1701;
constexpr OSErr errAECorruptData = -1702;
constexpr OSErr errAEWrongDataType = -1703;
constexpr OSErr errAENotAEDesc = -1704;
constexpr OSErr errAEBadListItem = -1705;
constexpr OSErr errAEEventNotHandled = -1708;
constexpr OSErr errAEReplyNotValid = -1709;
constexpr OSErr errAEUnknownSendMode = -1710;
constexpr OSErr errAETimeout = -1712;
constexpr OSErr errAENoSuchObject = -1728;
constexpr OSErr errAEBuildSyntaxError = -1740;

// AEBuild error codes (AEBuildError::fError).
enum : uint32_t {
    aeBuildSyntaxNoErr = 0,
    aeBuildSyntaxBadToken = 1,
    aeBuildSyntaxBadEOF = 2,
    aeBuildSyntaxNoEOF = 3,
    aeBuildSyntaxBadNegative = 4,
    aeBuildSyntaxMissingQuote = 5,
    aeBuildSyntaxCoercedList = 9,
    aeBuildSyntaxUncoercedDoubleAt = 12,
    aeBuildSyntaxOddHex = 16,
    aeBuildSyntaxBadDesc = 17,
    aeBuildSyntaxNoKey = 21,
    aeBuildSyntaxNoColon = 22,
    aeBuildSyntaxNoCloseParen = 15,
    aeBuildSyntaxNoCloseBrace = 20,
    aeBuildSyntaxNoCloseBracket = 14,
    aeBuildSyntaxBadData = 6,
    aeBuildSyntaxBadNumber = 24,
};

// Descriptors.
void AEInitializeDesc(AEDesc* desc);
OSErr AECreateDesc(DescType type, const void* data, Size size, AEDesc* result);
OSErr AEDisposeDesc(AEDesc* desc);
OSErr AEDuplicateDesc(const AEDesc* desc, AEDesc* result);
// The size of the descriptor's data; for lists, records and events the size
// of their flattened contents.
Size AEGetDescDataSize(const AEDesc* desc);
// Copies at most maxSize bytes of plain data.
OSErr AEGetDescData(const AEDesc* desc, void* data, Size maxSize);
OSErr AECoerceDesc(const AEDesc* desc, DescType toType, AEDesc* result);

// Lists and records (an item index is 1-based).
OSErr AECountItems(const AEDescList* list, long* count);
OSErr AEGetNthDesc(const AEDescList* list, long index, DescType desiredType, AEKeyword* keyword, AEDesc* result);
OSErr AEGetKeyDesc(const AERecord* record, AEKeyword keyword, DescType desiredType, AEDesc* result);
OSErr AEGetKeyPtr(const AERecord* record, AEKeyword keyword, DescType desiredType, DescType* actualType, void* data,
                  Size maxSize, Size* actualSize);

// Events. A parameter or attribute read with a desired type is coerced to it:
// between 'shor' and 'long'; to 'bool' from 'true', 'fals' and the numbers 0
// and 1; between 'enum' and 'type'; to 'utxt' and 'TEXT' from either text
// type, from 'shor' and 'long' (the decimal number) and from 'enum' and 'type'
// (the four characters). The actual size is the coerced data's whole size even
// when only maxSize bytes were copied.
OSErr AECreateAppleEvent(AEEventClass eventClass, AEEventID eventID, const AEAddressDesc* target, AEReturnID returnID,
                         AETransactionID transactionID, AppleEvent* result);
OSErr AEPutParamPtr(AppleEvent* event, AEKeyword keyword, DescType type, const void* data, Size size);
OSErr AEPutParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc);
OSErr AEGetParamPtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* actualType, void* data,
                    Size maxSize, Size* actualSize);
OSErr AEGetParamDesc(const AppleEvent* event, AEKeyword keyword, DescType desiredType, AEDesc* result);
OSErr AESizeOfParam(const AppleEvent* event, AEKeyword keyword, DescType* typeCode, Size* dataSize);
OSErr AEGetAttributePtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* actualType,
                        void* data, Size maxSize, Size* actualSize);

// Builds an event whose parameters come from an AEBuild format string:
//   key:value pairs separated by commas; a key is a four-character code,
//   bare (padded with spaces) or in single quotes;
//   a value is a number ('shor' when it fits, else 'long'), a code (an
//   'enum'), "@" (the next argument, an int, as a 'long'), a record
//   "{key:value, ...}", a list "[value, ...]", or a coercion "code(value)" that
//   gives the value the type code ("code()" is an empty descriptor of that
//   type, "code{...}" a record of that type). typeObjectBeingExamined and
//   typeCurrentContainer name the codes 'exmn' and 'ccnt'.
// On a syntax error nothing is made, error (when given) says what and where,
// and errAEBuildSyntaxError is returned.
OSErr vAEBuildAppleEvent(AEEventClass eventClass, AEEventID eventID, DescType addressType, const void* addressData,
                         Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                         AEBuildError* error, const char* format, va_list args);
OSErr AEBuildAppleEvent(AEEventClass eventClass, AEEventID eventID, DescType addressType, const void* addressData,
                        Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                        AEBuildError* error, const char* format, ...);

// Sends the event to the application its address names and, with
// kAEWaitReply, waits for the reply up to timeOutInTicks sixtieths of a second
// (kAEDefaultTimeout and other values below 1: the layer's default,
// kDefaultReplyTimeoutSeconds). noErr leaves the reply in *reply (an event of
// class 'aevt', ID 'ansr', with the sent event's return ID); otherwise *reply
// is a null descriptor. procNotFound: no such application listens;
// errAETimeout: it did not answer in time; errAEReplyNotValid or
// errAECorruptData: what came back is no reply to this event.
OSErr AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode, long timeOutInTicks);
constexpr double kDefaultReplyTimeoutSeconds = 2.0;

// The handlers this process answers events with (an application's side).
typedef OSErr (*AEEventHandlerProcPtr)(const AppleEvent* event, AppleEvent* reply, SRefCon refcon);
typedef AEEventHandlerProcPtr AEEventHandlerUPP;
// Installs (or replaces) the handler of one event class and ID; typeWildCard
// as the ID serves every ID of the class.
OSErr AEInstallEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler, SRefCon refcon,
                            Boolean isSysHandler);
// Removes it when the same handler is installed for the pair.
OSErr AERemoveEventHandler(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler, Boolean isSysHandler);
// Runs the installed handler of the event's class and ID with the reply to
// fill; errAEEventNotHandled when there is none.
OSErr AEDispatchToHandler(const AppleEvent* event, AppleEvent* reply);
