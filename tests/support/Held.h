// Holds one reference on a reference-counted engine object for a scope.
#pragma once

namespace OstrelTest {

//   OstrelTest::Held<VyrCapture::Recorder> recorder(new VyrCapture::Recorder(...));
//   recorder->startRecording();
template <class T> class Held {
public:
    explicit Held(T* object) : m_object(object) { m_object->retain(); }
    ~Held() { m_object->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    T* operator->() const { return m_object; }
    T* get() const { return m_object; }

private:
    T* m_object;
};

}  // namespace OstrelTest
