// Action and tag records that the SWF writer and the controller merge add to
// the kit: single-byte actions, pushes, conditionals, loops, functions and
// operators, the streamed-sound and video-stream tags, a tag of application
// text and two DoAction conveniences. Each record is owned by the container
// it is handed to and writes itself with WriteToSWFStream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/swfkit/SWFKit.h"

// One action code byte, no fields.
template <unsigned char Code> class FMyActionJustWriteASingleByte : public FActionRecord {
public:
    void WriteToSWFStream(FSWFStream* stream) override { stream->WriteByte(Code); }
};

class FActionGetVariable : public FMyActionJustWriteASingleByte<0x1C> {};
class FActionSetVariable : public FMyActionJustWriteASingleByte<0x1D> {};
class FActionSetMember : public FMyActionJustWriteASingleByte<0x4F> {};
class FActionNot : public FMyActionJustWriteASingleByte<0x12> {};
class FActionPlay : public FMyActionJustWriteASingleByte<0x06> {};
class FActionPop : public FMyActionJustWriteASingleByte<0x17> {};
class FActionStop : public FMyActionJustWriteASingleByte<0x07> {};
class FActionCallMethod : public FMyActionJustWriteASingleByte<(unsigned char)82> {};
class FActionStackSwap : public FMyActionJustWriteASingleByte<(unsigned char)77> {};

// Pushes a name (string) and an integer.
class MyFActionPushVariable : public FActionRecord {
public:
    MyFActionPushVariable(const char* name, unsigned int value);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::string m_name;
    uint32_t m_value;
};

// Pushes raw bytes as one string value; data laid out as "a", 0, 0, "b"
// pushes the two strings a and b.
class MyFActionPushMemory : public FActionRecord {
public:
    MyFActionPushMemory(const unsigned char* data, unsigned int length);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::vector<uint8_t> m_data;
};

// Records written one after the other.
class FMyActionList : public FActionRecord {
public:
    FMyActionList() = default;
    // The records given, up to a null.
    explicit FMyActionList(FActionRecord* first, ...);
    virtual void AddAction(FActionRecord* action);
    virtual bool HasActions() const { return !m_actions.empty(); }
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::vector<std::unique_ptr<FActionRecord>> m_actions;
};

// Sets a variable: push the name, push the value, SetVariable.
template <class T> class FMyActionSetVariable;

template <> class FMyActionSetVariable<float> : public FMyActionList {
public:
    FMyActionSetVariable(FString* name, float value)
    {
        FMyActionList::AddAction(new FActionPush(name));
        FMyActionList::AddAction(new FActionPush(value));
        FMyActionList::AddAction(new FActionSetVariable());
    }
};

// With the condition on the stack: the then-list when it holds, else the
// otherwise-list.
class FMyActionIf : public FActionRecord {
public:
    FMyActionIf(FActionRecord* then, FActionRecord* otherwise);
    virtual void AddAction(FActionRecord* action);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    FMyActionList m_then;
    FMyActionList m_otherwise;
};

// init; while (condition) { body; step; }
class FMyActionForLoop : public FActionRecord {
public:
    FMyActionForLoop(FActionRecord* init, FActionRecord* condition, FActionRecord* step, FActionRecord* body);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::unique_ptr<FActionRecord> m_init, m_condition, m_step, m_body;
};

// DefineFunction (0x9B): name, parameters and body.
class FMyActionDefineFunction : public FActionRecord {
public:
    FMyActionDefineFunction(FString* name, FActionRecord* first);
    virtual void AddParam(FString* name);
    virtual void AddAction(FActionRecord* action);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::unique_ptr<FString> m_name;
    std::vector<std::unique_ptr<FString>> m_params;
    FMyActionList m_body;
};

// A binary operator by its text, optionally negated.
class FMyActionDoOp : public FActionRecord {
public:
    FMyActionDoOp(const char* op, int negate) : m_op(op != nullptr ? op : ""), m_negate(negate != 0) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::string m_op;
    bool m_negate;
};

// SoundStreamHead2 (tag 45).
class MyFDTSoundStreamHead2 : public FDT {
public:
    MyFDTSoundStreamHead2(unsigned char playback, unsigned char compression, unsigned char sixteenBit,
                          unsigned char stereo, unsigned char rate, unsigned short sampleCount);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    unsigned char m_playback, m_compression, m_sixteenBit, m_stereo, m_rate;
    unsigned short m_sampleCount;
};

// One frame's uncompressed sound (tag 19); owns the bytes (allocated with
// new[]).
class MyFDTSoundStreamBlock_PCM : public FDT {
public:
    MyFDTSoundStreamBlock_PCM(unsigned long length, unsigned char* bytes) : m_length(length), m_bytes(bytes) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    unsigned long m_length;
    std::unique_ptr<unsigned char[]> m_bytes;
};

// One frame's sound as Flash ADPCM (tag 19), encoded when made.
class MyFDTSoundStreamBlock_ADPCM : public FDTDefineSoundADPCM {
public:
    MyFDTSoundStreamBlock_ADPCM(unsigned char rate, unsigned char sixteenBit, unsigned char stereo,
                                unsigned long sampleCount, const unsigned char* bytes, unsigned long length,
                                int bitsPerSample);
    void WriteToSWFStream(FSWFStream* stream) override;
};

// One frame's MP3 sound (tag 19); owns the bytes (allocated with new[]).
class MyFDTSoundStreamBlock_MP3 : public FDT {
public:
    MyFDTSoundStreamBlock_MP3(unsigned long length, unsigned char* bytes, unsigned short sampleCount,
                              short seekSamples);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    unsigned long m_length;
    std::unique_ptr<unsigned char[]> m_bytes;
    unsigned short m_sampleCount;
    short m_seekSamples;
};

// DefineVideoStream (tag 60) without a codec byte; takes the next id.
class MyFDTVideoStream : public FDT {
public:
    MyFDTVideoStream(int frames, int width, int height, int deblocking, int smoothing);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    int m_frames, m_width, m_height, m_deblocking, m_smoothing;
};

// A tag of any code whose body is a text and a 0.
class FDTCustomTag : public FDT {
public:
    FDTCustomTag(const char* text, int tagCode) : m_text(text != nullptr ? text : ""), m_code(tagCode) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::string m_text;
    int m_code;
};

class FCTMyDoAction : public FCTDoAction {
public:
    explicit FCTMyDoAction(FActionRecord* action) { AddAction(action); }
    explicit FCTMyDoAction(const char*) {}
};

// A DoAction that sets one variable.
template <class T> class FMySetVariable;

template <> class FMySetVariable<float> : public FCT {
public:
    FMySetVariable(FString* name, float value) { m_doAction.AddAction(new FMyActionSetVariable<float>(name, value)); }
    void WriteToSWFStream(FSWFStream* stream) override { m_doAction.WriteToSWFStream(stream); }

private:
    FCTDoAction m_doAction;
};
