#include "VyrCapture/Source/PollingInput.h"

#include "VyrCapture/Source/PollWriteThread.h"
#include "VyrCapture/Source/PollingThread.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runloop/RunLoop.h"

namespace VyrCapture {

PollingInput::PollingInput(double rate, Clock* clock, Sleeper* sleeper)
    : pollRate_(rate),
      clock_(clock != nullptr ? clock : systemClock()),
      sleeper_(sleeper != nullptr ? sleeper : systemSleeper()),
      alive_(std::make_shared<int>(0)) {}

PollingInput::~PollingInput() {
    alive_.reset();
    // An input destroyed while running is stopped first, so that no thread
    // outlives the list it walks.
    if (pollingRunning_ || writeRunning_) {
        try {
            stopCapture();
        } catch (...) {
        }
    }
    if (pollingThread_ != nullptr) {
        pollingThread_->release();
        pollingThread_ = nullptr;
    }
    if (writeThread_ != nullptr) {
        writeThread_->release();
        writeThread_ = nullptr;
    }
    for (Poller* poller : pollers_) {
        poller->release();
    }
}

void PollingInput::addPoller(Poller* poller) {
    if (poller == nullptr) {
        return;
    }
    poller->retain();
    pollers_.push_back(poller);
    poller->setTimeOffsetProvider(this);
}

void PollingInput::makePollingThread() {
    PollingThread* thread =
        new PollingThread(static_cast<float>(pollRate_), &pollers_, clock_, sleeper_);
    std::weak_ptr<int> alive = alive_;
    thread->setFailureHandler([this, alive](const std::string& message) {
        PlatformFoundation::SystemLog("PollingInput: poll failed: %s", message.c_str());
        if (!alive.expired()) {
            failed(message);
        }
    });
    Object::setObject(pollingThread_, static_cast<PollingThread*>(thread));
}

int PollingInput::startPollingThread() {
    for (Poller* poller : pollers_) {
        poller->setPollsInterrupted(false);
    }
    return pollingThread_->start();
}

void PollingInput::endPollingThread() {
    if (pollingThread_ != nullptr && pollingRunning_) {
        for (Poller* poller : pollers_) {
            poller->setPollsInterrupted(true);
        }
        pollingThread_->stop();
        pollingThread_->join();
        pollingRunning_ = false;
    }
}

void PollingInput::failed(const std::string& reason) {
    if (!state_.fail()) {
        return;
    }
    setFailureReason(reason);
    std::weak_ptr<int> alive = alive_;
    platform::RunLoop::main().post([this, alive] {
        if (!alive.expired()) {
            notify();
        }
    });
}

void PollingInput::prepareCapture() {
    if (pollingRunning_ || writeRunning_) {
        return;
    }
    makePollingThread();
    PollWriteThread* writer = new PollWriteThread(&pollers_);
    std::weak_ptr<int> alive = alive_;
    writer->setFailureHandler([this, alive](const std::string& message) {
        PlatformFoundation::SystemLog("PollingInput: write failed: %s", message.c_str());
        if (!alive.expired()) {
            failed(message);
        }
    });
    Object::setObject(writeThread_, writer);
    pausedSeconds_ = 0.0;
    state_.reset(kStatePrepared);
}

void PollingInput::startCapture() {
    if (pollingThread_ == nullptr || writeThread_ == nullptr) {
        throw VyrException("PollingInput: start before prepare");
    }
    if (pollingRunning_ || writeRunning_) {
        return;
    }
    int rc = startPollingThread();
    if (rc != 0) {
        throw SetupException("PollingInput: could not start the polling thread", rc);
    }
    pollingRunning_ = true;
    writeThread_->setRunning(true);
    rc = writeThread_->start();
    if (rc != 0) {
        writeThread_->setRunning(false);
        endPollingThread();
        throw SetupException("PollingInput: could not start the write thread", rc);
    }
    writeRunning_ = true;
    state_.enter(kStateCapturing);
}

void PollingInput::pauseCapture() {
    if (state_.get() != kStateCapturing) {
        return;
    }
    pauseStart_ = clock_->now();
    endPollingThread();
    state_.enter(kStatePaused);
}

void PollingInput::unpauseCapture() {
    if (state_.get() != kStatePaused) {
        return;
    }
    pausedSeconds_ = pausedSeconds_.load() + (clock_->now() - pauseStart_);
    // A new run of the polling thread, whose schedule restarts now.
    makePollingThread();
    int rc = startPollingThread();
    if (rc != 0) {
        throw SetupException("PollingInput: could not restart the polling thread", rc);
    }
    pollingRunning_ = true;
    state_.enter(kStateCapturing);
}

void PollingInput::stopCapture() {
    endPollingThread();
    if (pollingThread_ != nullptr) {
        pollingThread_->release();
        pollingThread_ = nullptr;
    }
    if (writeThread_ != nullptr) {
        if (writeRunning_) {
            // Every slot filled so far is written before its flush completes;
            // once every poller is closed the write thread ends its pass and
            // leaves (clearing the flag covers a list without pollers).
            for (Poller* poller : pollers_) {
                poller->flushBuffers();
            }
            writeThread_->setRunning(false);
            writeThread_->join();
            writeRunning_ = false;
        }
        writeThread_->release();
        writeThread_ = nullptr;
    }
    state_.reset(kStateStopped);
}

void PollingInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers) {
    for (Poller* poller : pollers_) {
        CaptureHandler* handler = poller->captureHandler();
        if (handler != nullptr) {
            handlers->insert(handler);
        }
    }
}

}  // namespace VyrCapture
