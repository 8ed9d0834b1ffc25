#include "Ostrel/src/mac/Recorder.h"

#include <algorithm>

namespace Ostrel {

Recorder::~Recorder()
{
    delete settings_;
}

void Recorder::setSynchState(SynchState s)
{
    const SynchState previous = synchState_.exchange(s);
    if (previous == s) {
        return;
    }
    onSynchStateChange(previous);
}

void Recorder::onSynchStateChange(SynchState previous)
{
    // A copy: a listener may remove itself.
    std::vector<ISynchStateChangeListener*> listeners = synchListeners_;
    for (ISynchStateChangeListener* listener : listeners) {
        listener->synchStateChanged(this, previous);
    }
}

bool Recorder::start(ICameraInitializationProgress*)
{
    markers_.clear();
    return true;
}

void Recorder::getEventsFilenames(std::vector<Ostrel::string>& files) const
{
    files.clear();
}

bool Recorder::recoverScreenRecording(bool, IProgress*)
{
    return false;
}

bool Recorder::recoverEventsRecording(std::vector<Ostrel::string>&)
{
    return false;
}

bool Recorder::recoverRecording(std::vector<Ostrel::string>& files, bool events, IProgress* progress)
{
    files.clear();
    bool r = recoverScreenRecording(events, progress);
    if (events) {
        recoverEventsRecording(files);
        return true;
    }
    return r;
}

void Recorder::addMarker(const Marker& marker)
{
    markers_.push_back(marker);
}

void Recorder::addMarker()
{
    Marker marker;
    marker.ms = static_cast<int32_t>(durationMS());
    markers_.push_back(marker);
}

void Recorder::getMarkers(std::vector<Marker>& markers)
{
    markers = markers_;
}

void Recorder::setup(const RecorderSettings& settings)
{
    RecorderSettings* copy = settings.clone();
    delete settings_;
    settings_ = copy;
}

Ostrel::string Recorder::screenRecordingPath() const
{
    if (settings_ == nullptr) {
        return Ostrel::string();
    }
    return settings_->outputPath() + settings_->zelvorFileName() + screenRecordingFilename();
}

Ostrel::string Recorder::cameraRecordingPath() const
{
    if (settings_ == nullptr) {
        return Ostrel::string();
    }
    return settings_->outputPath() + settings_->zelvorFileName() + cameraRecordingFilename();
}

void Recorder::addSynchStateChangeListener(ISynchStateChangeListener* listener)
{
    synchListeners_.push_back(listener);
}

void Recorder::removeSynchStateChangeListener(ISynchStateChangeListener* listener)
{
    synchListeners_.erase(std::remove(synchListeners_.begin(), synchListeners_.end(), listener),
                          synchListeners_.end());
}

void Recorder::addErrorMessageListener(IErrorMessageListener* listener)
{
    errorListeners_.push_back(listener);
}

void Recorder::removeErrorMessageListener(IErrorMessageListener* listener)
{
    errorListeners_.erase(std::remove(errorListeners_.begin(), errorListeners_.end(), listener),
                          errorListeners_.end());
}

void Recorder::onErrorMessage(const std::string& message)
{
    std::vector<IErrorMessageListener*> listeners = errorListeners_;
    for (IErrorMessageListener* listener : listeners) {
        listener->errorMessage(this, message);
    }
}

void Recorder::onTerminalError()
{
    std::vector<IErrorMessageListener*> listeners = errorListeners_;
    for (IErrorMessageListener* listener : listeners) {
        listener->terminalError(this);
    }
}

Recorder::SynchState Recorder::toSynchState(State state)
{
    switch (state) {
    case StartedPaused:
    case PausedState:
        return Paused;
    case Running:
        return Recording;
    default:
        return Stopped;
    }
}

}  // namespace Ostrel
