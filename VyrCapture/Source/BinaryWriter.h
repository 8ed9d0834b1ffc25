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
template <class Input, class T> class Handler : public CaptureHandler {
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
template <class Input, class T> class BinaryWriter : public Handler<Input, T> {
public:
    explicit BinaryWriter(const std::string& path, Clock* clock = systemClock())
        : m_path(path), m_file(clock), m_out(&m_file), m_startTime(0.0), m_clock(clock)
    {
    }
    ~BinaryWriter() override { m_file.close(); }

    const std::string& path() const { return m_path; }
    double startTime() const { return m_startTime; }

    // Takes the file for the recording from now on (see StreamFileBuf::claim):
    // for a file in a folder that others share. Throws VyrException with the
    // reason, naming the file, when it cannot be had. With `claims` the file
    // stays locked there until the recording is over.
    void claim(ClaimedFiles* claims = nullptr)
    {
        std::string reason;
        if (!m_file.claim(m_path, &reason, claims)) {
            throw VyrException(reason);
        }
    }

    void startCapture() override
    {
        m_out.clear();
        if (!m_file.open(m_path)) {
            PlatformFoundation::SystemLog("Could not open the metadata stream %s: %s", m_path.c_str(),
                                          std::strerror(m_file.error()));
        }
        m_startTime = m_clock->now();
        char header[kBinaryFileHeaderSize];
        makeBinaryFileHeader(m_startTime, header);
        m_out.write(header, kBinaryFileHeaderSize);
        // On disk at once: a stream of a recording that is killed is a valid
        // file from the start.
        m_out.flush();
    }

    void event(Input*, Buffer<T>* slot) override
    {
        slot->handover.lockForWriting();
        // The record is put together first and handed to the file in one
        // write, so that the flushing thread never writes half of it.
        m_record.str(std::string());
        binaryWrite<double>(slot->time, &m_record);
        binaryWrite<T>(slot->value, &m_record);
        const std::string_view bytes = m_record.view();
        m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        slot->handover.unlockFromWriting();
        m_file.flushIfDue();
    }

    // Hands what is buffered to the file now (a writer that must keep every
    // record on disk as it comes calls it after each event).
    void flush() { m_out.flush(); }

    void stopCapture() override
    {
        bool wasOpen = m_file.isOpen();
        if (!m_file.close() && wasOpen) {
            PlatformFoundation::SystemLog("Could not write the metadata stream %s: %s", m_path.c_str(),
                                          std::strerror(m_file.error()));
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
    std::string m_path;
    StreamFileBuf m_file;
    std::ostream m_out;
    std::ostringstream m_record;  // the record being put together
    double m_startTime;
    Clock* m_clock;
};

}  // namespace VyrCapture
