/*
 * Turns action and tag records into the bytes of a SWF stream. A container calls WriteToSWFStream
 * on its children in order, so one call on the outermost record writes the whole tree. Where a
 * field holds the size of code that follows, as in branches, loops and functions, the parts go to
 * temporary streams first, are measured and are then appended. Sound, video and text records hand
 * FWriteTag a lambda that writes just the tag's body.
 */
#include "swf/SWFRecords.h"

#include <cstdarg>
#include <cstring>

MyFActionPushVariable::MyFActionPushVariable(const char* name, unsigned int value)
    : m_name(name != nullptr ? name : ""), m_value(value)
{
}

// The length field counts what comes after it: type byte 0, the name, its ending 0, type byte 7
// and a four-byte integer, so the name's size plus 7. The name "abc" gives 10.
void MyFActionPushVariable::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(0x96);
    stream->WriteWord(static_cast<uint32_t>(m_name.size() + 7));
    stream->WriteByte(0x00);
    stream->WriteBytes(m_name.data(), m_name.size());
    stream->WriteByte(0x00);
    stream->WriteByte(0x07);
    stream->WriteDWord(m_value);
}

// The extra zero byte keeps the vector from being empty, so the writer can take the size minus one
// as the length. Null data leaves that many zero bytes to be pushed.
MyFActionPushMemory::MyFActionPushMemory(const unsigned char* data, unsigned int length) : m_data(length + 1, 0)
{
    if (data != nullptr) {
        std::memcpy(m_data.data(), data, length);
    }
}

void MyFActionPushMemory::WriteToSWFStream(FSWFStream* stream)
{
    const size_t length = m_data.size() - 1;
    stream->WriteByte(0x96);
    // The 2 covers the type byte and the ending 0. For "a", 0, 0, "b" the length is 6: the first 0
    // ends a, the second is the type byte of b, and the 0 written last ends b.
    stream->WriteWord(static_cast<uint32_t>(length + 2));
    stream->WriteByte(0x00);
    stream->WriteBytes(m_data.data(), length);
    stream->WriteByte(0x00);
}

// The arguments must end with a null pointer, the sole stop mark for va_arg. The list deletes its
// records, so a record must not be handed to a second container.
FMyActionList::FMyActionList(FActionRecord* first, ...)
{
    va_list records;
    va_start(records, first);
    for (FActionRecord* r = first; r != nullptr; r = va_arg(records, FActionRecord*)) {
        m_actions.emplace_back(r);
    }
    va_end(records);
}

// Null is ignored, so FMyActionIf and FMyActionDefineFunction can pass on an optional record
// unchecked.
void FMyActionList::AddAction(FActionRecord* action)
{
    if (action != nullptr) {
        m_actions.emplace_back(action);
    }
}

void FMyActionList::WriteToSWFStream(FSWFStream* stream)
{
    for (auto& action : m_actions) {
        action->WriteToSWFStream(stream);
    }
}

FMyActionIf::FMyActionIf(FActionRecord* then, FActionRecord* otherwise)
{
    m_then.AddAction(then);
    m_otherwise.AddAction(otherwise);
}

void FMyActionIf::AddAction(FActionRecord* action)
{
    m_then.AddAction(action);
}

void FMyActionIf::WriteToSWFStream(FSWFStream* stream)
{
    // Both lists are written out first because the branch offsets are byte counts. They are cast
    // to signed 16-bit values, so neither list may reach 32768 bytes.
    FSWFStream thenStream, otherwiseStream;
    m_then.WriteToSWFStream(&thenStream);
    m_otherwise.WriteToSWFStream(&otherwiseStream);
    stream->WriteByte(0x12);  // Not: branch over the then-list when the condition fails
    if (otherwiseStream.Size() > 0) {
        // The Jump ends the then-list and must be added before that list is measured, so that a
        // failed condition skips it too. With 10 bytes of then and 6 of otherwise, the Jump
        // carries 6 and the If skips 15.
        FActionJump(static_cast<int16_t>(otherwiseStream.Size())).WriteToSWFStream(&thenStream);
    }
    FActionIf(static_cast<int16_t>(thenStream.Size())).WriteToSWFStream(stream);
    stream->Append(thenStream);
    stream->Append(otherwiseStream);
}

FMyActionForLoop::FMyActionForLoop(FActionRecord* init, FActionRecord* condition, FActionRecord* step,
                                   FActionRecord* body)
    : m_init(init), m_condition(condition), m_step(step), m_body(body)
{
}

void FMyActionForLoop::WriteToSWFStream(FSWFStream* stream)
{
    if (m_init) {
        m_init->WriteToSWFStream(stream);
    }
    FSWFStream conditionStream, bodyStream;
    if (m_condition) {
        m_condition->WriteToSWFStream(&conditionStream);
    }
    if (m_body) {
        m_body->WriteToSWFStream(&bodyStream);
    }
    // The step shares the body's stream and follows it, so it runs after each pass and counts in
    // both offsets.
    if (m_step) {
        m_step->WriteToSWFStream(&bodyStream);
    }
    // Back to the condition: over the body, the Jump, the If, the Not and the
    // condition (11 = Not 1 + If 5 + Jump 5 bytes).
    const int back = -static_cast<int>(conditionStream.Size()) - static_cast<int>(bodyStream.Size()) - 11;
    // The offset is taken before the Jump is appended, as the 11 already includes it. With an
    // 8-byte condition and 20 bytes of body and step, the Jump goes back 39 and the If skips 25,
    // which leaves the loop.
    FActionJump(static_cast<int16_t>(back)).WriteToSWFStream(&bodyStream);
    stream->Append(conditionStream);
    stream->WriteByte(0x12);
    FActionIf(static_cast<int16_t>(bodyStream.Size())).WriteToSWFStream(stream);
    stream->Append(bodyStream);
}

FMyActionDefineFunction::FMyActionDefineFunction(FString* name, FActionRecord* first) : m_name(name)
{
    m_body.AddAction(first);
}

void FMyActionDefineFunction::AddParam(FString* name)
{
    if (name != nullptr) {
        m_params.emplace_back(name);
    }
}

void FMyActionDefineFunction::AddAction(FActionRecord* action)
{
    m_body.AddAction(action);
}

// The record's own length covers the header alone: name, parameter count, parameters and body
// size. The body follows outside that length, and the header's last word tells how long it is. A
// null name is written as an empty string, which makes the function anonymous.
void FMyActionDefineFunction::WriteToSWFStream(FSWFStream* stream)
{
    FSWFStream body;
    m_body.WriteToSWFStream(&body);
    FSWFStream header;
    (m_name ? *m_name : FString("")).WriteToSWFStream(&header);
    header.WriteWord(static_cast<uint32_t>(m_params.size()));
    for (auto& param : m_params) {
        param->WriteToSWFStream(&header);
    }
    header.WriteWord(static_cast<uint32_t>(body.Size()));
    stream->WriteByte(0x9B);
    stream->WriteWord(static_cast<uint32_t>(header.Size()));
    stream->Append(header);
    stream->Append(body);
}

void FMyActionDoOp::WriteToSWFStream(FSWFStream* stream)
{
    struct Op {
        const char* text;
        std::vector<uint8_t> codes;
    };
    // Operators without a code of their own are built from Less (0x48), Equals (0x49), StackSwap
    // (0x4D) and Not (0x12). For example a <= b becomes "not b < a": swap, less, not. A text that
    // is not in the table writes no operator code.
    static const Op ops[] = {
        {"+", {0x47}},        {"-", {0x0B}},       {"/", {0x0D}},        {"*", {0x0C}},
        {"==", {0x49}},       {"<", {0x48}},       {"%", {0x3F}},        {"&", {0x60}},
        {"|", {0x61}},        {"^", {0x62}},       {"<<", {0x63}},       {">>", {0x64}},
        {"&&", {0x10}},       {"||", {0x11}},      {"!=", {0x49, 0x12}}, {"<=", {0x4D, 0x48, 0x12}},
        {">=", {0x48, 0x12}}, {">", {0x4D, 0x48}},
    };
    for (const Op& op : ops) {
        if (m_op == op.text) {
            stream->WriteBytes(op.codes.data(), op.codes.size());
            break;
        }
    }
    // Negation adds a Not after the operator's codes, so a negated "!=" ends in two.
    if (m_negate) {
        stream->WriteByte(0x12);
    }
}

MyFDTSoundStreamHead2::MyFDTSoundStreamHead2(unsigned char playback, unsigned char compression,
                                             unsigned char sixteenBit, unsigned char stereo, unsigned char rate,
                                             unsigned short sampleCount)
    : m_playback(playback), m_compression(compression), m_sixteenBit(sixteenBit), m_stereo(stereo), m_rate(rate),
      m_sampleCount(sampleCount)
{
}

void MyFDTSoundStreamHead2::WriteToSWFStream(FSWFStream* stream)
{
    // The playback byte arrives already packed. The four bit fields add up to 8 bits, so the
    // sample count starts on a byte boundary.
    FWriteTag(stream, kTagSoundStreamHead2, [this](FSWFStream* body) {
        body->WriteByte(m_playback);
        body->WriteBits(m_compression, 4);
        body->WriteBits(m_rate, 2);
        body->WriteBits(m_sixteenBit, 1);
        body->WriteBits(m_stereo, 1);
        body->WriteWord(m_sampleCount);
    });
}

void MyFDTSoundStreamBlock_PCM::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagSoundStreamBlock, [this](FSWFStream* body) {
        if (m_bytes) {
            body->WriteBytes(m_bytes.get(), m_length);
        }
    });
}

MyFDTSoundStreamBlock_ADPCM::MyFDTSoundStreamBlock_ADPCM(unsigned char rate, unsigned char sixteenBit,
                                                         unsigned char stereo, unsigned long sampleCount,
                                                         const unsigned char* bytes, unsigned long length,
                                                         int bitsPerSample)
    : FDTDefineSoundADPCM(StreamedSound{}, rate, sixteenBit, stereo, static_cast<uint32_t>(sampleCount), bytes,
                          static_cast<uint32_t>(length), bitsPerSample)
{
}

void MyFDTSoundStreamBlock_ADPCM::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagSoundStreamBlock,
              [this](FSWFStream* body) { body->WriteBytes(EncodedData().data(), EncodedData().size()); });
}

MyFDTSoundStreamBlock_MP3::MyFDTSoundStreamBlock_MP3(unsigned long length, unsigned char* bytes,
                                                     unsigned short sampleCount, short seekSamples)
    : m_length(length), m_bytes(bytes), m_sampleCount(sampleCount), m_seekSamples(seekSamples)
{
}

void MyFDTSoundStreamBlock_MP3::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagSoundStreamBlock, [this](FSWFStream* body) {
        body->WriteWord(m_sampleCount);
        // A negative seek keeps its two's complement bits: -1 is written as 0xFFFF. Both words are
        // written even when there is no sound data.
        body->WriteWord(static_cast<uint16_t>(m_seekSamples));
        if (m_bytes && m_length > 0) {
            body->WriteBytes(m_bytes.get(), m_length);
        }
    });
}

MyFDTVideoStream::MyFDTVideoStream(int frames, int width, int height, int deblocking, int smoothing)
    : m_frames(frames), m_width(width), m_height(height), m_deblocking(deblocking), m_smoothing(smoothing)
{
    // The id is taken at construction, not when writing, so other records can refer to the stream
    // before it is written, and the order of construction decides the numbering.
    m_characterId = FObjCollection::Increment();
}

void MyFDTVideoStream::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDefineVideoStream, [this](FSWFStream* body) {
        body->WriteWord(m_characterId);
        body->WriteWord(static_cast<uint32_t>(m_frames));
        body->WriteWord(static_cast<uint32_t>(m_width));
        body->WriteWord(static_cast<uint32_t>(m_height));
        // Five zero bits, two for deblocking and one for smoothing fill one byte; deblocking
        // therefore has room for 0 to 3.
        body->WriteBits(0, 5);
        body->WriteBits(static_cast<uint32_t>(m_deblocking), 2);
        body->WriteBits(static_cast<uint32_t>(m_smoothing), 1);
    });
}

void FDTCustomTag::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, static_cast<uint16_t>(m_code), [this](FSWFStream* body) {
        body->WriteBytes(m_text.data(), m_text.size());
        // The ending 0 is written for an empty text too, so the body has at least one byte.
        body->WriteByte(0);
    });
}
