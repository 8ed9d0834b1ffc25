// Atom containers and the Standard Compression component.
//
// An atom container is a handle of leaf atoms, each [size 4][type 4][id 4]
// followed by its data (big-endian head; size counts the head). Atoms are all
// children of the container itself: this layer keeps no nesting.
//
// The Standard Compression component ('scdi') is registered in the process's
// component registry, with the image subtype ('imag') for video and the sound
// subtype ('audi') for audio. It keeps its settings (video: codec type, depth,
// quality, key-frame rate, frame rate, data rate; sound: the output format's
// sample rate, channels and format) and hands them out as an atom container
// and takes them back from one. The image component makes compression-session
// options from its settings; the sound component encodes linear PCM pulled
// through an input procedure with libavcodec. There is no user interface:
// the settings dialogs answer that they are not supported.
#pragma once

#include "platform/quicktime/Components.h"
#include "platform/quicktime/CompressionSession.h"
#include "platform/quicktime/CoreAudioTypes.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/Movies.h"
#include "platform/quicktime/Sound.h"

typedef OSType QTAtomType;
typedef int32_t QTAtomID;
typedef int32_t QTAtom;  // 0: none, or the container itself as a parent
enum : QTAtom { kParentAtomIsContainer = 0 };

// A new, empty container.
OSErr QTNewAtomContainer(QTAtomContainer* atomData);
OSErr QTDisposeAtomContainer(QTAtomContainer atomData);
// Appends a leaf atom to the container (index is accepted for its place in
// the call). paramErr for another parent or a negative size; -2100
// (errDuplicateAtom) when the type and id are there already.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, short index,
                    long dataSize, const void* data, QTAtom* newAtom);
// The atom of that type and id, or 0.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, short* index);
// Copies the atom's data; with sizeOrLessOK false the data must fill size
// exactly (paramErr otherwise).
OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK, long size, void* returnedData,
                          long* actualSize);

constexpr OSErr errDuplicateAtom = -2100;
// A call that needs a user interface, which this system has none of.
constexpr OSErr kSCNoUserInterfaceErr = -4;  // unimpErr

// Settings kept by the image component.
enum : OSType {
    scSpatialSettingsType = FourCC("sptl"),
    scTemporalSettingsType = FourCC("tprl"),
    scDataRateSettingsType = FourCC("drat"),
    scPreferenceFlagsType = FourCC("pref"),
};
enum : long { scAllowEncodingWithCompressionSession = 256 };

struct SCSpatialSettings {
    CodecType codecType;
    ComponentInstance codec;  // not kept: the session chooses the encoder
    short depth;
    CodecQ spatialQuality;
};
struct SCTemporalSettings {
    CodecQ temporalQuality;
    Fixed frameRate;  // 16.16 frames per second; 0 when not fixed
    long keyFrameRate;
};
struct SCDataRateSettings {
    long dataRate;  // bytes per second; 0 for no limit
    long frameDuration;
    CodecQ minSpatialQuality;
    CodecQ minTemporalQuality;
};

// Properties of the sound component.
enum : QTPropertyClass { kQTPropertyClass_SCAudio = FourCC("scda") };
enum : QTPropertyID {
    kQTSCAudioPropertyID_InputBasicDescription = FourCC("isbd"),
    kQTSCAudioPropertyID_BasicDescription = FourCC("osbd"),
    kQTSCAudioPropertyID_InputChannelLayout = FourCC("icly"),
    kQTSCAudioPropertyID_MagicCookie = FourCC("kuki"),
};

// Both subtypes.
ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info);
ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info);
// paramErr for a null container or one that holds the other subtype's
// settings; a setting the container lacks keeps its value.
ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings);
// A new container (disposed of by the caller).
ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings);
// The dialogs: kSCNoUserInterfaceErr.
ComponentResult SCRequestSequenceSettings(ComponentInstance ci);
ComponentResult SCRequestImageSettings(ComponentInstance ci);

// Image subtype: new options (released by the caller) for the kept codec
// settings; paramErr unless the preference flags allow compression sessions.
ComponentResult SCCopyCompressionSessionOptions(ComponentInstance ci, ICMCompressionSessionOptionsRef* options);

// Sound subtype. The output format is AAC or linear PCM at 8000 to 96000 Hz,
// one or two channels; the input is interleaved linear PCM (16 or 32-bit
// integers, 32-bit floats) at the output's rate, with one or two channels.
ComponentResult QTSetComponentProperty(ComponentInstance ci, QTPropertyClass propClass, QTPropertyID propID,
                                       ByteCount propValueSize, const void* propValue);
ComponentResult QTGetComponentProperty(ComponentInstance ci, QTPropertyClass propClass, QTPropertyID propID,
                                       ByteCount propValueSize, void* propValue, ByteCount* propValueSizeUsed);
// Fills `output` with up to *packetCount encoded packets pulled through
// inputProc; *packetCount becomes the number written. An input procedure
// that gives no packets without error ends the input: what the encoder holds
// comes out and later calls give none. An error from it is returned with the
// packets written so far.
ComponentResult SCAudioFillBuffer(ComponentInstance ci, AudioConverterComplexInputDataProc inputProc, void* refCon,
                                  UInt32* packetCount, AudioBufferList* output,
                                  AudioStreamPacketDescription* packetDescriptions);

// Registers the two components once per process; the registry does it
// before its first search.
void RegisterStandardCompressionComponents();
