// Dispatchers that spread the frames of a screen pipeline round-robin over
// their worker actors: the workers may finish in any order, the frames leave
// in the order they came in.
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "foundation/PthreadMutex.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

// The order-keeping half of a dispatcher.

template <class T> class WorkerOrder {
public:
    // A finished frame waiting for an earlier one.
    struct BufferInfo {
        int worker;
        T* buffer;
    };

    explicit WorkerOrder(int workers) : m_workers(workers > 0 ? workers : 1) {}

    // The worker that gets the next frame (what precedes a frame goes there).
    int nextWorker() const
    {
        PthreadMutex::Lock lock(m_mutex);
        return m_next;
    }
    // The next frame goes to nextWorker(); returns that worker.
    int dispatch()
    {
        PthreadMutex::Lock lock(m_mutex);
        const int worker = m_next;
        m_expected.push_back(worker);
        m_next = (m_next + 1) % m_workers;
        return worker;
    }
    // A frame that worker finished: send(buffer) for it and for every waiting
    // frame that is now due, in input order.
    template <class Send> void finished(int worker, T* buffer, Send send)
    {
        PthreadMutex::Lock lock(m_mutex);
        m_waiting.push_back(BufferInfo{worker, buffer});
        bool sent = true;
        while (sent && !m_expected.empty()) {
            sent = false;
            for (auto it = m_waiting.begin(); it != m_waiting.end() && !m_expected.empty();) {
                if (it->worker == m_expected.front()) {
                    send(it->buffer);
                    m_expected.pop_front();
                    it = m_waiting.erase(it);
                    sent = true;
                } else {
                    ++it;
                }
            }
        }
    }
    // Frames waiting for an earlier one (from any thread).
    size_t waitingCount() const
    {
        PthreadMutex::Lock lock(m_mutex);
        return m_waiting.size();
    }
    // Hands the waiting frames over (once no worker runs any more).
    std::deque<BufferInfo> takeWaiting()
    {
        PthreadMutex::Lock lock(m_mutex);
        std::deque<BufferInfo> waiting;
        waiting.swap(m_waiting);
        return waiting;
    }

private:
    int m_workers;
    int m_next = 0;
    std::deque<int> m_expected;
    std::deque<BufferInfo> m_waiting;
    mutable PthreadMutex m_mutex;  // guards m_next, m_expected and m_waiting
};

// The codes a dispatcher and its workers speak.
struct DispatcherCodes {
    int frameIn;      // a frame for the workers
    int frameOut;     // a finished frame, sent on in input order
    int workerDone;   // a worker's finished frame (the worker emits frameOut)
    int workerQuit;   // a worker's "quit"
    int stopWorkers;  // "quit" to every worker
    int workerFrame;  // what a worker takes a frame as
};

// A dispatcher actor with 1 to 32 workers (worker codes carry the index in
// five bits), which it makes, starts, joins and deletes with itself. Once
// every worker has quit after stopWorkers, the dispatcher quits too and
// passes "quit" on. Frames are not the dispatcher's: a subclass that owns
// them frees what discard() is given and what is still waiting at the end.
template <class Worker, class Buffer> class WorkerDispatcher : public Vantrel::SimpleActor {
public:
    using BufferInfo = typename WorkerOrder<Buffer>::BufferInfo;

    WorkerDispatcher(int workers, const DispatcherCodes& codes) : m_codes(codes), m_order(std::clamp(workers, 1, 32))
    {
        workers = std::clamp(workers, 1, 32);
        for (int i = 0; i < workers; ++i) {
            Worker* worker = new Worker();
            worker->addListener(codes.frameOut, this, codes.workerDone);
            worker->addListener(quitCode, this, codes.workerQuit);
            addListener(childQuitCode(i), worker, quitCode);
            addListener(childAddBufferCode(i), worker, codes.workerFrame);
            m_workers.push_back(worker);
        }
    }
    ~WorkerDispatcher() override
    {
        stopThread();
        for (Worker* worker : m_workers)
            delete worker;
    }

    // Frames for the workers and the workers' finished frames pass on in the
    // thread that brings them, without a turn through the dispatcher's own
    // thread (a wake-up less each way per frame); the rest queues for it.
    // One thread at a time brings the frames, in their order.
    void receive(Vantrel::Message* message) override
    {
        if (message->code == m_codes.frameIn) {
            emit(childAddBufferCode(m_order.dispatch()), message);
        } else if (message->code == m_codes.workerDone) {
            Vantrel::unique_ptr<Buffer> buffer = message->data<Buffer>();
            if (!buffer)
                return;
            const int index = workerIndex(message->sender);
            if (index < 0) {
                discard(buffer.release());
                return;
            }
            m_order.finished(index, buffer.release(), [this](Buffer* done) { emit(m_codes.frameOut, done); });
        } else {
            Vantrel::SimpleActor::receive(message);
        }
    }
    void handleMessage(Vantrel::Message* message) override
    {
        const int code = message->code;
        if (code == m_codes.stopWorkers) {
            for (size_t i = 0; i < m_workers.size(); ++i)
                emit(childQuitCode(int(i)));
        } else if (code == m_codes.workerQuit) {
            if (++m_workersQuit == int(m_workers.size())) {
                Vantrel::Message quitMessage(quitCode);
                receive(&quitMessage);
            }
        } else {
            handleOther(message);
        }
    }
    void quit() override { emit(quitCode); }
    // Start and join the workers with the dispatcher.
    void startHook() override
    {
        for (Worker* worker : m_workers)
            worker->start();
    }
    void joinHook() override
    {
        for (Worker* worker : m_workers)
            worker->join();
    }

    void setErrorSink(ActorErrorSink* sink)
    {
        for (Worker* worker : m_workers)
            worker->setErrorSink(sink);
    }
    int workerCount() const { return int(m_workers.size()); }
    Worker* worker(int i) const { return m_workers[size_t(i)]; }
    // The dispatcher and its workers, in that order.
    std::vector<Vantrel::SimpleActor*> actors()
    {
        std::vector<Vantrel::SimpleActor*> all{this};
        all.insert(all.end(), m_workers.begin(), m_workers.end());
        return all;
    }
    // Finished frames waiting for an earlier one (from any thread).
    size_t waitingCount() const { return m_order.waitingCount(); }

protected:
    // Messages of other codes.
    virtual void handleOther(Vantrel::Message*) {}
    // A finished frame from no worker of this dispatcher.
    virtual void discard(Buffer*) {}
    // The worker that gets the next frame.
    int nextWorker() const { return m_order.nextWorker(); }
    // The frames still waiting, handed over (once no worker runs).
    std::deque<BufferInfo> takeWaiting() { return m_order.takeWaiting(); }

private:
    int workerIndex(const Vantrel::SimpleActor* sender) const
    {
        for (size_t i = 0; i < m_workers.size(); ++i)
            if (static_cast<const Vantrel::SimpleActor*>(m_workers[i]) == sender)
                return int(i);
        return -1;
    }

    DispatcherCodes m_codes;
    std::vector<Worker*> m_workers;
    int m_workersQuit = 0;
    WorkerOrder<Buffer> m_order;
};

}  // namespace VyrCapture
