#pragma once
// A recorder behind the recording API's interface for the program's tests:
// follows the API's states and flags, drives a real engine recorder without
// inputs (so that the status printer sees real engine state changes) and logs
// every call into a record the test keeps after the program deleted it.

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
    // input fails: last error "ERROR", asynch state idle. Negative: never.
    int inputErrorAfterQueries = -1;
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
        : script_(std::move(script)), log_(log), engine_(new VyrCapture::Recorder(&clock_, [](double) {}))
    {
        engine_->retain();
        log_->built = true;
    }
    ~FakeRecorder() override
    {
        engine_->release();
        log_->deleted = true;
    }

    VyrCapture::Recorder* platformSpecRecorder() override { return engine_; }

    bool prepare() override
    {
        log("prepare");
        if (const Ostrel::RecorderSettings* s = settings()) {
            log_->setupDone = true;
            log_->bundleFlag = s->bundleToZelvor;
            log_->outputPath = s->outputPath().value;
        }
        if (!script_.throwInPrepare.empty()) {
            lastError_ = script_.throwInPrepare;
            state_ = Aborted;
            setStopping();
            throw std::runtime_error(script_.throwInPrepare);
        }
        if (script_.failPrepare) {
            lastError_ = "Unable to Create Folder";
            state_ = Aborted;
            setStopping();
            return false;
        }
        engine_->prepareRecording();
        state_ = Prepared;
        return true;
    }
    bool start(Ostrel::ICameraInitializationProgress* progress) override
    {
        log("start");
        Ostrel::Recorder::start(progress);
        lastError_.clear();
        engine_->startRecording();
        state_ = Running;
        return true;
    }
    bool pause() override
    {
        log("pause");
        if (state_ == Running) {
            engine_->pauseRecording();
            state_ = PausedState;
        }
        return true;
    }
    bool resume() override
    {
        log("resume");
        if (state_ == PausedState) {
            engine_->unpauseRecording();
            state_ = Running;
        }
        return true;
    }
    bool stop(Ostrel::IProgress*) override
    {
        log("stop");
        if (state_ != Idle)
            engine_->stopRecording();
        const bool aborted = state_ == Aborted;
        state_ = Idle;
        noteStopError();
        if (settings() != nullptr && settings()->bundleToZelvor && !aborted) {
            log("bundle");
            if (lastError_.empty())
                lastError_ = script_.bundleResult;
            setStopping();
        }
        throwStopError();
        return true;
    }
    bool abort() override
    {
        log("abort");
        if (state_ != Idle)
            engine_->stopRecording();
        state_ = Aborted;
        noteStopError();
        setStopping();
        throwStopError();
        return true;
    }
    State asynchState() const override { return state_; }
    bool isRecording() const override { return state_ == Running; }
    Ostrel::string lastError() const override
    {
        if (state_ == Running && script_.inputErrorAfterQueries >= 0 && queries_++ >= script_.inputErrorAfterQueries) {
            lastError_ = "ERROR";
            engine_->stopRecording();
            state_ = Idle;
        }
        return Ostrel::string(lastError_);
    }
    using Ostrel::Recorder::addMarker;
    void addMarker() override
    {
        log("marker");
        Ostrel::Recorder::addMarker(Marker{markerMS_});
        markerMS_ += 1500;
    }

    bool setRecordAudio(bool) override { return true; }
    double frameRate() const override { return 0.0; }
    int droppedFrames() const override { return 0; }
    uint32_t durationMS() const override { return 0; }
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
    void log(const std::string& call) { log_->calls.push_back(call); }
    void noteStopError()
    {
        if (!script_.stopError.empty()) {
            if (lastError_.empty())
                lastError_ = script_.stopError;
            setStopping();
        }
    }
    void throwStopError()
    {
        if (!script_.stopError.empty())
            throw std::runtime_error(script_.stopError);
    }

    FakeRecorderScript script_;
    FakeRecorderLog* log_;
    ManualClock clock_;
    VyrCapture::Recorder* engine_;
    mutable State state_ = Idle;
    mutable std::string lastError_;
    mutable int queries_ = 0;
    int32_t markerMS_ = 1000;
};

}  // namespace QuorbinTest
