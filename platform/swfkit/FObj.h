// The SWF kit's objects: tags, action records and the value types they are
// made of (strings, colours, rectangles, matrices, colour transforms), and the
// collection that holds a movie's tags in order and writes the movie file.
// Every object writes itself into an FSWFStream; multi-byte numbers are
// little-endian as the SWF format requires.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/swfkit/FSWFStream.h"

// SWF tag codes used by the kit and its users.
enum FTagCode : uint16_t {
    kTagEnd = 0,
    kTagShowFrame = 1,
    kTagDefineShape = 2,
    kTagPlaceObject = 4,
    kTagRemoveObject = 5,
    kTagDoAction = 12,
    kTagDefineSound = 14,
    kTagSoundStreamBlock = 19,
    kTagDefineBitsLossless = 20,
    kTagPlaceObject2 = 26,
    kTagRemoveObject2 = 28,
    kTagDefineShape3 = 32,
    kTagDefineButton2 = 34,
    kTagDefineBitsLossless2 = 36,
    kTagDefineSprite = 39,
    kTagSoundStreamHead2 = 45,
    kTagDefineVideoStream = 60,
    kTagFileAttributes = 69,
};

// A zero-terminated string.
class FString {
public:
    explicit FString(const char* text) : m_text(text != nullptr ? text : "") {}
    explicit FString(std::string text) : m_text(std::move(text)) {}
    const std::string& Text() const { return m_text; }
    size_t Length() const { return m_text.size(); }
    // The bytes and a terminating 0.
    void WriteToSWFStream(FSWFStream* stream) const;

private:
    std::string m_text;
};

// A colour: RGB, or RGBA where the structure asks for alpha.
class FColor {
public:
    FColor(uint8_t red = 0, uint8_t green = 0, uint8_t blue = 0, uint8_t alpha = 0xFF)
        : m_red(red), m_green(green), m_blue(blue), m_alpha(alpha)
    {
    }
    void WriteToSWFStream(FSWFStream* stream, bool withAlpha) const;
    uint8_t m_red, m_green, m_blue, m_alpha;
};

struct FRGB {
    uint8_t red, green, blue;
};
struct FRGBA {
    uint8_t red, green, blue, alpha;
};

// A rectangle in twips: a 5-bit field width, then xmin, xmax, ymin, ymax.
class FRect {
public:
    FRect(int32_t xmin = 0, int32_t ymin = 0, int32_t xmax = 0, int32_t ymax = 0)
        : m_xmin(xmin), m_ymin(ymin), m_xmax(xmax), m_ymax(ymax)
    {
    }
    void WriteToSWFStream(FSWFStream* stream) const;
    int32_t m_xmin, m_ymin, m_xmax, m_ymax;
};

// A transformation matrix: optional scale (16.16 fixed point), optional
// rotation and skew (16.16), and a translation in twips.
class FMatrix {
public:
    // The identity.
    FMatrix() = default;
    FMatrix(bool hasScale, int32_t scaleX, int32_t scaleY, bool hasRotate, int32_t rotateSkew0, int32_t rotateSkew1,
            int32_t translateX, int32_t translateY);
    void WriteToSWFStream(FSWFStream* stream) const;

private:
    bool m_hasScale = false;
    int32_t m_scaleX = 0, m_scaleY = 0;
    bool m_hasRotate = false;
    int32_t m_skew0 = 0, m_skew1 = 0;
    int32_t m_translateX = 0, m_translateY = 0;
};

// A colour transform with alpha: optional multiply and add terms.
class FCXFormWAlpha {
public:
    FCXFormWAlpha(bool hasAdd, bool hasMult, int32_t redMult = 256, int32_t greenMult = 256, int32_t blueMult = 256,
                  int32_t alphaMult = 256, int32_t redAdd = 0, int32_t greenAdd = 0, int32_t blueAdd = 0,
                  int32_t alphaAdd = 0);
    void WriteToSWFStream(FSWFStream* stream) const;

private:
    bool m_hasAdd, m_hasMult;
    int32_t m_mult[4];
    int32_t m_add[4];
};
using FCXForm = FCXFormWAlpha;

// One action record of a DoAction or button action list.
class FActionRecord {
public:
    virtual ~FActionRecord() = default;
    virtual void WriteToSWFStream(FSWFStream* stream) = 0;
};

// Any object of a movie's tag list.
class FObj {
public:
    virtual ~FObj() = default;
    virtual void WriteToSWFStream(FSWFStream* stream) = 0;
    virtual bool IsShowFrame() { return false; }
};

// A defining tag: one with a character id.
class FDT : public FObj {
public:
    virtual uint16_t ID() { return m_characterId; }

protected:
    uint16_t m_characterId = 0;
};

// A control tag.
class FCT : public FObj {};

// The tags of one movie, in order; owns them.
class FObjCollection {
public:
    FObjCollection() = default;
    ~FObjCollection() = default;
    FObjCollection(const FObjCollection&) = delete;
    FObjCollection& operator=(const FObjCollection&) = delete;

    void AddFObj(FObj* object);
    // Puts a tag before the one at index (at the end when index is Count());
    // the collection owns it.
    void InsertFObj(size_t index, FObj* object);
    // The process-wide 16-bit character id counter: adds one and returns the
    // new value (65535 is followed by 0). Defining tags take their ids here.
    static uint16_t Increment();
    // The counter's current value, the id given last.
    static uint16_t CurrentId();
    // Writes the header (signature "FWS", the version, the file length, the
    // stage rectangle (0, 0, width, height) in twips, the frame rate in 8.8
    // fixed point, the count of ShowFrame tags up to 65535), every tag and an
    // End tag to path, opened anew. Resets the id counter to 0. False when the
    // file cannot be opened or written whole (nothing is written then, or the
    // file is incomplete).
    bool CreateMovie(const char* path, long width, long height, unsigned long fps, unsigned char version);

    size_t Count() const { return m_objects.size(); }
    FObj* At(size_t i) const { return m_objects[i].get(); }
    // The count of ShowFrame tags added so far.
    uint32_t FrameCount() const { return m_frameCount; }

private:
    std::vector<std::unique_ptr<FObj>> m_objects;
    uint32_t m_frameCount = 0;
};

// The end of a frame.
class FCTShowFrame : public FCT {
public:
    void WriteToSWFStream(FSWFStream* stream) override;
    bool IsShowFrame() override { return true; }
};

// Places, moves or replaces a character on the display list (tag 26).
class FCTPlaceObject2 : public FCT {
public:
    // The matrix, colour transform and name are owned; each may be none.
    FCTPlaceObject2(bool hasClipDepth, bool hasRatio, bool hasCharacter, bool move, uint16_t depth,
                    uint16_t characterId, FMatrix* matrix, FCXFormWAlpha* colourTransform, uint16_t ratio,
                    FString* name, uint16_t clipDepth);
    void WriteToSWFStream(FSWFStream* stream) override;
    uint16_t Depth() const { return m_depth; }
    void SetDepth(uint16_t depth) { m_depth = depth; }

private:
    bool m_hasClipDepth, m_hasRatio, m_hasCharacter, m_move;
    uint16_t m_depth, m_characterId;
    std::unique_ptr<FMatrix> m_matrix;
    std::unique_ptr<FCXFormWAlpha> m_colourTransform;
    uint16_t m_ratio;
    std::unique_ptr<FString> m_name;
    uint16_t m_clipDepth;
};

// Removes the character at a depth (tag 28).
class FCTRemoveObject2 : public FCT {
public:
    explicit FCTRemoveObject2(uint16_t depth) : m_depth(depth) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    uint16_t m_depth;
};

// A list of actions run with the frame (tag 12); ends with action code 0.
class FCTDoAction : public FCT {
public:
    FCTDoAction() = default;
    // Owns the record.
    void AddAction(FActionRecord* action);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    std::vector<std::unique_ptr<FActionRecord>> m_actions;
};

// Writes one tag of `code` whose body `writeBody` fills: the helper of every
// tag class.
template <class F> void FWriteTag(FSWFStream* stream, uint16_t code, F writeBody, bool forceLongHeader = false)
{
    FSWFStream body;
    writeBody(&body);
    const uint32_t length = static_cast<uint32_t>(body.Size());
    stream->AppendTag(code, length, &body, forceLongHeader);
}
