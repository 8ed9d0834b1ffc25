/*
 * Checks how a description of a sound server's sinks and sources becomes ALSA configuration text
 * plus a table of bindings keyed by device name. Each test passes a hand-built state to
 * makeAlsaDefinitions, so no running server is needed, then compares both results: the bindings by
 * kind, object and channel counts, the text by exact fragments. The fragments include line breaks
 * and indentation, so a change in the generated layout fails here too.
 */
#include <gtest/gtest.h>

#include "platform/audio/AlsaDefinitions.h"
#include "platform/audio/AudioHardware.h"

using namespace PlatformAudio;

namespace {

// The two usb names differ only in a space and a colon, so they collide once made safe for ALSA;
// the monitors show that they are listed as ordinary sources.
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
    AlsaDefinitions d = makeAlsaDefinitions(server(), false);
    // Dots, spaces and colons turn into underscores while hyphens stay. Both usb sources reduce to
    // alsa_input_usb_mic, so the later one in the list gets the suffix _2.
    struct Case {
        const char* name;
        ServerBinding::Kind kind;
        const char* object;
        int inputs;
        int outputs;
    } cases[] = {
        {"pulse_sink_alsa_output_pci-0000_00_1f_3_analog-stereo", ServerBinding::Sink,
         "alsa_output.pci-0000_00_1f.3.analog-stereo", 0, 2},
        {"pulse_sink_loop", ServerBinding::Sink, "loop", 0, 2},
        {"pulse_source_alsa_output_pci-0000_00_1f_3_analog-stereo_monitor", ServerBinding::Source,
         "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", 2, 0},
        {"pulse_source_alsa_input_usb_mic", ServerBinding::Source, "alsa_input.usb mic", 1, 0},
        {"pulse_source_alsa_input_usb_mic_2", ServerBinding::Source, "alsa_input.usb:mic", 6, 0},
        {"pulse_source_loop_monitor", ServerBinding::Source, "loop.monitor", 2, 0},
        {"pulse", ServerBinding::Server, "", -1, -1},
        {"default", ServerBinding::Server, "", -1, -1},
    };
    // Two sinks, four sources and two server-wide names make eight; the exact count also rules out
    // a loop-back binding when the flag is false.
    EXPECT_EQ(d.bindings.size(), std::size(cases));
    for (const Case& c : cases) {
        // Must come before the lookups, because indexing a standard map with a missing name would
        // insert an empty entry.
        ASSERT_TRUE(d.bindings.count(c.name)) << c.name;
        EXPECT_EQ(d.bindings[c.name].kind, c.kind) << c.name;
        EXPECT_EQ(d.bindings[c.name].object, c.object) << c.name;
        EXPECT_EQ(d.bindings[c.name].inputs, c.inputs) << c.name;
        EXPECT_EQ(d.bindings[c.name].outputs, c.outputs) << c.name;
        if (c.kind != ServerBinding::Server) {
            // The trailing brace keeps a name from matching as the prefix of a longer one, such as
            // the usb_mic entry within usb_mic_2.
            EXPECT_NE(d.text.find(std::string("pcm.") + c.name + " {"), std::string::npos) << c.name;
        }
    }
    // Capture only from a source, playback only to a sink; the server's names
    // are quoted.
    EXPECT_NE(d.text.find("pcm.pulse_source_alsa_input_usb_mic {\n    type asym\n    capture.pcm { type pulse "
                          "device \"alsa_input.usb mic\" }\n}\n"),
              std::string::npos)
        << d.text;
    EXPECT_NE(d.text.find("pcm.pulse_sink_loop {\n    type asym\n    playback.pcm { type pulse device \"loop\" "
                          "}\n}\n"),
              std::string::npos);
    EXPECT_EQ(d.text.find("Soundflower"), std::string::npos);
}

// The loop-back device reads the monitor of the server's default sink and
// plays to that sink, by the server's own names for them; every sink and
// source keeps its own device.
TEST(AlsaDefinitions, TheLoopbackReadsTheDefaultOutputsMonitor)
{
    AlsaDefinitions d = makeAlsaDefinitions(server(), true);
    EXPECT_TRUE(d.bindings.count("pulse_sink_loop"));
    EXPECT_TRUE(d.bindings.count("pulse_source_loop_monitor"));
    ASSERT_TRUE(d.bindings.count(kLoopbackDeviceName));
    EXPECT_EQ(d.bindings[kLoopbackDeviceName].kind, ServerBinding::Loopback);
    // The binding holds no sink name; the text below uses PulseAudio's @DEFAULT_SINK@ and
    // @DEFAULT_MONITOR@, which the server resolves itself.
    EXPECT_EQ(d.bindings[kLoopbackDeviceName].object, "");
    EXPECT_EQ(d.bindings[kLoopbackDeviceName].inputs, 2);
    EXPECT_EQ(d.bindings[kLoopbackDeviceName].outputs, 2);
    EXPECT_NE(d.text.find(std::string("pcm.") + kLoopbackDeviceName +
                          " {\n    type asym\n    playback.pcm { type pulse device \"@DEFAULT_SINK@\" }\n"
                          "    capture.pcm { type pulse device \"@DEFAULT_MONITOR@\" }\n}\n"),
              std::string::npos)
        << d.text;
}

TEST(AlsaDefinitions, QuotesAndBackslashesInNamesAreEscaped)
{
    ServerState s;
    s.sinks = {{"a\"b\\c", 2, false}};
    AlsaDefinitions d = makeAlsaDefinitions(s, false);
    EXPECT_TRUE(d.bindings.count("pulse_sink_a_b_c"));
    // The raw name a"b\c must appear as a\"b\\c inside the quotes, whereas the device name
    // replaces both characters with underscores.
    EXPECT_NE(d.text.find("device \"a\\\"b\\\\c\""), std::string::npos) << d.text;
}
