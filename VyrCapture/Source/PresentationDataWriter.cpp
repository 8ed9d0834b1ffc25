/*
 * Splits each slide event into up to three text records and passes them to three file writers.
 * Names, writers and texts are matched by index alone, so their arrays must keep the same order:
 * titles, texts, notes. The writers are retained in the constructor and released in the
 * destructor, and capture start and stop go to all three.
 */
#include "VyrCapture/Source/PresentationDataWriter.h"

namespace VyrCapture {

PresentationDataWriter::PresentationDataWriter(const std::string& folder, const std::string& titlesName,
                                               const std::string& textsName, const std::string& notesName)
    : m_folder(folder), m_titlesName(titlesName), m_textsName(textsName), m_notesName(notesName)
{
    const std::string* names[3] = {&m_titlesName, &m_textsName, &m_notesName};
    for (int i = 0; i < 3; ++i) {
        m_writers[i] = new TextWriter(m_folder + *names[i]);
        m_writers[i]->retain();
    }
}

PresentationDataWriter::~PresentationDataWriter()
{
    for (TextWriter* writer : m_writers) {
        writer->release();
    }
}

void PresentationDataWriter::startCapture()
{
    for (TextWriter* writer : m_writers) {
        writer->startCapture();
    }
}

void PresentationDataWriter::stopCapture()
{
    for (TextWriter* writer : m_writers) {
        writer->stopCapture();
    }
}

void PresentationDataWriter::event(PresentationDataPoller* input, Buffer<SlideInfo>* slot)
{
    const CFStringRef texts[3] = {slot->value.title(), slot->value.body(), slot->value.notes()};
    for (int i = 0; i < 3; ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        Buffer<std::string> record;
        record.value = utf8Text(texts[i]);
        record.time = slot->time;
        // The record is local and comes from no ring, so its capture step is gone through here
        // before the writer gets it.
        record.handover.lockForCapture();
        record.handover.unlockFromCapture();
        m_writers[i]->event(input, &record);
        m_writers[i]->flush();
    }
}

}  // namespace VyrCapture
