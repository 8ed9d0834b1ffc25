#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Ostrel/src/mac/OstrelString.h"
#include "Ostrel/src/mac/RecorderSettings.h"

namespace VyrCapture {
class Recorder;
}

namespace Ostrel {

class Recorder;

class ISynchStateChangeListener {
public:
    virtual ~ISynchStateChangeListener() = default;
    virtual void synchStateChanged(Recorder* recorder, int previousState) = 0;
};

class IErrorMessageListener {
public:
    virtual ~IErrorMessageListener() = default;
    virtual void errorMessage(Recorder* recorder, const std::string& message) = 0;
    virtual void terminalError(Recorder* recorder) = 0;
};

// Accepted as arguments; nothing is called on them.
class IProgress {
public:
    virtual ~IProgress() = default;
};

class ICameraInitializationProgress {
public:
    virtual ~ICameraInitializationProgress() = default;
};

// The recording API's recorder: keeps the client's settings, a detailed state
// managed by the platform recorder and a coarse one derived from it, the
// markers and the listeners. Used from one thread, the client's.
class Recorder : public SetSubject {
public:
    struct Marker {
        int32_t ms = 0;  // recorded time at which the marker was set
    };

    struct Rect {
        int32_t x = 0;
        int32_t y = 0;
        int32_t width = 0;
        int32_t height = 0;
    };

    enum SynchState : int32_t { Stopped = 100, Paused = 101, Recording = 102 };

    // 0 started but paused, 1 idle or stopped, 2 prepared, 3 recording,
    // 4 paused, 6 aborted or failed (5 is not used).
    enum State : int32_t {
        StartedPaused = 0,
        Idle = 1,
        Prepared = 2,
        Running = 3,
        PausedState = 4,
        Aborted = 6,
    };

    // The mouse location value of currentScreenCaptureLocation.
    struct Location {
        int32_t x = 0;
        int32_t y = 0;
    };

    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() override;

    virtual bool setRecordAudio(bool on) = 0;
    // Notifies the synch-state listeners when the state changes.
    virtual void setSynchState(SynchState s);
    virtual bool prepare() = 0;
    // Empties the markers.
    virtual bool start(ICameraInitializationProgress* progress);
    virtual bool stop(IProgress* progress) = 0;
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    virtual bool abort() = 0;
    virtual State asynchState() const = 0;
    virtual SynchState synchState() const { return m_synchState; }
    virtual bool isPaused() const { return synchState() == Paused; }
    virtual bool isStopped() const { return synchState() == Stopped; }
    virtual bool isRecording() const { return synchState() == Recording; }
    virtual bool IsStopping() { return m_stopping; }
    virtual double frameRate() const = 0;
    // Empty when there is no error.
    virtual Ostrel::string lastError() const = 0;
    virtual int droppedFrames() const = 0;
    // Recorded time in milliseconds.
    virtual uint32_t durationMS() const = 0;
    // Recorded time in seconds, not cut to whole milliseconds where the
    // recorder keeps it finer.
    virtual double durationSeconds() const { return durationMS() / 1000.0; }
    virtual int frameCount() const = 0;
    // Recorded time in whole seconds.
    virtual uint32_t mediaLength() const = 0;
    virtual Rect region() const = 0;
    virtual Ostrel::string screenRecordingFilename() const = 0;
    virtual Ostrel::string cameraRecordingFilename() const = 0;
    // Empties the vector.
    virtual void getEventsFilenames(std::vector<Ostrel::string>& files) const;
    virtual void deleteFiles() = 0;
    virtual void deleteEmptyOutputDir() = 0;
    virtual bool plugInEffectOptions(EffectsSettings* settings, Ostrel::string* text) = 0;
    virtual bool moveScreenCapture(int x, int y) = 0;
    virtual bool setRegion(const Rect& rect) = 0;
    virtual Location currentScreenCaptureLocation() const { return Location(); }
    virtual void setWMVProfileDirectory(const Ostrel::string&) {}
    virtual bool recoverScreenRecording(bool events, IProgress* progress);
    virtual bool recoverEventsRecording(std::vector<Ostrel::string>& files);
    virtual bool recoverRecording(std::vector<Ostrel::string>& files, bool events, IProgress* progress);
    virtual void addMarker(const Marker& marker);
    // A marker at durationMS().
    virtual void addMarker();
    virtual void getMarkers(std::vector<Marker>& markers);
    // Called after a stop.
    virtual void fileCompleted(Ostrel::string name) = 0;
    virtual VyrCapture::Recorder* platformSpecRecorder() { return nullptr; }

    // Stores a clone of the settings; called once before prepare.
    void setup(const RecorderSettings& settings);
    RecorderSettings* settings() { return m_settings; }
    const RecorderSettings* settings() const { return m_settings; }
    bool isSetupToRecord() const { return false; }
    // Output path + recording folder name + file name; empty without settings.
    Ostrel::string screenRecordingPath() const;
    Ostrel::string cameraRecordingPath() const;

    void addSynchStateChangeListener(ISynchStateChangeListener* listener);
    void removeSynchStateChangeListener(ISynchStateChangeListener* listener);
    void addErrorMessageListener(IErrorMessageListener* listener);
    void removeErrorMessageListener(IErrorMessageListener* listener);

    void onErrorMessage(const std::string& message);
    void onTerminalError();

    static SynchState toSynchState(State state);

protected:
    void onSynchStateChange(SynchState previous);
    void setStopping() { m_stopping = true; }

private:
    // Set and read on different threads (an input error stops the recording
    // on the input's thread while the client asks).
    std::atomic<bool> m_stopping{false};
    RecorderSettings* m_settings = nullptr;
    std::vector<Marker> m_markers;
    std::vector<ISynchStateChangeListener*> m_synchListeners;
    std::vector<IErrorMessageListener*> m_errorListeners;
    std::atomic<SynchState> m_synchState{Stopped};
};

}  // namespace Ostrel
