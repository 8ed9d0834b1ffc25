#pragma once

#include <string>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/SlideInfo.h"

namespace VyrCapture {

class PresentationDataPoller;

// Writes each slide's title, body and notes as UTF-8 text records into three
// stream files (folder + name each), flushing each record at once. A missing
// text writes nothing to its file. The slot's hand-over is left to the
// poller's write step.
class PresentationDataWriter : public Handler<PresentationDataPoller, SlideInfo> {
public:
    typedef BinaryWriter<PresentationDataPoller, std::string> TextWriter;

    PresentationDataWriter(const std::string& folder, const std::string& titlesName, const std::string& textsName,
                           const std::string& notesName);
    ~PresentationDataWriter() override;
    PresentationDataWriter(const PresentationDataWriter&) = delete;
    PresentationDataWriter& operator=(const PresentationDataWriter&) = delete;

    void event(PresentationDataPoller* input, Buffer<SlideInfo>* slot) override;

    void startCapture() override;
    void stopCapture() override;
    void stoppingCapture() override {}
    void pauseCapture(double) override {}
    void unpauseCapture() override {}
    void addInput(PresentationDataPoller*) override {}
    double pausingCapture(double) override { return 0.0; }
    double maxSecondsRecorded() const override { return 0.0; }
    double minSecondsRecorded() const override { return 0.0; }
    double pauseBufferLength() override { return 0.0; }
    int32_t getNumScreenFramesWritten() override { return 0; }

    TextWriter* titles() const { return m_writers[0]; }
    TextWriter* texts() const { return m_writers[1]; }
    TextWriter* notes() const { return m_writers[2]; }

private:
    std::string m_folder;
    std::string m_titlesName;
    std::string m_textsName;
    std::string m_notesName;
    TextWriter* m_writers[3];
};

}  // namespace VyrCapture
