#include "VyrCapture/Source/AudioWriteThread.h"

#include <sched.h>

#include <cinttypes>
#include <cstdlib>
#include <new>

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/DataBuffer.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

AudioWriteThread::AudioWriteThread(DataBuffer* buffer, PthreadMutex* wakeMutex, PthreadCondition* wakeCondition,
                                   unsigned chunkSize, SoundDescription** description, AudioCaptureHandler* handler,
                                   AudioInput* input)
    : Thread(15, SCHED_RR),
      buffer_(buffer),
      wakeMutex_(wakeMutex),
      wakeCondition_(wakeCondition),
      chunkSize_(chunkSize > 0 ? chunkSize : 1),
      description_(description),
      handler_(handler),
      input_(input)
{
    scratch_ = static_cast<unsigned char*>(std::calloc(chunkSize_, 1));
    if (scratch_ == nullptr) {
        throw std::bad_alloc();
    }
}

AudioWriteThread::~AudioWriteThread()
{
    std::free(scratch_);
}

int AudioWriteThread::setCaptureHandler(AudioCaptureHandler* handler)
{
    PthreadMutex::Lock lock(*wakeMutex_);
    if (running_)
        return 1;
    handler_ = handler;
    return 0;
}

int AudioWriteThread::startWriting()
{
    {
        PthreadMutex::Lock lock(*wakeMutex_);
        running_ = true;
    }
    const int result = start();
    if (result != 0) {
        PthreadMutex::Lock lock(*wakeMutex_);
        running_ = false;
    }
    return result;
}

void AudioWriteThread::stop()
{
    {
        PthreadMutex::Lock lock(*wakeMutex_);
        running_ = false;
    }
    wakeCondition_->notifyOne();
}

bool AudioWriteThread::isCurrentThread() const
{
    return inside_.load() && pthread_equal(self_.load(), pthread_self());
}

void AudioWriteThread::run()
{
    self_ = pthread_self();
    inside_ = true;
    setCurrentPthreadPriority(ThreadPriorities::systemAudioWrite());
    for (;;) {
        {
            PthreadMutex::Lock lock(*wakeMutex_);
            while (running_ && buffer_->bytesAvailable() == 0)
                wakeCondition_->wait(lock);
            if (!running_)
                return;
        }
        writeBuffer();
    }
}

void AudioWriteThread::cleanup()
{
    while (buffer_->bytesAvailable() > 0) {
        writeBuffer();
    }
    const uint64_t lost = buffer_->bytesLost();
    if (lost > 0) {
        PlatformFoundation::SystemLog("%s: the audio write thread fell behind; the oldest %" PRIu64
                                      " bytes of sound were dropped",
                                      input_ != nullptr ? input_->name().c_str() : "audio input", lost);
    }
    inside_ = false;
}

void AudioWriteThread::writeBuffer()
{
    if (buffer_->bytesAvailable() == 0) {
        return;
    }
    unsigned got = 0;
    buffer_->readData(scratch_, chunkSize_, &got);
    if (got == 0 || failed_ || handler_ == nullptr) {
        return;
    }
    try {
        handler_->audioEvent(input_, reinterpret_cast<short*>(scratch_), got, description_);
    } catch (const std::exception& e) {
        failed_ = true;
        if (input_ != nullptr) {
            input_->deliveryFailed(e.what());
        }
    } catch (...) {
        failed_ = true;
        if (input_ != nullptr) {
            input_->deliveryFailed("unknown failure");
        }
    }
}

}  // namespace VyrCapture
