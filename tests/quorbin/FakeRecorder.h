#pragma once
// A recorder behind the recording API's interface for the program's tests:
// follows the API's states and flags, drives a real engine recorder without
// inputs (so that the status printer sees real engine state changes) and logs
// every call into a record the test keeps after the program deleted it.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/src/mac/Recorder.h"
#include "VyrCapture/Source/Recorder.h"
#include "foundation/Clock.h"

namespace QuorbinTest {

struct FakeRecorderScript {
    bool failPrepare = false;
    // Not empty: prepare fails by throwing this text (after ending aborted,
    // as the recording API does when its builder or engine throws).
    std::string throwInPrepare;
    // Text the bundler answers when a bundled recording stops ("" success).
    std::string bundleResult;
    // After this many wait-step queries of lastError while recording, an
    // input fails: last error inputErrorReason, asynch state idle. Negative:
    // never.
    int inputErrorAfterQueries = -1;
    std::string inputErrorReason = "ERROR";
    // Not empty: stop and abort end the recording but then fail with this
    // text, which also becomes the last error (as a writer that cannot
    // finish its file does in the real recorder).
    std::string stopError;
};

struct FakeRecorderLog {
    std::vector<std::string> calls;
    bool built = false;
    bool deleted = false;
    bool setupDone = false;
    bool bundleFlag = false;
    std::string outputPath;
};

class FakeRecorder : public Ostrel::Recorder {
public:
    FakeRecorder(FakeRecorderScript script, FakeRecorderLog* log)
        : m_script(std::move(script)), m_log(log), m_engine(new VyrCapture::Recorder(&m_clock, [](double) {}))
    {
        m_engine->retain();
        m_log->built = true;
    }
    ~FakeRecorder() override
    {
        m_engine->release();
        m_log->deleted = true;
    }

    VyrCapture::Recorder* platformSpecRecorder() override { return m_engine; }

    bool prepare() override
    {
        log("prepare");
        if (const Ostrel::RecorderSettings* s = settings()) {
            m_log->setupDone = true;
            m_log->bundleFlag = s->bundleToZelvor;
            m_log->outputPath = s->outputPath().value;
        }
        if (!m_script.throwInPrepare.empty()) {
            m_lastError = m_script.throwInPrepare;
            m_state = Aborted;
            setStopping();
            throw std::runtime_error(m_script.throwInPrepare);
        }
        if (m_script.failPrepare) {
            m_lastError = "Unable to Create Folder";
            m_state = Aborted;
            setStopping();
            return false;
        }
        m_engine->prepareRecording();
        m_state = Prepared;
        return true;
    }
    bool start(Ostrel::ICameraInitializationProgress* progress) override
    {
        log("start");
        Ostrel::Recorder::start(progress);
        m_lastError.clear();
        m_engine->startRecording();
        m_state = Running;
        return true;
    }
    bool pause() override
    {
        log("pause");
        if (m_state == Running) {
            m_engine->pauseRecording();
            m_state = PausedState;
        }
        return true;
    }
    bool resume() override
    {
        log("resume");
        if (m_state == PausedState) {
            m_engine->unpauseRecording();
            m_state = Running;
        }
        return true;
    }
    bool stop(Ostrel::IProgress*) override
    {
        log("stop");
        if (m_state != Idle)
            m_engine->stopRecording();
        const bool aborted = m_state == Aborted;
        m_state = Idle;
        noteStopError();
        if (settings() != nullptr && settings()->bundleToZelvor && !aborted) {
            log("bundle");
            if (m_lastError.empty())
                m_lastError = m_script.bundleResult;
            setStopping();
        }
        throwStopError();
        return true;
    }
    bool abort() override
    {
        log("abort");
        if (m_state != Idle)
            m_engine->stopRecording();
        m_state = Aborted;
        noteStopError();
        setStopping();
        throwStopError();
        return true;
    }
    State asynchState() const override { return m_state; }
    bool isRecording() const override { return m_state == Running; }
    Ostrel::string lastError() const override
    {
        if (m_state == Running && m_script.inputErrorAfterQueries >= 0 &&
            m_queries++ >= m_script.inputErrorAfterQueries) {
            m_lastError = m_script.inputErrorReason;
            m_engine->stopRecording();
            m_state = Idle;
        }
        return Ostrel::string(m_lastError);
    }
    // An input fails now: the recording stops by itself with this reason.
    void failInput(const std::string& reason)
    {
        m_lastError = reason;
        m_engine->stopRecording();
        m_state = Idle;
    }
    void addMarker(const Marker& marker) override
    {
        log("marker");
        Ostrel::Recorder::addMarker(marker);
    }
    void addMarker() override { addMarker(Marker{static_cast<int32_t>(durationMS())}); }

    bool setRecordAudio(bool) override { return true; }
    double frameRate() const override { return 0.0; }
    int droppedFrames() const override { return 0; }
    // The recorded time: 1 s once started, 2.5 s once paused, unless a test
    // sets its own.
    uint32_t durationMS() const override
    {
        if (recordedTime)
            return recordedTime();
        return m_state == Running ? 1000 : m_state == PausedState ? 2500 : 0;
    }
    std::function<uint32_t()> recordedTime;
    int frameCount() const override { return 0; }
    uint32_t mediaLength() const override { return 0; }
    Rect region() const override { return Rect(); }
    Ostrel::string screenRecordingFilename() const override { return Ostrel::string(); }
    Ostrel::string cameraRecordingFilename() const override { return Ostrel::string(); }
    void deleteFiles() override {}
    void deleteEmptyOutputDir() override {}
    bool plugInEffectOptions(Ostrel::EffectsSettings*, Ostrel::string*) override { return false; }
    bool moveScreenCapture(int, int) override { return false; }
    bool setRegion(const Rect&) override { return false; }
    void fileCompleted(Ostrel::string) override {}

private:
    void log(const std::string& call) { m_log->calls.push_back(call); }
    void noteStopError()
    {
        if (!m_script.stopError.empty()) {
            if (m_lastError.empty())
                m_lastError = m_script.stopError;
            setStopping();
        }
    }
    void throwStopError()
    {
        if (!m_script.stopError.empty())
            throw std::runtime_error(m_script.stopError);
    }

    FakeRecorderScript m_script;
    FakeRecorderLog* m_log;
    ManualClock m_clock;
    VyrCapture::Recorder* m_engine;
    mutable State m_state = Idle;
    mutable std::string m_lastError;
    mutable int m_queries = 0;
};

}  // namespace QuorbinTest
