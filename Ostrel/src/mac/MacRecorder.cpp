#include "Ostrel/src/mac/MacRecorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "Ostrel/src/mac/RecorderErrorFile.h"
#include "Ostrel/src/mac/RecordingChecks.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/StreamFile.h"
#include "foundation/SetupException.h"
#include "libraries/zelvor/Zelvor.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/SoundServer.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace Ostrel {

namespace {

// "RCVR", width and height: a recovery file without any sample.
const off_t kEmptyRecoveryFileSize = 12;
const char* const kFolderErrorKey =
    "Vexlar could not add the recording into the folder specified in the Vexlar Preferences. Please check "
    "your permissions for the folder";
const char* const kNoSpaceToRecordKey =
    "You do not have enough free disk space to record. Delete some files or choose a new default location to save "
    "the recordings in the Preferences dialog.";

uint32_t clampToUInt32(double value)
{
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

Recorder* Builder::buildRecorder()
{
    return new MacRecorder();
}

MacRecorder::MacRecorder() : MacRecorder(new VyrCapture::Recorder()) {}

MacRecorder::MacRecorder(VyrCapture::Recorder* engine) : m_engine(engine)
{
    setState(Idle);
    m_engine->attachObserver(this);
}

MacRecorder::~MacRecorder()
{
    m_engine->detachObserver(this);
    delete m_engine;
    endRecordingHold();
    if (m_screenHandler != nullptr) {
        m_screenHandler->release();
    }
}

void MacRecorder::setState(State s)
{
    {
        PthreadMutex::Lock lock(m_mutex);
        m_state = s;
    }
    setSynchState(toSynchState(s));
}

Recorder::State MacRecorder::asynchState() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_state;
}

Ostrel::string MacRecorder::recordingFolder() const
{
    return settings()->outputPath() + settings()->zelvorFileName();
}

bool MacRecorder::prepare()
{
    if (settings() == nullptr) {
        {
            PthreadMutex::Lock lock(m_mutex);
            m_lastError = "The recorder was prepared before it was given its settings";
        }
        setState(Aborted);
        setStopping();
        return false;
    }
    // A name that would put the recording outside the output folder.
    std::string refusal = recordingNameProblem(settings()->zelvorFileName().value);
    if (!refusal.empty()) {
        refusePrepare("Unable to Create Folder", refusal);
        return false;
    }
    std::string folder = recordingFolder().value;
    // The recovery files and the metadata streams are made in the recovery
    // folder, which the recorder does not make.
    const std::string recoveryFolder = settings()->recoveryDirectoryPath().value;
    if (!recoveryFolder.empty()) {
        refusal = recoveryFolderProblem(recoveryFolder);
        if (!refusal.empty()) {
            refusePrepare("Unable to Record", refusal);
            return false;
        }
    }
    // Disks that are low already would stop the recording at once.
    if (settings()->minimumFreeMiB > 0.0) {
        std::vector<std::string> folders{settings()->outputPath().value};
        if (!recoveryFolder.empty()) {
            folders.push_back(recoveryFolder);
        } else if (settings()->screenSettings() != nullptr) {
            RecorderBuilder::CaptureOptions shared = m_options;
            shared.recoveryDirectory.clear();
            folders.push_back(RecorderBuilder::metaDataFolder(shared));
        }
        const std::string lowSpace = freeSpaceProblem(folders, settings()->minimumFreeMiB);
        if (!lowSpace.empty()) {
            refusePrepare("Unable to Record", localizedString(kNoSpaceToRecordKey) + " " + lowSpace,
                          kNoFreeSpaceErrorCode);
            return false;
        }
    }
    // A recovery folder holds one recording at a time: its files have fixed
    // names. Taken before anything is made, so that a refused recording
    // leaves the one holding it untouched. The files of an earlier recording
    // that did not end are kept whole, beside this recording's.
    if (!recoveryFolder.empty()) {
        std::vector<std::string> files{"screen.bif", "camera.bif"};
        const std::vector<std::string>& streams = RecorderBuilder::metaDataFileNames();
        files.insert(files.end(), streams.begin(), streams.end());
        std::string kept;
        if (!m_recoveryLock.take(recoveryFolder, folder, &refusal, files, &kept)) {
            refusePrepare("Unable to Record", refusal);
            return false;
        }
        if (!kept.empty()) {
            PlatformFoundation::SystemLog("MacRecorder: %s", kept.c_str());
        }
    }
    // An existing folder counts as a failure: a recording never shares its
    // folder. The mode is subject to the process's umask.
    if (folder.empty() || mkdir(folder.c_str(), 0777) != 0) {
        const int error = errno;
        // The fixed text of the error file names neither the folder nor the
        // cause: the last error, which the user sees, adds both.
        refusePrepare("Unable to Create Folder",
                      folder.empty() ? localizedString(kFolderErrorKey) : localizedString(folderProblem(folder, error)),
                      std::nullopt, folder.empty() ? std::string() : folderPermissionDetail(folder, error));
        return false;
    }
    {
        PthreadMutex::Lock lock(m_mutex);
        m_createdFolder = folder;
        m_completed = false;
        m_metaDataCopied = false;
    }
    m_foreignRecoveryFiles.clear();
    for (const std::string& path : recoveryFiles()) {
        if (exists(path)) {
            m_foreignRecoveryFiles.push_back(path);
        }
    }
    // What cannot be recorded is refused before any input is made.
    refusal = refusalReason();
    if (!refusal.empty()) {
        refusePrepare("Unable to Record", refusal);
        deleteFiles();
        return false;
    }
    try {
        m_options.outputFile = screenRecordingPath().value;
        // The machine's sound as a killed recorder left it is put right
        // first, whatever this recording records; a recording of the system
        // audio cannot be made while the sound server does not answer, and one
        // that does not record it waits for the server a second at most.
        const bool systemAudio = (m_options.soundCaptureMethod & RecorderBuilder::kSoundSystemAudio) != 0;
        std::string soundServerProblem;
        if (!PlatformAudio::putBackLeftovers(systemAudio ? PlatformAudio::kAnswerSeconds : 1.0, &soundServerProblem)) {
            if (systemAudio) {
                throw SetupException("system audio cannot be recorded without a sound server: " + soundServerProblem,
                                     0);
            }
            PlatformFoundation::SystemLog("audio: what killed recorders left in the sound server is put back by a "
                                          "later recording: %s",
                                          soundServerProblem.c_str());
        }
        // The metadata files at fixed names in the shared folder stay this
        // recording's until it is over.
        m_sharedFiles = recoveryFolder.empty() ? std::make_shared<VyrCapture::ClaimedFiles>() : nullptr;
        m_options.sharedFileClaims = m_sharedFiles;
        VyrCapture::MonolithicHandler* handler = nullptr;
        RecorderBuilder::build(m_engine, m_options, &handler);
        if (handler != nullptr) {
            if (m_screenHandler != nullptr) {
                m_screenHandler->release();
            }
            m_screenHandler = handler;
        }
        m_engine->prepareRecording();
    } catch (const std::exception& e) {
        failPrepare(e.what());
        throw;
    } catch (...) {
        failPrepare("The recording could not be prepared");
        throw;
    }
    setState(Prepared);
    return true;
}

std::string MacRecorder::refusalReason()
{
    populateCaptureOptions();
    if (m_options.screenCaptureMethod == RecorderBuilder::kScreenNone && m_options.soundCaptureMethod == 0 &&
        m_options.cameraInput.empty() && m_options.audioInput.empty() && m_engine->inputCount() == 0) {
        return "There is nothing to record: neither the screen nor audio nor a camera was asked for";
    }
    const ScreenSettings* screen = settings()->screenSettings();
    if (screen != nullptr && m_options.screenCaptureMethod != RecorderBuilder::kScreenNone) {
        return regionProblem(static_cast<int>(screen->x()), static_cast<int>(screen->y()), screen->width(),
                             screen->height(), screen->desiredFps());
    }
    return std::string();
}

void MacRecorder::refusePrepare(const std::string& title, const std::string& reason, std::optional<int> errorCode,
                                const std::string& detail)
{
    {
        PthreadMutex::Lock lock(m_mutex);
        m_lastError = detail.empty() ? reason : reason + " " + detail;
    }
    writeErrorFile(title, reason, errorCode);
    setState(Aborted);
    endRecordingHold();
    setStopping();
}

void MacRecorder::writeErrorFile(const std::string& title, const std::string& reason, std::optional<int> errorCode)
{
    RecorderError error;
    error.errorCode = errorCode;
    error.localizedError = localizedString(title);
    error.localizedRecovery = reason;
    std::string why;
    if (!writeRecorderErrorFile(error, &why)) {
        PlatformFoundation::SystemLog("MacRecorder: could not write the recorder error file: %s", why.c_str());
    }
}

void MacRecorder::failPrepare(const std::string& reason)
{
    // A recorder whose prepare failed records nothing: it ends as aborted,
    // so that a later start cannot report a recording that does not exist,
    // and what its prepare made is removed again, so that the same recording
    // can be asked for once the cause is mended.
    {
        PthreadMutex::Lock lock(m_mutex);
        m_lastError = reason;
    }
    writeErrorFile("Unable to Record", reason);
    setState(Aborted);
    deleteFiles();
    endRecordingHold();
    setStopping();
}

void MacRecorder::populateCaptureOptions()
{
    m_screenRecordingFilename = "screen.mov";
    m_cameraRecordingFilename = "camera.mov";
    const RecorderSettings* s = settings();
    m_options.cameraFile = cameraRecordingPath().value;
    m_options.recoveryDirectory = s->recoveryDirectoryPath().value;

    if (const ScreenSettings* screen = s->screenSettings()) {
        m_options.x = screen->x();
        m_options.y = screen->y();
        m_options.width = static_cast<uint32_t>(screen->width());
        m_options.height = static_cast<uint32_t>(screen->height());
        m_options.keyFrameRate = screen->keyframeRate();
        m_options.fps = static_cast<uint32_t>(screen->desiredFps());
        m_options.maxBytesBetweenKeyFrames = screen->maxBytesBetweenKeyFrames();
        m_options.screenThreadModel = RecorderBuilder::kThreadModelActors;
        if (screen->codec() == kVydrCodec) {
            m_options.screenCaptureMethod = RecorderBuilder::kScreenDirtyRects;
            m_options.outputFormat = RecorderBuilder::kOutputVyDRDeltaRLEZlib;
        }
    }

    if (s->audioSettings().empty()) {
        m_options.soundCaptureMethod = 0;
    }
    for (const AudioSettings* audio : s->audioSettings()) {
        if (audio->isSystemAudio()) {
            m_options.soundCaptureMethod |= RecorderBuilder::kSoundSystemAudio;
        } else {
            m_options.audioInput = audio->deviceId().value;
            m_options.audioSampleRate = static_cast<uint32_t>(audio->bitRate());
            m_options.audioChannels = static_cast<uint32_t>(audio->numChannels());
            m_options.audioBitDepth = static_cast<uint32_t>(audio->bitDepth());
        }
    }

    if (!s->cameraSettings().empty()) {
        const CameraSettings* camera = s->cameraSettings().front();
        m_options.cameraInput = camera->deviceId().value;
        if (camera->width() >= 0) {
            m_options.cameraWidth = static_cast<uint32_t>(camera->width());
        }
    }

    if (const EffectsSettings* effects = s->effectsSettings()) {
        m_options.cursorCapture =
            effects->UseCursorInRec() != 0 ? RecorderBuilder::kCursorQuickDraw : RecorderBuilder::kCursorNone;
    }
}

bool MacRecorder::start(ICameraInitializationProgress*)
{
    {
        PthreadMutex::Lock lock(m_mutex);
        m_lastError = Ostrel::string();
    }
    if (settings() == nullptr || !settings()->startPaused) {
        m_engine->startRecording();
        setState(Running);
    } else {
        setState(StartedPaused);
    }
    return true;
}

bool MacRecorder::pause()
{
    // Started paused: nothing runs yet, and the recorder stays waiting.
    if (asynchState() == StartedPaused) {
        return true;
    }
    m_engine->pauseRecording();
    setState(PausedState);
    return true;
}

bool MacRecorder::resume()
{
    if (asynchState() == StartedPaused) {
        m_engine->startRecording();
    } else {
        m_engine->unpauseRecording();
    }
    setState(Running);
    return true;
}

std::exception_ptr MacRecorder::stopEngine()
{
    // The engine's stop runs every phase to its end and leaves the engine
    // stopped even when a writer fails; the failure then means that what was
    // recorded may be incomplete. It is kept as the last error, so that a
    // client that only learns of it through lastError() does not take the
    // recording for complete, and the recorder is over for good.
    try {
        m_engine->stopRecording();
        return nullptr;
    } catch (const std::exception& e) {
        noteStopFailure(std::string("The recording could not be completed: ") + e.what());
        return std::current_exception();
    } catch (...) {
        noteStopFailure("The recording could not be completed");
        return std::current_exception();
    }
}

void MacRecorder::noteStopFailure(const std::string& reason)
{
    {
        PthreadMutex::Lock lock(m_mutex);
        if (m_lastError.empty()) {
            m_lastError = reason;
        }
    }
    setStopping();
}

bool MacRecorder::stop(IProgress*)
{
    // A recording that was prepared but never started holds nothing: it is
    // aborted, so that no movie without frames and no project describing it
    // stay behind.
    const State state = asynchState();
    if (state == Prepared || state == StartedPaused) {
        return abort();
    }
    std::exception_ptr failure;
    if (asynchState() != Idle) {
        failure = stopEngine();
    }
    setState(Idle);
    fileCompleted(Ostrel::string());
    noteUnfinishedMovie();
    endRecordingHold();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return true;
}

bool MacRecorder::abort()
{
    std::exception_ptr failure;
    if (asynchState() != Idle) {
        failure = stopEngine();
    }
    setState(Aborted);
    deleteFiles();
    endRecordingHold();
    setStopping();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return true;
}

bool MacRecorder::isPaused()
{
    State s = asynchState();
    return s == PausedState || s == StartedPaused;
}

double MacRecorder::frameRate() const
{
    int frames = frameCount();
    uint32_t seconds = durationMS() / 1000;
    if (seconds == 0) {
        return 0.0;
    }
    return static_cast<double>(static_cast<uint32_t>(frames) / seconds);
}

uint32_t MacRecorder::durationMS() const
{
    return clampToUInt32(std::floor(m_engine->getRecordingElapsedTime() * 1000.0));
}

double MacRecorder::durationSeconds() const
{
    return std::max(0.0, m_engine->getRecordingElapsedTime());
}

uint32_t MacRecorder::mediaLength() const
{
    return clampToUInt32(std::floor(m_engine->getRecordingElapsedTime()));
}

int MacRecorder::frameCount() const
{
    // The frames the screen writer actually wrote; they stay counted after
    // the stop.
    return m_screenHandler != nullptr ? m_screenHandler->getNumScreenFramesWritten() : 0;
}

Recorder::Rect MacRecorder::region() const
{
    Rect r;
    r.x = static_cast<int32_t>(m_options.x);
    r.y = static_cast<int32_t>(m_options.y);
    r.width = static_cast<int32_t>(m_options.width);
    r.height = static_cast<int32_t>(m_options.height);
    return r;
}

bool MacRecorder::setRegion(const Rect& rect)
{
    m_options.x = rect.x;
    m_options.y = rect.y;
    m_options.width = static_cast<uint32_t>(rect.width);
    m_options.height = static_cast<uint32_t>(rect.height);
    return true;
}

bool MacRecorder::moveScreenCapture(int x, int y)
{
    m_options.x = x;
    m_options.y = y;
    return true;
}

Ostrel::string MacRecorder::lastError() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_lastError;
}

Ostrel::string MacRecorder::screenRecordingFilename() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_screenRecordingFilename;
}

Ostrel::string MacRecorder::cameraRecordingFilename() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_cameraRecordingFilename;
}

void MacRecorder::setScreenCaptureFileName(Ostrel::string name)
{
    m_screenCaptureFileName = name;
}

bool MacRecorder::recoverScreenRecording(bool, IProgress*)
{
    std::string path = screenRecordingPath().value;
    return !path.empty() && exists(path);
}

std::vector<std::string> MacRecorder::recoveryFiles() const
{
    const std::string folder = settings() != nullptr ? settings()->recoveryDirectoryPath().value : std::string();
    if (folder.empty()) {
        return {};
    }
    return {PlatformFoundation::appendPathComponent(folder, "screen.bif"),
            PlatformFoundation::appendPathComponent(folder, "camera.bif")};
}

void MacRecorder::noteUnfinishedMovie()
{
    if (settings() == nullptr) {
        return;
    }
    const std::vector<std::string> recovery = recoveryFiles();
    struct Movie {
        const char* kind;
        std::string path;
        std::string recoveryFile;
    };
    std::vector<Movie> movies;
    if (m_options.screenCaptureMethod != RecorderBuilder::kScreenNone) {
        movies.push_back({"screen", screenRecordingPath().value, recovery.empty() ? std::string() : recovery[0]});
    }
    if (!settings()->cameraSettings().empty()) {
        movies.push_back({"camera", cameraRecordingPath().value, recovery.empty() ? std::string() : recovery[1]});
    }
    std::string text;
    for (const Movie& movie : movies) {
        if (movie.path.empty() || !exists(movie.path) || movieHasHeader(movie.path)) {
            continue;
        }
        text += std::string(text.empty() ? "" : "\n") + "The " + movie.kind + " movie " + movie.path +
                " could not be finished.";
        if (!movie.recoveryFile.empty() && exists(movie.recoveryFile)) {
            // The command on a line of its own, to be pasted as printed.
            text += " What was recorded is in its recovery file " + absolutePath(movie.recoveryFile) +
                    "; rebuild the movie with:\n" + movieRebuildCommand(movie.recoveryFile, movie.path);
            // The next recording into the folder keeps the file.
            m_recoveryLock.keepForRecovery();
        }
    }
    if (text.empty()) {
        return;
    }
    PlatformFoundation::SystemLog("MacRecorder: %s", text.c_str());
    PthreadMutex::Lock lock(m_mutex);
    m_lastError = m_lastError.empty() ? Ostrel::string(text) : Ostrel::string(m_lastError.value + " " + text);
}

void MacRecorder::endRecordingHold()
{
    m_recoveryLock.release();
    if (m_sharedFiles == nullptr) {
        return;
    }
    bool copied;
    {
        PthreadMutex::Lock lock(m_mutex);
        copied = m_metaDataCopied;
    }
    if (copied) {
        m_sharedFiles->removeCreated();
    } else {
        m_sharedFiles->release();
    }
}

void MacRecorder::deleteFiles()
{
    // The metadata files this recording made in the shared folder belong to
    // the recording that is thrown away.
    if (m_sharedFiles != nullptr) {
        m_sharedFiles->removeCreated();
    }
    std::string folder;
    {
        PthreadMutex::Lock lock(m_mutex);
        folder = m_createdFolder;
    }
    // Only what this recorder's own prepare made: never a folder that was
    // there before, never the output folder.
    if (folder.empty() || settings() == nullptr) {
        return;
    }
    // A recovery file of this recording without any sample describes nothing.
    for (const std::string& recovery : recoveryFiles()) {
        struct stat info;
        if (std::find(m_foreignRecoveryFiles.begin(), m_foreignRecoveryFiles.end(), recovery) ==
                m_foreignRecoveryFiles.end() &&
            lstat(recovery.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kEmptyRecoveryFileSize) {
            unlink(recovery.c_str());
        }
    }
    for (const std::string& path : {screenRecordingPath().value, cameraRecordingPath().value,
                                    folder + "audiotrack0.wav", folder + "project.xml"}) {
        if (exists(path)) {
            unlink(path.c_str());
        }
    }
    if (!settings()->zelvorFileName().empty() && rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        PlatformFoundation::SystemLog("MacRecorder: the recording folder %s was kept: %s", folder.c_str(),
                                      std::strerror(errno));
    }
    PthreadMutex::Lock lock(m_mutex);
    m_createdFolder.clear();
}

void MacRecorder::deleteEmptyOutputDir()
{
    if (settings() == nullptr || settings()->outputPath().empty()) {
        return;
    }
    // Removed only when empty: other recordings may lie in it.
    rmdir(settings()->outputPath().c_str());
}

void MacRecorder::fileCompleted(Ostrel::string)
{
    {
        PthreadMutex::Lock lock(m_mutex);
        // Only a recording folder that this recorder's prepare made.
        if (m_state == Aborted || settings() == nullptr || !settings()->bundleToZelvor || m_createdFolder.empty()) {
            return;
        }
        // One recording is bundled once, also when a stop follows an error.
        if (m_completed) {
            return;
        }
        m_completed = true;
    }
    makeFileBundle();
}

void MacRecorder::makeFileBundle()
{
    const RecorderSettings* s = settings();
    bool hasCamera = !s->cameraSettings().empty();
    bool hasMicrophone = false;
    for (const AudioSettings* audio : s->audioSettings()) {
        if (!audio->isSystemAudio()) {
            hasMicrophone = true;
        }
    }
    bool bundleCameraAndMic = !s->audioSettings().empty() && hasCamera;
    bool hasCameraMovie = hasCamera || hasMicrophone;
    // A screen that was not recorded (a codec other than the own format) has
    // no movie to describe.
    bool hasScreen = s->screenSettings() != nullptr && m_options.screenCaptureMethod != RecorderBuilder::kScreenNone;
    // The project description first: on a disk that is nearly full the small
    // file that describes the recording has the room before the streams.
    std::vector<std::string> problems;
    const std::string result =
        Zelvor::createProjectXML(s->zelvorFileName().value, s->outputPath().value, screenRecordingFilename().value,
                                 cameraRecordingFilename().value, hasScreen, hasCameraMovie, bundleCameraAndMic);
    if (!result.empty()) {
        problems.push_back(result);
    }
    if (hasScreen) {
        // The metadata streams go beside the screen movie; they also stay
        // where they were recorded, which each failure names.
        const std::vector<std::string> failures =
            Zelvor::copyScreenMetaData(RecorderBuilder::metaDataFolder(m_options), recordingFolder().value);
        problems.insert(problems.end(), failures.begin(), failures.end());
        if (failures.empty()) {
            PthreadMutex::Lock lock(m_mutex);
            m_metaDataCopied = true;
        }
    }
    // Every file the recording folder lacks is said, also after an earlier
    // error: the user learns what is missing and where its data still is.
    for (const std::string& problem : problems) {
        PlatformFoundation::SystemLog("%s", problem.c_str());
        PthreadMutex::Lock lock(m_mutex);
        m_lastError = m_lastError.empty() ? Ostrel::string(problem) : Ostrel::string(m_lastError.value + " " + problem);
    }
    setStopping();
}

void MacRecorder::observerUpdate()
{
    if (m_engine->state() != VyrCapture::kStateFailed) {
        return;
    }
    // The input's own reason, so that the user learns what went wrong.
    std::string reason = m_engine->errorReason();
    if (reason.empty()) {
        reason = "ERROR";
    } else if (saysDiskFull(reason)) {
        // Whichever input found the disk full first, the user learns that
        // it is the disk, which one, and how much it holds now.
        reason = fullDiskNote(recordingFolder().value) + " " + reason;
    }
    PlatformFoundation::SystemLog("The recording stopped after an error: %s", reason.c_str());
    setState(Idle);
    fileCompleted("ERROR");
    {
        // The reason first; what the completion found missing stays after it.
        PthreadMutex::Lock lock(m_mutex);
        m_lastError = m_lastError.empty() ? Ostrel::string(reason) : Ostrel::string(reason + " " + m_lastError.value);
    }
    noteUnfinishedMovie();
    endRecordingHold();
}

}  // namespace Ostrel
