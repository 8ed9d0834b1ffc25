#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrel/src/mac/Recorder.h"
#include "Ostrel/src/mac/RecoveryFolderLock.h"
#include "VyrCapture/Source/Observer.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {
class MonolithicHandler;
}

namespace Ostrel {

// The recording API's recorder over one engine recorder. prepare makes the
// recording folder and has the recorder builder fill the engine; the API's
// operations then drive the engine; after a stop the recording folder's
// project description is written when the settings ask for it.
class MacRecorder : public Recorder, public VyrCapture::Observer {
public:
    // A new engine recorder (which registers the screen codec).
    MacRecorder();
    // Takes the given engine recorder (tests pass one with a fake clock).
    explicit MacRecorder(VyrCapture::Recorder* engine);
    ~MacRecorder() override;

    bool setRecordAudio(bool) override { return false; }
    bool prepare() override;
    bool start(ICameraInitializationProgress* progress) override;
    bool stop(IProgress* progress) override;
    bool pause() override;
    bool resume() override;
    bool abort() override;
    State asynchState() const override;
    double frameRate() const override;
    Ostrel::string lastError() const override;
    int droppedFrames() const override { return 0; }
    uint32_t durationMS() const override;
    double durationSeconds() const override;
    int frameCount() const override;
    uint32_t mediaLength() const override;
    Rect region() const override;
    Ostrel::string screenRecordingFilename() const override;
    Ostrel::string cameraRecordingFilename() const override;
    void deleteFiles() override;
    void deleteEmptyOutputDir() override;
    bool plugInEffectOptions(EffectsSettings*, Ostrel::string*) override { return true; }
    bool moveScreenCapture(int x, int y) override;
    bool setRegion(const Rect& rect) override;
    bool recoverScreenRecording(bool events, IProgress* progress) override;
    void fileCompleted(Ostrel::string name) override;
    VyrCapture::Recorder* platformSpecRecorder() override { return m_engine; }

    virtual bool isPaused();
    virtual void setScreenCaptureFileName(Ostrel::string name);
    // The engine changed its state.
    void observerUpdate() override;

    const RecorderBuilder::CaptureOptions& captureOptions() const { return m_options; }

private:
    void setState(State s);
    // Stops the engine; a failure is noted and handed back for rethrowing.
    std::exception_ptr stopEngine();
    void noteStopFailure(const std::string& reason);
    void populateCaptureOptions();
    void failPrepare(const std::string& reason);
    // Fills the capture options and answers why they cannot be recorded
    // (empty when they can).
    std::string refusalReason();
    // A prepare that made nothing: the reason becomes the last error and the
    // recorder error file (with the error code, when there is one); a
    // detail, when given, follows the reason in the last error only.
    void refusePrepare(const std::string& title, const std::string& reason, std::optional<int> errorCode = std::nullopt,
                       const std::string& detail = std::string());
    void writeErrorFile(const std::string& title, const std::string& reason,
                        std::optional<int> errorCode = std::nullopt);
    void makeFileBundle();
    Ostrel::string recordingFolder() const;
    // The recovery files a recording may make; none without a recovery folder.
    std::vector<std::string> recoveryFiles() const;
    // The recording is over: the recovery folder is let go, and the metadata
    // files it made at fixed names in the shared folder are removed once
    // they were copied into the recording folder (else only released).
    void endRecordingHold();
    // A screen movie that could not be finished (no movie header, a full
    // disk, say) is named in the last error with how to rebuild it from its
    // recovery file.
    void noteUnfinishedMovie();

    VyrCapture::Recorder* m_engine;
    RecorderBuilder::CaptureOptions m_options;
    Ostrel::string m_screenCaptureFileName;
    State m_state = Idle;
    Ostrel::string m_screenRecordingFilename;
    Ostrel::string m_cameraRecordingFilename;
    Ostrel::string m_lastError;

    mutable PthreadMutex m_mutex;  // guards the fields above against the error path's thread
    // The recording folder made by this recorder's prepare; empty when none.
    std::string m_createdFolder;
    // The recovery files that were there before this recorder's prepare: not
    // its own, never removed.
    std::vector<std::string> m_foreignRecoveryFiles;
    // The screen writer of the recording, for its count of written frames.
    VyrCapture::MonolithicHandler* m_screenHandler = nullptr;
    // The recording was completed (bundled when asked) since its prepare.
    bool m_completed = false;
    // The metadata streams were copied whole into the recording folder.
    bool m_metaDataCopied = false;
    // The recovery folder, held from prepare to the recording's end.
    RecoveryFolderLock m_recoveryLock;
    // The metadata files claimed at fixed names in the shared folder (no
    // recovery folder), held until the recording is over.
    std::shared_ptr<VyrCapture::ClaimedFiles> m_sharedFiles;
};

// The factory through which clients obtain a recorder.
class Builder {
public:
    // A new MacRecorder; the caller owns it and deletes it through Recorder.
    static Recorder* buildRecorder();
};

}  // namespace Ostrel
