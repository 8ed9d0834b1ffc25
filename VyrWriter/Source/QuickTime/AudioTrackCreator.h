// Factory of audio tracks: what a movie writer offers to the audio inputs.
#pragma once

class AudioTrack;

class AudioTrackCreator {
public:
    virtual ~AudioTrackCreator() = default;
    // The four values of an audio input in this order; formatCode is carried
    // along and not used by the QuickTime audio track.
    virtual AudioTrack* createAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                         unsigned long formatCode) = 0;
};
