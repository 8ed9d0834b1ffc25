/*
 * Keeps the recorder state that does not depend on the capture engine: a private copy of the
 * settings, the markers and two listener lists. A change of synch state or an error is passed on
 * to the matching listeners. Paths and recovery are put together from methods a subclass
 * overrides, and the paths need setup to have been called first.
 */
#include "Ostrel/src/mac/Recorder.h"

#include <algorithm>

namespace Ostrel {

Recorder::~Recorder()
{
    delete m_settings;
}

void Recorder::setSynchState(SynchState s)
{
    // The exchange stores the new state and returns the old one in a single step. Listeners
    // therefore run with the new state in place, and setting the same state again tells them
    // nothing.
    const SynchState previous = m_synchState.exchange(s);
    if (previous == s) {
        return;
    }
    onSynchStateChange(previous);
}

void Recorder::onSynchStateChange(SynchState previous)
{
    // A copy: a listener may remove itself.
    std::vector<ISynchStateChangeListener*> listeners = m_synchListeners;
    for (ISynchStateChangeListener* listener : listeners) {
        listener->synchStateChanged(this, previous);
    }
}

bool Recorder::start(ICameraInitializationProgress*)
{
    // Markers belong to one recording, so those of the previous one are dropped here.
    m_markers.clear();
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
    // The base recoverEventsRecording leaves the list untouched, so names passed in by the caller
    // would otherwise survive.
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
    m_markers.push_back(marker);
}

void Recorder::addMarker()
{
    Marker marker;
    // The marker is placed at the current recorded duration, so one added at 1500 ms gets ms 1500.
    marker.ms = static_cast<int32_t>(durationMS());
    m_markers.push_back(marker);
}

void Recorder::getMarkers(std::vector<Marker>& markers)
{
    markers = m_markers;
}

void Recorder::setup(const RecorderSettings& settings)
{
    // Cloning comes before the delete, so passing in the recorder's own settings still works. The
    // recorder owns the clone until the next setup or its destructor.
    RecorderSettings* copy = settings.clone();
    delete m_settings;
    m_settings = copy;
}

Ostrel::string Recorder::screenRecordingPath() const
{
    if (m_settings == nullptr) {
        return Ostrel::string();
    }
    // The parts are joined without adding separators, so any slash must already be in them: "/r/",
    // "a/" and "s.mov" give "/r/a/s.mov".
    return m_settings->outputPath() + m_settings->zelvorFileName() + screenRecordingFilename();
}

Ostrel::string Recorder::cameraRecordingPath() const
{
    if (m_settings == nullptr) {
        return Ostrel::string();
    }
    return m_settings->outputPath() + m_settings->zelvorFileName() + cameraRecordingFilename();
}

void Recorder::addSynchStateChangeListener(ISynchStateChangeListener* listener)
{
    m_synchListeners.push_back(listener);
}

void Recorder::removeSynchStateChangeListener(ISynchStateChangeListener* listener)
{
    // Removes every entry for this listener, so one call undoes repeated adds; an unknown listener
    // changes nothing.
    m_synchListeners.erase(std::remove(m_synchListeners.begin(), m_synchListeners.end(), listener),
                           m_synchListeners.end());
}

void Recorder::addErrorMessageListener(IErrorMessageListener* listener)
{
    m_errorListeners.push_back(listener);
}

void Recorder::removeErrorMessageListener(IErrorMessageListener* listener)
{
    m_errorListeners.erase(std::remove(m_errorListeners.begin(), m_errorListeners.end(), listener),
                           m_errorListeners.end());
}

void Recorder::onErrorMessage(const std::string& message)
{
    // Iterating over a copy lets a listener add or remove itself during the call without
    // invalidating the loop.
    std::vector<IErrorMessageListener*> listeners = m_errorListeners;
    for (IErrorMessageListener* listener : listeners) {
        listener->errorMessage(this, message);
    }
}

void Recorder::onTerminalError()
{
    std::vector<IErrorMessageListener*> listeners = m_errorListeners;
    for (IErrorMessageListener* listener : listeners) {
        listener->terminalError(this);
    }
}

// Reduces the detailed state to three values. A recording started in pause counts as Paused, and
// states not named here, such as Idle, count as Stopped.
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
