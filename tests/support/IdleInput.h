// A base for test and benchmark inputs with nothing behind them.
#pragma once

#include <string>
#include <utility>

namespace OstrelTest {

// Derives from an engine input (VyrCapture::AudioInput, VideoInput) and
// answers its capture calls with nothing done; its name and state are fixed.
// The test feeds the input's buffers itself and overrides only what it checks.
//
//   class FakeAudio : public OstrelTest::IdleInput<VyrCapture::AudioInput> {
//   public:
//       FakeAudio() : IdleInput("FakeAudio", 1, 2, 44100, 32, kAudioFormatLinearPCM) {}
//   };
template <class Input> class IdleInput : public Input {
public:
    // The arguments after the state go to the input's constructor.
    template <class... InputArguments>
    IdleInput(std::string name, int state, InputArguments&&... arguments)
        : Input(std::forward<InputArguments>(arguments)...), m_name(std::move(name)), m_state(state)
    {
    }

    void prepareCapture() override {}
    void startCapture() override {}
    void pauseCapture() override {}
    void unpauseCapture() override {}
    void stopCapture() override {}
    int state() const override { return m_state; }
    std::string name() const override { return m_name; }

private:
    std::string m_name;
    int m_state;
};

}  // namespace OstrelTest
