#include <gtest/gtest.h>

#include "platform/audio/AlsaDefinitions.h"
#include "platform/audio/AudioHardware.h"

using namespace PlatformAudio;

namespace {

ServerState server()
{
    ServerState s;
    s.connected = true;
    s.sinks = {{"alsa_output.pci-0000_00_1f.3.analog-stereo", 2, false}, {"loop", 2, false}};
    s.sources = {{"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", 2, true},
                 {"alsa_input.usb mic", 1, false},
                 {"alsa_input.usb:mic", 6, false},
                 {"loop.monitor", 2, true}};
    return s;
}

}  // namespace

TEST(AlsaDefinitions, OneDeviceForEverySinkAndSourceWithSafeUniqueNames)
{
    AlsaDefinitions d = makeAlsaDefinitions(server(), "");
    struct Case {
        const char* name;
        ServerBinding::Kind kind;
        const char* object;
    } cases[] = {
        {"pulse_sink_alsa_output_pci-0000_00_1f_3_analog-stereo", ServerBinding::Sink,
         "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {"pulse_sink_loop", ServerBinding::Sink, "loop"},
        {"pulse_source_alsa_output_pci-0000_00_1f_3_analog-stereo_monitor", ServerBinding::Source,
         "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"},
        {"pulse_source_alsa_input_usb_mic", ServerBinding::Source, "alsa_input.usb mic"},
        {"pulse_source_alsa_input_usb_mic_2", ServerBinding::Source, "alsa_input.usb:mic"},
        {"pulse_source_loop_monitor", ServerBinding::Source, "loop.monitor"},
        {"pulse", ServerBinding::Server, ""},
        {"default", ServerBinding::Server, ""},
    };
    EXPECT_EQ(d.bindings.size(), std::size(cases));
    for (const Case& c : cases) {
        ASSERT_TRUE(d.bindings.count(c.name)) << c.name;
        EXPECT_EQ(d.bindings[c.name].kind, c.kind) << c.name;
        EXPECT_EQ(d.bindings[c.name].object, c.object) << c.name;
        if (c.kind != ServerBinding::Server) {
            EXPECT_NE(d.text.find(std::string("pcm.") + c.name + " {"), std::string::npos) << c.name;
        }
    }
    // A source keeps its channel count exactly; the server's names are quoted.
    EXPECT_NE(d.text.find("slaves.a.channels 6\n"), std::string::npos);
    EXPECT_NE(d.text.find("bindings { 0 { slave a channel 0 } }"), std::string::npos);
    EXPECT_NE(d.text.find("device \"alsa_input.usb mic\""), std::string::npos);
    EXPECT_EQ(d.text.find("Soundflower"), std::string::npos);
}

TEST(AlsaDefinitions, TheLoopbackPlaysToItsSinkAndReadsItsMonitor)
{
    AlsaDefinitions d = makeAlsaDefinitions(server(), "loop");
    EXPECT_FALSE(d.bindings.count("pulse_sink_loop"));
    EXPECT_FALSE(d.bindings.count("pulse_source_loop_monitor"));
    ASSERT_TRUE(d.bindings.count(kLoopbackDeviceName));
    EXPECT_EQ(d.bindings[kLoopbackDeviceName].kind, ServerBinding::Sink);
    EXPECT_EQ(d.bindings[kLoopbackDeviceName].object, "loop");
    const size_t at = d.text.find(std::string("pcm.") + kLoopbackDeviceName + " {");
    ASSERT_NE(at, std::string::npos);
    const std::string loopback = d.text.substr(at);
    EXPECT_NE(loopback.find("playback.pcm {\n        type multi\n        slaves.a.pcm { type plug slave.pcm { "
                            "type pulse device \"loop\" } }\n        slaves.a.channels 2\n"),
              std::string::npos)
        << loopback;
    EXPECT_NE(loopback.find("device \"loop.monitor\" } }\n        slaves.a.channels 2\n"), std::string::npos);
}

TEST(AlsaDefinitions, QuotesAndBackslashesInNamesAreEscaped)
{
    ServerState s;
    s.sinks = {{"a\"b\\c", 2, false}};
    AlsaDefinitions d = makeAlsaDefinitions(s, "");
    EXPECT_TRUE(d.bindings.count("pulse_sink_a_b_c"));
    EXPECT_NE(d.text.find("device \"a\\\"b\\\\c\""), std::string::npos) << d.text;
}
