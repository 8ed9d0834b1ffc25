#pragma once

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "VyrCapture/Source/BinaryWrite.h"
#include "VyrCapture/Source/Buffer.h"
#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/StreamFile.h"
#include "foundation/Clock.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

// The handler through which a poller or an input delivers its filled slots.
template <class Input, class T>
class Handler : public CaptureHandler {
public:
    virtual void addInput(Input* input) = 0;
    // Receives one filled slot.
    virtual void event(Input* input, Buffer<T>* slot) = 0;
};

// Writes one metadata stream file: the header at startCapture, then one record
// (time and value) for every slot it receives, until stopCapture.
//
// The header reaches the file at startCapture, every record at most
// StreamFileBuf::kFlushSeconds after it was written (so a killed recording
// loses only its last moments of metadata). The file is opened with
// O_NOFOLLOW. A file that cannot be opened or written (missing folder, full
// disk) is reported on the system log; the writer never throws once the
// recording runs (only claim does, while it is prepared) and later records
// are dropped. The start time comes from the clock given at construction (the
// absolute-time clock by default). The recorder starts handlers before inputs
// and stops them after, so one thread at a time writes the stream; a record
// reaches the file buffer in one write, which its flushing thread cannot split.
template <class Input, class T>
class BinaryWriter : public Handler<Input, T> {
public:
    explicit BinaryWriter(const std::string& path, Clock* clock = systemClock())
        : path_(path), file_(clock), out_(&file_), startTime_(0.0), clock_(clock) {}
    ~BinaryWriter() override { file_.close(); }

    const std::string& path() const { return path_; }
    double startTime() const { return startTime_; }

    // Takes the file for the recording from now on (see StreamFileBuf::claim):
    // for a file in a folder that others share. Throws VyrException with the
    // reason, naming the file, when it cannot be had.
    void claim() {
        std::string reason;
        if (!file_.claim(path_, &reason)) {
            throw VyrException(reason);
        }
    }

    void startCapture() override {
        out_.clear();
        if (!file_.open(path_)) {
            PlatformFoundation::SystemLog("Could not open the metadata stream %s: %s", path_.c_str(),
                       std::strerror(file_.error()));
        }
        startTime_ = clock_->now();
        char header[kBinaryFileHeaderSize];
        makeBinaryFileHeader(startTime_, header);
        out_.write(header, kBinaryFileHeaderSize);
        // On disk at once: a stream of a recording that is killed is a valid
        // file from the start.
        out_.flush();
    }

    void event(Input*, Buffer<T>* slot) override {
        slot->handover.lockForWriting();
        // The record is put together first and handed to the file in one
        // write, so that the flushing thread never writes half of it.
        record_.str(std::string());
        binaryWrite<double>(slot->time, &record_);
        binaryWrite<T>(slot->value, &record_);
        const std::string_view bytes = record_.view();
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        slot->handover.unlockFromWriting();
        file_.flushIfDue();
    }

    // Hands what is buffered to the file now (a writer that must keep every
    // record on disk as it comes calls it after each event).
    void flush() { out_.flush(); }

    void stopCapture() override {
        bool wasOpen = file_.isOpen();
        if (!file_.close() && wasOpen) {
            PlatformFoundation::SystemLog("Could not write the metadata stream %s: %s", path_.c_str(),
                       std::strerror(file_.error()));
        }
    }

    void stoppingCapture() override {}
    void pauseCapture(double) override {}
    void unpauseCapture() override {}
    void addInput(Input*) override {}
    double pausingCapture(double) override { return 0.0; }
    double maxSecondsRecorded() const override { return 0.0; }
    double minSecondsRecorded() const override { return 0.0; }
    double pauseBufferLength() override { return 0.0; }
    int32_t getNumScreenFramesWritten() override { return 0; }

private:
    std::string path_;
    StreamFileBuf file_;
    std::ostream out_;
    std::ostringstream record_;  // the record being put together
    double startTime_;
    Clock* clock_;
};

}  // namespace VyrCapture
