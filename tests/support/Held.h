// Holds one reference on a reference-counted engine object for a scope.
#pragma once

namespace OstrelTest {

//   OstrelTest::Held<VyrCapture::Recorder> recorder(new VyrCapture::Recorder(...));
//   recorder->startRecording();
template <class T>
class Held {
public:
    explicit Held(T* object) : object_(object) { object_->retain(); }
    ~Held() { object_->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    T* operator->() const { return object_; }
    T* get() const { return object_; }

private:
    T* object_;
};

}  // namespace OstrelTest
