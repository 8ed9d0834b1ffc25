#include "swf/SWFRecords.h"

#include <cstdarg>
#include <cstring>

MyFActionPushVariable::MyFActionPushVariable(const char* name, unsigned int value)
    : name_(name != nullptr ? name : ""), value_(value)
{
}

void MyFActionPushVariable::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(0x96);
    stream->WriteWord(static_cast<uint32_t>(name_.size() + 7));
    stream->WriteByte(0x00);
    stream->WriteBytes(name_.data(), name_.size());
    stream->WriteByte(0x00);
    stream->WriteByte(0x07);
    stream->WriteDWord(value_);
}

MyFActionPushMemory::MyFActionPushMemory(const unsigned char* data, unsigned int length) : data_(length + 1, 0)
{
    if (data != nullptr) {
        std::memcpy(data_.data(), data, length);
    }
}

void MyFActionPushMemory::WriteToSWFStream(FSWFStream* stream)
{
    const size_t length = data_.size() - 1;
    stream->WriteByte(0x96);
    stream->WriteWord(static_cast<uint32_t>(length + 2));
    stream->WriteByte(0x00);
    stream->WriteBytes(data_.data(), length);
    stream->WriteByte(0x00);
}

FMyActionList::FMyActionList(FActionRecord* first, ...)
{
    va_list records;
    va_start(records, first);
    for (FActionRecord* r = first; r != nullptr; r = va_arg(records, FActionRecord*)) {
        actions_.emplace_back(r);
    }
    va_end(records);
}

void FMyActionList::AddAction(FActionRecord* action)
{
    if (action != nullptr) {
        actions_.emplace_back(action);
    }
}

void FMyActionList::WriteToSWFStream(FSWFStream* stream)
{
    for (auto& action : actions_) {
        action->WriteToSWFStream(stream);
    }
}

FMyActionIf::FMyActionIf(FActionRecord* then, FActionRecord* otherwise)
{
    then_.AddAction(then);
    otherwise_.AddAction(otherwise);
}

void FMyActionIf::AddAction(FActionRecord* action)
{
    then_.AddAction(action);
}

void FMyActionIf::WriteToSWFStream(FSWFStream* stream)
{
    FSWFStream thenStream, otherwiseStream;
    then_.WriteToSWFStream(&thenStream);
    otherwise_.WriteToSWFStream(&otherwiseStream);
    stream->WriteByte(0x12);  // Not: branch over the then-list when the condition fails
    if (otherwiseStream.Size() > 0) {
        FActionJump(static_cast<int16_t>(otherwiseStream.Size())).WriteToSWFStream(&thenStream);
    }
    FActionIf(static_cast<int16_t>(thenStream.Size())).WriteToSWFStream(stream);
    stream->Append(thenStream);
    stream->Append(otherwiseStream);
}

FMyActionForLoop::FMyActionForLoop(FActionRecord* init, FActionRecord* condition, FActionRecord* step,
                                   FActionRecord* body)
    : init_(init), condition_(condition), step_(step), body_(body)
{
}

void FMyActionForLoop::WriteToSWFStream(FSWFStream* stream)
{
    if (init_) {
        init_->WriteToSWFStream(stream);
    }
    FSWFStream conditionStream, bodyStream;
    if (condition_) {
        condition_->WriteToSWFStream(&conditionStream);
    }
    if (body_) {
        body_->WriteToSWFStream(&bodyStream);
    }
    if (step_) {
        step_->WriteToSWFStream(&bodyStream);
    }
    // Back to the condition: over the body, the Jump, the If, the Not and the
    // condition (11 = Not 1 + If 5 + Jump 5 bytes).
    const int back = -static_cast<int>(conditionStream.Size()) - static_cast<int>(bodyStream.Size()) - 11;
    FActionJump(static_cast<int16_t>(back)).WriteToSWFStream(&bodyStream);
    stream->Append(conditionStream);
    stream->WriteByte(0x12);
    FActionIf(static_cast<int16_t>(bodyStream.Size())).WriteToSWFStream(stream);
    stream->Append(bodyStream);
}

FMyActionDefineFunction::FMyActionDefineFunction(FString* name, FActionRecord* first) : name_(name)
{
    body_.AddAction(first);
}

void FMyActionDefineFunction::AddParam(FString* name)
{
    if (name != nullptr) {
        params_.emplace_back(name);
    }
}

void FMyActionDefineFunction::AddAction(FActionRecord* action)
{
    body_.AddAction(action);
}

void FMyActionDefineFunction::WriteToSWFStream(FSWFStream* stream)
{
    FSWFStream body;
    body_.WriteToSWFStream(&body);
    FSWFStream header;
    (name_ ? *name_ : FString("")).WriteToSWFStream(&header);
    header.WriteWord(static_cast<uint32_t>(params_.size()));
    for (auto& param : params_) {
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
    static const Op ops[] = {
        {"+", {0x47}},        {"-", {0x0B}},        {"/", {0x0D}},  {"*", {0x0C}},  {"==", {0x49}},
        {"<", {0x48}},        {"%", {0x3F}},        {"&", {0x60}},  {"|", {0x61}},  {"^", {0x62}},
        {"<<", {0x63}},       {">>", {0x64}},       {"&&", {0x10}}, {"||", {0x11}}, {"!=", {0x49, 0x12}},
        {"<=", {0x4D, 0x48, 0x12}}, {">=", {0x48, 0x12}}, {">", {0x4D, 0x48}},
    };
    for (const Op& op : ops) {
        if (op_ == op.text) {
            stream->WriteBytes(op.codes.data(), op.codes.size());
            break;
        }
    }
    if (negate_) {
        stream->WriteByte(0x12);
    }
}

MyFDTSoundStreamHead2::MyFDTSoundStreamHead2(unsigned char playback, unsigned char compression,
                                             unsigned char sixteenBit, unsigned char stereo, unsigned char rate,
                                             unsigned short sampleCount)
    : playback_(playback),
      compression_(compression),
      sixteenBit_(sixteenBit),
      stereo_(stereo),
      rate_(rate),
      sampleCount_(sampleCount)
{
}

void MyFDTSoundStreamHead2::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagSoundStreamHead2, [this](FSWFStream* body) {
        body->WriteByte(playback_);
        body->WriteBits(compression_, 4);
        body->WriteBits(rate_, 2);
        body->WriteBits(sixteenBit_, 1);
        body->WriteBits(stereo_, 1);
        body->WriteWord(sampleCount_);
    });
}

void MyFDTSoundStreamBlock_PCM::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagSoundStreamBlock, [this](FSWFStream* body) {
        if (bytes_) {
            body->WriteBytes(bytes_.get(), length_);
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
    : length_(length), bytes_(bytes), sampleCount_(sampleCount), seekSamples_(seekSamples)
{
}

void MyFDTSoundStreamBlock_MP3::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagSoundStreamBlock, [this](FSWFStream* body) {
        body->WriteWord(sampleCount_);
        body->WriteWord(static_cast<uint16_t>(seekSamples_));
        if (bytes_ && length_ > 0) {
            body->WriteBytes(bytes_.get(), length_);
        }
    });
}

MyFDTVideoStream::MyFDTVideoStream(int frames, int width, int height, int deblocking, int smoothing)
    : frames_(frames), width_(width), height_(height), deblocking_(deblocking), smoothing_(smoothing)
{
    characterId_ = FObjCollection::Increment();
}

void MyFDTVideoStream::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDefineVideoStream, [this](FSWFStream* body) {
        body->WriteWord(characterId_);
        body->WriteWord(static_cast<uint32_t>(frames_));
        body->WriteWord(static_cast<uint32_t>(width_));
        body->WriteWord(static_cast<uint32_t>(height_));
        body->WriteBits(0, 5);
        body->WriteBits(static_cast<uint32_t>(deblocking_), 2);
        body->WriteBits(static_cast<uint32_t>(smoothing_), 1);
    });
}

void FDTCustomTag::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, static_cast<uint16_t>(code_), [this](FSWFStream* body) {
        body->WriteBytes(text_.data(), text_.size());
        body->WriteByte(0);
    });
}
