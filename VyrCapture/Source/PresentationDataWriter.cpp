#include "VyrCapture/Source/PresentationDataWriter.h"

namespace VyrCapture {

PresentationDataWriter::PresentationDataWriter(const std::string& folder, const std::string& titlesName,
                                               const std::string& textsName, const std::string& notesName)
    : folder_(folder), titlesName_(titlesName), textsName_(textsName), notesName_(notesName) {
    const std::string* names[3] = {&titlesName_, &textsName_, &notesName_};
    for (int i = 0; i < 3; ++i) {
        writers_[i] = new TextWriter(folder_ + *names[i]);
        writers_[i]->retain();
    }
}

PresentationDataWriter::~PresentationDataWriter() {
    for (TextWriter* writer : writers_) {
        writer->release();
    }
}

void PresentationDataWriter::startCapture() {
    for (TextWriter* writer : writers_) {
        writer->startCapture();
    }
}

void PresentationDataWriter::stopCapture() {
    for (TextWriter* writer : writers_) {
        writer->stopCapture();
    }
}

void PresentationDataWriter::event(PresentationDataPoller* input, Buffer<SlideInfo>* slot) {
    const CFStringRef texts[3] = {slot->value.title(), slot->value.body(), slot->value.notes()};
    for (int i = 0; i < 3; ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        Buffer<std::string> record;
        record.value = utf8Text(texts[i]);
        record.time = slot->time;
        record.handover.lockForCapture();
        record.handover.unlockFromCapture();
        writers_[i]->event(input, &record);
        writers_[i]->flush();
    }
}

}  // namespace VyrCapture
