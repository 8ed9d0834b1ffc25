/*
 * Turns value types and tags into SWF bytes, and an ordered list of tags into a movie file. A
 * collection owns its tags and counts the frame ends as they come in; CreateMovie writes the
 * header, then lets each tag write itself into a reused memory stream that is copied to disk. A
 * tag's body is built in a stream of its own first, because the tag header in front of it states
 * its length. Rectangles, matrices and colour transforms end with a flush, so the next field
 * starts on a byte.
 */
#include "platform/swfkit/FObj.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Shared by all collections of the process. Being atomic, it gives concurrent callers different
// numbers until it wraps.
std::atomic<uint16_t> gCharacterId{0};

// Fields that share one width need the width of the most demanding value: {0, -1, 300} gives 10.
// When all are zero the result is 0, and the fields then take no bits at all.
int maxSignedBits(std::initializer_list<int32_t> values)
{
    int bits = 0;
    for (int32_t v : values) {
        bits = std::max(bits, FSWFStream::SignedBits(v));
    }
    return bits;
}

bool writeAll(FILE* file, const std::vector<uint8_t>& data)
{
    return data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
}

}  // namespace

void FString::WriteToSWFStream(FSWFStream* stream) const
{
    stream->WriteBytes(m_text.data(), m_text.size());
    stream->WriteByte(0);
}

void FColor::WriteToSWFStream(FSWFStream* stream, bool withAlpha) const
{
    stream->WriteByte(m_red);
    stream->WriteByte(m_green);
    stream->WriteByte(m_blue);
    if (withAlpha) {
        stream->WriteByte(m_alpha);
    }
}

// The four fields share one width, and the order is x pair, then y pair, unlike the constructor's.
// For (0, 0, 11000, 8000) the width is 15, so 5 + 4 x 15 = 65 bits are written and the flush pads
// them to 9 bytes.
void FRect::WriteToSWFStream(FSWFStream* stream) const
{
    const int bits = maxSignedBits({m_xmin, m_xmax, m_ymin, m_ymax});
    stream->WriteBits(static_cast<uint32_t>(bits), 5);
    stream->WriteBits(static_cast<uint32_t>(m_xmin), bits);
    stream->WriteBits(static_cast<uint32_t>(m_xmax), bits);
    stream->WriteBits(static_cast<uint32_t>(m_ymin), bits);
    stream->WriteBits(static_cast<uint32_t>(m_ymax), bits);
    stream->FlushBits();
}

FMatrix::FMatrix(bool hasScale, int32_t scaleX, int32_t scaleY, bool hasRotate, int32_t rotateSkew0,
                 int32_t rotateSkew1, int32_t translateX, int32_t translateY)
    : m_hasScale(hasScale), m_scaleX(scaleX), m_scaleY(scaleY), m_hasRotate(hasRotate), m_skew0(rotateSkew0),
      m_skew1(rotateSkew1), m_translateX(translateX), m_translateY(translateY)
{
}

void FMatrix::WriteToSWFStream(FSWFStream* stream) const
{
    stream->WriteBits(m_hasScale ? 1 : 0, 1);
    if (m_hasScale) {
        const int bits = maxSignedBits({m_scaleX, m_scaleY});
        stream->WriteBits(static_cast<uint32_t>(bits), 5);
        stream->WriteBits(static_cast<uint32_t>(m_scaleX), bits);
        stream->WriteBits(static_cast<uint32_t>(m_scaleY), bits);
    }
    stream->WriteBits(m_hasRotate ? 1 : 0, 1);
    if (m_hasRotate) {
        const int bits = maxSignedBits({m_skew0, m_skew1});
        stream->WriteBits(static_cast<uint32_t>(bits), 5);
        stream->WriteBits(static_cast<uint32_t>(m_skew0), bits);
        stream->WriteBits(static_cast<uint32_t>(m_skew1), bits);
    }
    const int bits = maxSignedBits({m_translateX, m_translateY});
    stream->WriteBits(static_cast<uint32_t>(bits), 5);
    stream->WriteBits(static_cast<uint32_t>(m_translateX), bits);
    stream->WriteBits(static_cast<uint32_t>(m_translateY), bits);
    stream->FlushBits();
}

FCXFormWAlpha::FCXFormWAlpha(bool hasAdd, bool hasMult, int32_t redMult, int32_t greenMult, int32_t blueMult,
                             int32_t alphaMult, int32_t redAdd, int32_t greenAdd, int32_t blueAdd, int32_t alphaAdd)
    : m_hasAdd(hasAdd),
      m_hasMult(hasMult), m_mult{redMult, greenMult, blueMult, alphaMult}, m_add{redAdd, greenAdd, blueAdd, alphaAdd}
{
}

void FCXFormWAlpha::WriteToSWFStream(FSWFStream* stream) const
{
    // Multiply and add terms share this one width, so it must cover both groups, but only those
    // present: a factor of 256 needs 10 bits and is not counted when there is no multiply part.
    int bits = 0;
    for (int i = 0; i < 4; ++i) {
        if (m_hasMult) {
            bits = std::max(bits, FSWFStream::SignedBits(m_mult[i]));
        }
        if (m_hasAdd) {
            bits = std::max(bits, FSWFStream::SignedBits(m_add[i]));
        }
    }
    stream->WriteBits(m_hasAdd ? 1 : 0, 1);
    stream->WriteBits(m_hasMult ? 1 : 0, 1);
    stream->WriteBits(static_cast<uint32_t>(bits), 4);
    // The values go multiply first, although the add flag comes before the multiply flag; the
    // format lays them out so.
    if (m_hasMult) {
        for (int32_t v : m_mult) {
            stream->WriteBits(static_cast<uint32_t>(v), bits);
        }
    }
    if (m_hasAdd) {
        for (int32_t v : m_add) {
            stream->WriteBits(static_cast<uint32_t>(v), bits);
        }
    }
    stream->FlushBits();
}

void FObjCollection::AddFObj(FObj* object)
{
    if (object == nullptr) {
        return;
    }
    // Counted on entry because the movie header, which holds the frame count, is written before
    // the tags.
    if (object->IsShowFrame()) {
        ++m_frameCount;
    }
    m_objects.emplace_back(object);
}

void FObjCollection::InsertFObj(size_t index, FObj* object)
{
    if (object == nullptr) {
        return;
    }
    if (object->IsShowFrame()) {
        ++m_frameCount;
    }
    // An index past the end is clamped, so the tag is then appended.
    m_objects.emplace(m_objects.begin() + static_cast<std::ptrdiff_t>(std::min(index, m_objects.size())), object);
}

uint16_t FObjCollection::Increment()
{
    // fetch_add returns the value before the addition, so 1 is added again to get the new id. The
    // first id after a reset is therefore 1.
    return static_cast<uint16_t>(gCharacterId.fetch_add(1) + 1);
}

uint16_t FObjCollection::CurrentId()
{
    return gCharacterId.load();
}

bool FObjCollection::CreateMovie(const char* path, long width, long height, unsigned long fps, unsigned char version)
{
    // The reset comes before the file is opened, so it happens even when opening fails. Tags made
    // earlier keep the ids they already took.
    gCharacterId.store(0);
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    FSWFStream header;
    header.WriteBytes("FWS", 3);
    header.WriteByte(version);
    header.WriteDWord(0);  // the file length, patched below
    FRect(0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)).WriteToSWFStream(&header);
    // The low byte is the fraction: 12 frames a second become 0x0C00, stored as 00 0C.
    header.WriteWord(static_cast<uint32_t>(fps << 8));
    header.WriteWord(std::min<uint32_t>(m_frameCount, 0xFFFF));
    bool ok = writeAll(file, header.Memory());
    uint64_t length = header.Size();
    FSWFStream scratch;
    for (size_t i = 0; ok && i < m_objects.size(); ++i) {
        // Clearing before each tag keeps just one tag's bytes in memory at a time; the running
        // length takes over the job of measuring the file.
        scratch.Clear();
        m_objects[i]->WriteToSWFStream(&scratch);
        ok = writeAll(file, scratch.Memory());
        length += scratch.Size();
    }
    if (ok) {
        scratch.Clear();
        scratch.WriteWord(0);  // End
        ok = writeAll(file, scratch.Memory());
        length += scratch.Size();
    }
    if (ok) {
        const uint32_t fileLength = static_cast<uint32_t>(std::min<uint64_t>(length, 0xFFFFFFFFu));
        const uint8_t bytes[4] = {static_cast<uint8_t>(fileLength), static_cast<uint8_t>(fileLength >> 8),
                                  static_cast<uint8_t>(fileLength >> 16), static_cast<uint8_t>(fileLength >> 24)};
        // Offset 4 skips the three signature bytes and the version. The length includes the header
        // and the End tag, so it can be filled in only after everything else is written.
        ok = std::fseek(file, 4, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file) == 4;
    }
    // The calls stand left of && so that they run even after an earlier failure; otherwise the
    // file would stay open. Their results count because buffered data may fail to reach the disk
    // only here.
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

void FCTShowFrame::WriteToSWFStream(FSWFStream* stream)
{
    // There is no body, so the tag is just its header: 1 x 64 + 0 = 64, the bytes 40 00.
    stream->AppendTag(kTagShowFrame, 0, nullptr);
}

FCTPlaceObject2::FCTPlaceObject2(bool hasClipDepth, bool hasRatio, bool hasCharacter, bool move, uint16_t depth,
                                 uint16_t characterId, FMatrix* matrix, FCXFormWAlpha* colourTransform, uint16_t ratio,
                                 FString* name, uint16_t clipDepth)
    : m_hasClipDepth(hasClipDepth), m_hasRatio(hasRatio), m_hasCharacter(hasCharacter), m_move(move), m_depth(depth),
      m_characterId(characterId), m_matrix(matrix), m_colourTransform(colourTransform), m_ratio(ratio), m_name(name),
      m_clipDepth(clipDepth)
{
}

void FCTPlaceObject2::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagPlaceObject2, [this](FSWFStream* body) {
        // A reader finds the optional fields only through these flags, so each flag must match a
        // condition below and the fields must keep this order. Matrix, colour transform and name
        // are flagged by their pointers, the others by the constructor's arguments. A move with
        // only a matrix gives 0x05, then the depth and the matrix.
        uint8_t flags = 0;
        flags |= m_hasClipDepth ? 0x40 : 0;
        flags |= m_name ? 0x20 : 0;
        flags |= m_hasRatio ? 0x10 : 0;
        flags |= m_colourTransform ? 0x08 : 0;
        flags |= m_matrix ? 0x04 : 0;
        flags |= m_hasCharacter ? 0x02 : 0;
        flags |= m_move ? 0x01 : 0;
        body->WriteByte(flags);
        body->WriteWord(m_depth);
        if (m_hasCharacter) {
            body->WriteWord(m_characterId);
        }
        if (m_matrix) {
            m_matrix->WriteToSWFStream(body);
        }
        if (m_colourTransform) {
            m_colourTransform->WriteToSWFStream(body);
        }
        if (m_hasRatio) {
            body->WriteWord(m_ratio);
        }
        if (m_name) {
            m_name->WriteToSWFStream(body);
        }
        if (m_hasClipDepth) {
            body->WriteWord(m_clipDepth);
        }
    });
}

void FCTRemoveObject2::WriteToSWFStream(FSWFStream* stream)
{
    // The body is the two depth bytes, so the header word is 28 x 64 + 2 = 1794, stored as 02 07.
    FWriteTag(stream, kTagRemoveObject2, [this](FSWFStream* body) { body->WriteWord(m_depth); });
}

void FCTDoAction::AddAction(FActionRecord* action)
{
    if (action != nullptr) {
        m_actions.emplace_back(action);
    }
}

void FCTDoAction::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDoAction, [this](FSWFStream* body) {
        for (auto& action : m_actions) {
            action->WriteToSWFStream(body);
        }
        body->WriteByte(0);
    });
}
