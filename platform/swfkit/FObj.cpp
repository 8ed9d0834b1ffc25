#include "platform/swfkit/FObj.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

std::atomic<uint16_t> gCharacterId{0};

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
    stream->WriteBytes(text_.data(), text_.size());
    stream->WriteByte(0);
}

void FColor::WriteToSWFStream(FSWFStream* stream, bool withAlpha) const
{
    stream->WriteByte(red_);
    stream->WriteByte(green_);
    stream->WriteByte(blue_);
    if (withAlpha) {
        stream->WriteByte(alpha_);
    }
}

void FRect::WriteToSWFStream(FSWFStream* stream) const
{
    const int bits = maxSignedBits({xmin_, xmax_, ymin_, ymax_});
    stream->WriteBits(static_cast<uint32_t>(bits), 5);
    stream->WriteBits(static_cast<uint32_t>(xmin_), bits);
    stream->WriteBits(static_cast<uint32_t>(xmax_), bits);
    stream->WriteBits(static_cast<uint32_t>(ymin_), bits);
    stream->WriteBits(static_cast<uint32_t>(ymax_), bits);
    stream->FlushBits();
}

FMatrix::FMatrix(bool hasScale, int32_t scaleX, int32_t scaleY, bool hasRotate, int32_t rotateSkew0,
                 int32_t rotateSkew1, int32_t translateX, int32_t translateY)
    : hasScale_(hasScale),
      scaleX_(scaleX),
      scaleY_(scaleY),
      hasRotate_(hasRotate),
      skew0_(rotateSkew0),
      skew1_(rotateSkew1),
      translateX_(translateX),
      translateY_(translateY)
{
}

void FMatrix::WriteToSWFStream(FSWFStream* stream) const
{
    stream->WriteBits(hasScale_ ? 1 : 0, 1);
    if (hasScale_) {
        const int bits = maxSignedBits({scaleX_, scaleY_});
        stream->WriteBits(static_cast<uint32_t>(bits), 5);
        stream->WriteBits(static_cast<uint32_t>(scaleX_), bits);
        stream->WriteBits(static_cast<uint32_t>(scaleY_), bits);
    }
    stream->WriteBits(hasRotate_ ? 1 : 0, 1);
    if (hasRotate_) {
        const int bits = maxSignedBits({skew0_, skew1_});
        stream->WriteBits(static_cast<uint32_t>(bits), 5);
        stream->WriteBits(static_cast<uint32_t>(skew0_), bits);
        stream->WriteBits(static_cast<uint32_t>(skew1_), bits);
    }
    const int bits = maxSignedBits({translateX_, translateY_});
    stream->WriteBits(static_cast<uint32_t>(bits), 5);
    stream->WriteBits(static_cast<uint32_t>(translateX_), bits);
    stream->WriteBits(static_cast<uint32_t>(translateY_), bits);
    stream->FlushBits();
}

FCXFormWAlpha::FCXFormWAlpha(bool hasAdd, bool hasMult, int32_t redMult, int32_t greenMult, int32_t blueMult,
                             int32_t alphaMult, int32_t redAdd, int32_t greenAdd, int32_t blueAdd, int32_t alphaAdd)
    : hasAdd_(hasAdd),
      hasMult_(hasMult),
      mult_{redMult, greenMult, blueMult, alphaMult},
      add_{redAdd, greenAdd, blueAdd, alphaAdd}
{
}

void FCXFormWAlpha::WriteToSWFStream(FSWFStream* stream) const
{
    int bits = 0;
    for (int i = 0; i < 4; ++i) {
        if (hasMult_) {
            bits = std::max(bits, FSWFStream::SignedBits(mult_[i]));
        }
        if (hasAdd_) {
            bits = std::max(bits, FSWFStream::SignedBits(add_[i]));
        }
    }
    stream->WriteBits(hasAdd_ ? 1 : 0, 1);
    stream->WriteBits(hasMult_ ? 1 : 0, 1);
    stream->WriteBits(static_cast<uint32_t>(bits), 4);
    if (hasMult_) {
        for (int32_t v : mult_) {
            stream->WriteBits(static_cast<uint32_t>(v), bits);
        }
    }
    if (hasAdd_) {
        for (int32_t v : add_) {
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
    if (object->IsShowFrame()) {
        ++frameCount_;
    }
    objects_.emplace_back(object);
}

uint16_t FObjCollection::Increment()
{
    return static_cast<uint16_t>(gCharacterId.fetch_add(1) + 1);
}

uint16_t FObjCollection::CurrentId()
{
    return gCharacterId.load();
}

bool FObjCollection::CreateMovie(const char* path, long width, long height, unsigned long fps,
                                 unsigned char version)
{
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
    header.WriteWord(static_cast<uint32_t>(fps << 8));
    header.WriteWord(std::min<uint32_t>(frameCount_, 0xFFFF));
    bool ok = writeAll(file, header.Memory());
    uint64_t length = header.Size();
    FSWFStream scratch;
    for (size_t i = 0; ok && i < objects_.size(); ++i) {
        scratch.Clear();
        objects_[i]->WriteToSWFStream(&scratch);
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
        ok = std::fseek(file, 4, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file) == 4;
    }
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

void FCTShowFrame::WriteToSWFStream(FSWFStream* stream)
{
    stream->AppendTag(kTagShowFrame, 0, nullptr);
}

FCTPlaceObject2::FCTPlaceObject2(bool hasClipDepth, bool hasRatio, bool hasCharacter, bool move, uint16_t depth,
                                 uint16_t characterId, FMatrix* matrix, FCXFormWAlpha* colourTransform,
                                 uint16_t ratio, FString* name, uint16_t clipDepth)
    : hasClipDepth_(hasClipDepth),
      hasRatio_(hasRatio),
      hasCharacter_(hasCharacter),
      move_(move),
      depth_(depth),
      characterId_(characterId),
      matrix_(matrix),
      colourTransform_(colourTransform),
      ratio_(ratio),
      name_(name),
      clipDepth_(clipDepth)
{
}

void FCTPlaceObject2::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagPlaceObject2, [this](FSWFStream* body) {
        uint8_t flags = 0;
        flags |= hasClipDepth_ ? 0x40 : 0;
        flags |= name_ ? 0x20 : 0;
        flags |= hasRatio_ ? 0x10 : 0;
        flags |= colourTransform_ ? 0x08 : 0;
        flags |= matrix_ ? 0x04 : 0;
        flags |= hasCharacter_ ? 0x02 : 0;
        flags |= move_ ? 0x01 : 0;
        body->WriteByte(flags);
        body->WriteWord(depth_);
        if (hasCharacter_) {
            body->WriteWord(characterId_);
        }
        if (matrix_) {
            matrix_->WriteToSWFStream(body);
        }
        if (colourTransform_) {
            colourTransform_->WriteToSWFStream(body);
        }
        if (hasRatio_) {
            body->WriteWord(ratio_);
        }
        if (name_) {
            name_->WriteToSWFStream(body);
        }
        if (hasClipDepth_) {
            body->WriteWord(clipDepth_);
        }
    });
}

void FCTRemoveObject2::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagRemoveObject2, [this](FSWFStream* body) { body->WriteWord(depth_); });
}

void FCTDoAction::AddAction(FActionRecord* action)
{
    if (action != nullptr) {
        actions_.emplace_back(action);
    }
}

void FCTDoAction::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDoAction, [this](FSWFStream* body) {
        for (auto& action : actions_) {
            action->WriteToSWFStream(body);
        }
        body->WriteByte(0);
    });
}
