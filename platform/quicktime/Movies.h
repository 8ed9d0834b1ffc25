// Movie files, tracks, media and samples: our own writer of QuickTime movie
// files, with the calls and names the movie writers of the engine use.
//
// Samples are appended to the file's 'mdat' atom as they are added, so their
// offsets are final at once and a data-handler flush puts them on disk. The
// 'moov' atom with the sample tables and edit lists is written by
// AddMovieResource. A file whose movie resource was never written still holds
// every sample where the sample tables (and the recovery file) say.
//
// Every call sets the calling thread's movies error (GetMoviesError): noErr on
// success, the failure's code otherwise. One movie may be used from several
// threads at once (the tracks of a movie are written from different threads);
// each movie serialises its own calls.
#pragma once

#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/MacMemory.h"
#include "platform/quicktime/MacTypes.h"

typedef int32_t TimeScale;
typedef int32_t TimeValue;
typedef int64_t TimeValue64;
typedef uint32_t MediaSampleFlags;

struct TimeBaseRecord;
typedef TimeBaseRecord* TimeBase;

// A time: value counted in units of 1/scale seconds. The tracks always make
// records with a null base.
struct TimeRecord {
    int64_t value;
    TimeScale scale;
    TimeBase base;
};

struct MovieRecord;
struct TrackRecord;
struct MediaRecord;
struct MediaHandlerRecord;
struct DataHandlerRecord;
typedef MovieRecord* Movie;
typedef TrackRecord* Track;
typedef MediaRecord* Media;
typedef MediaHandlerRecord* MediaHandler;
typedef DataHandlerRecord* DataHandler;

// The part every sample description starts with (host byte order in memory).
#pragma pack(push, 2)
struct SampleDescription {
    int32_t descSize;
    OSType dataFormat;
    int32_t resvd1;
    int16_t resvd2;
    int16_t dataRefIndex;
};
#pragma pack(pop)
typedef SampleDescription* SampleDescriptionPtr;
typedef SampleDescription** SampleDescriptionHandle;

// A track's transformation: nine 32-bit values row by row; all are 16.16 fixed
// point except the last column, which is 2.30.
struct MatrixRecord {
    Fixed matrix[3][3];
};
void SetIdentityMatrix(MatrixRecord* m);

// A file named by its native path.
struct FSSpec {
    char path[4096];
};

typedef Handle RgnHandle;
// Settings of the standard compression dialogs, as a flat container of atoms.
typedef Handle QTAtomContainer;

enum : OSType { VideoMediaType = FourCC("vide"), SoundMediaType = FourCC("soun"), TextMediaType = FourCC("text") };

enum : MediaSampleFlags { mediaSampleNotSync = 1u << 0, mediaSampleShadowSync = 1u << 1 };

// CreateMovieFile flag: replace an existing file.
constexpr long createMovieFileDeleteCurFile = 0x80000000L;
constexpr ScriptCode smSystemScript = -1;
constexpr ScriptCode smCurrentScript = -2;
constexpr short movieInDataForkResID = -1;
constexpr short kFullVolume = 0x100;
constexpr short kNoVolume = 0;

constexpr OSErr dupFNErr = -48;

// Session and errors.
OSErr EnterMovies();
void ExitMovies();
OSErr GetMoviesError();

// Files and movies.
// Fills fileSpec from a path. noErr when the file exists, fnfErr (-43) when only
// its folder does, dirNFErr when the folder is missing, bdNamErr for a bad path.
OSErr NativePathNameToFSSpec(const char* path, FSSpec* fileSpec, long flags);
// Creates (or, with createMovieFileDeleteCurFile, replaces) the movie file and
// a new empty movie with time scale 600. The file is opened without following
// a symbolic link at its path.
OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                      short* resRefNum, Movie* newMovie);
// Writes the movie's header ('moov') after its data. Calling it again rewrites
// the header; samples added after it move the header out of the way first.
OSErr AddMovieResource(Movie movie, short resRefNum, short* resId, ConstStr255Param resName);
OSErr CloseMovieFile(short resRefNum);
// Frees the movie, its tracks and media (and closes its file if still open).
void DisposeMovie(Movie movie);

void SetMovieBox(Movie movie, const Rect* box);
void SetMovieClipRgn(Movie movie, RgnHandle region);
RgnHandle NewRgn();
void RectRgn(RgnHandle region, const Rect* r);
void DisposeRgn(RgnHandle region);
TimeScale GetMovieTimeScale(Movie movie);
// The longest track's duration in the movie's time scale.
TimeValue GetMovieDuration(Movie movie);

// Tracks.
Track NewMovieTrack(Movie movie, Fixed width, Fixed height, short trackVolume);
Movie GetTrackMovie(Track track);
void SetTrackDimensions(Track track, Fixed width, Fixed height);
void GetTrackDimensions(Track track, Fixed* width, Fixed* height);
void SetTrackMatrix(Track track, const MatrixRecord* matrix);
void GetTrackMatrix(Track track, MatrixRecord* matrix);
void SetTrackLayer(Track track, short layer);
short GetTrackLayer(Track track);
void SetTrackEnabled(Track track, Boolean isEnabled);
// The sum of the track's edits, in the movie's time scale.
TimeValue GetTrackDuration(Track track);
// Inserts media time [mediaTime, mediaTime + mediaDuration) (media time scale)
// into the track at trackStart (movie time scale; -1 or the track's duration
// appends). Later edits move back; a start past the end leaves an empty edit.
// The media range must lie within the media: invalidDuration otherwise.
OSErr InsertMediaIntoTrack(Track track, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate);
// The track's identifier in the movie (from 1, in creation order).
long GetTrackID(Track track);
// Adds a reference of the given type from track to refTrack (written as a
// 'tref' atom); addedIndex gets the reference's index within its type.
OSErr AddTrackReference(Track track, Track refTrack, OSType refType, long* addedIndex);
// Number of edits and each edit (index from 1): duration in the movie's time
// scale, media time (-1 for an empty edit) and rate. For tests and tools.
long GetTrackEditCount(Track track);
OSErr GetTrackEdit(Track track, long index, TimeValue64* trackDuration, TimeValue64* mediaTime, Fixed* rate);

// Media.
Media NewTrackMedia(Track track, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
Track GetMediaTrack(Media media);
TimeScale GetMediaTimeScale(Media media);
// The sum of the decode durations of the media's samples (low 32 bits).
TimeValue GetMediaDuration(Media media);
long GetMediaSampleCount(Media media);
void SetMediaLanguage(Media media, short language);
OSErr BeginMediaEdits(Media media);
OSErr EndMediaEdits(Media media);
// Appends numberOfSamples samples of size / numberOfSamples bytes each, every
// one lasting decodeDurationPerSample, to the file and the media. The first
// sample's decode time goes to sampleDecodeTimeOut. A null description repeats
// the previous sample's. On a write failure (full disk) nothing is added and
// the file keeps its previous contents.
OSErr AddMediaSample2(Media media, const UInt8* dataIn, ByteCount size, TimeValue64 decodeDurationPerSample,
                      TimeValue64 displayOffset, SampleDescriptionHandle sampleDescriptionH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut);
// Makes the media end at decode time `end` (at least 1): a media that ends
// before it has its last sample lengthened; one that ends past it has its last
// samples shortened, the last first, each keeping at least one unit (so that
// it may still end past `end`). paramErr when the media has no sample.
OSErr SetMediaDecodeEnd(Media media, TimeValue64 end);

// Time-scale conversion: value × new scale ÷ old scale, truncated toward zero,
// computed in 64 bits (with a wider intermediate product). This is the one
// conversion of the layer; edits use it too.
void ConvertTimeScale(TimeRecord* theTime, TimeScale newScale);
TimeValue64 ConvertTimeValue64(TimeValue64 value, TimeScale fromScale, TimeScale toScale);

// Data handlers: flushing one puts every sample added so far on disk.
DataHandler GetMediaDataHandler(Media media, short index);
OSErr DataHFlushData(DataHandler dh);

// Media handlers.
MediaHandler GetMediaHandler(Media media);
// Transfer mode and colour of a video media (its 'vmhd' atom); the default
// is dither copy (0x40) with a mid-grey colour.
OSErr MediaSetGraphicsMode(MediaHandler mh, long graphicsMode, const RGBColor* opColor);

// Sample tables: a copy of a range of a media's samples.
struct QTSampleTableRecord;
typedef QTSampleTableRecord* QTMutableSampleTableRef;
typedef const QTSampleTableRecord* QTSampleTableRef;
typedef int64_t QTSampleTableSampleNum;  // from 1
typedef long QTSampleDescriptionID;      // from 1

// Copies the samples from the one whose decode time span holds startDecodeTime
// on: at most maxNumberOfSamples (0: no limit) and, when maxDecodeDuration is
// positive, until that much decode time is covered.
OSErr CopyMediaMutableSampleTable(Media media, TimeValue64 startDecodeTime, TimeValue64* sampleTableStartDecodeTime,
                                  SInt64 maxNumberOfSamples, TimeValue64 maxDecodeDuration,
                                  QTMutableSampleTableRef* sampleTableOut);
SInt64 QTSampleTableGetNumberOfSamples(QTSampleTableRef table);
SInt64 QTSampleTableGetDataOffset(QTSampleTableRef table, QTSampleTableSampleNum sampleNum);
ByteCount QTSampleTableGetDataSizePerSample(QTSampleTableRef table, QTSampleTableSampleNum sampleNum);
TimeValue64 QTSampleTableGetDecodeDuration(QTSampleTableRef table, QTSampleTableSampleNum sampleNum);
QTSampleDescriptionID QTSampleTableGetSampleDescriptionID(QTSampleTableRef table, QTSampleTableSampleNum sampleNum);
// A new handle with a copy of the description (memory form); the caller
// disposes of it.
OSStatus QTSampleTableCopySampleDescription(QTSampleTableRef table, QTSampleDescriptionID sampleDescriptionID,
                                            long* mediaSampleDescriptionIndexOut, SampleDescriptionHandle* descOut);
void QTSampleTableRelease(QTSampleTableRef table);

// Text media.
typedef uint32_t TextEncoding;
enum : TextEncoding { kTextEncodingUnicodeDefault = 0x100, kTextEncodingUTF8 = 0x08000100 };
enum : long { dfDontDisplay = 1 << 0, dfDontAutoScale = 1 << 1, dfClipToTextBox = 1 << 2 };
enum : short { teFlushDefault = 0, teCenter = 1, teFlushRight = -1, teFlushLeft = -2 };

#pragma pack(push, 2)
struct ScrpSTElement {
    int32_t scrpStartChar;
    int16_t scrpHeight;
    int16_t scrpAscent;
    int16_t scrpFont;
    uint8_t scrpFace;
    uint8_t scrpFiller;
    int16_t scrpSize;
    RGBColor scrpColor;
};
struct TextDescription {
    int32_t descSize;
    OSType dataFormat;  // 'text'
    int32_t resvd1;
    int16_t resvd2;
    int16_t dataRefIndex;
    int32_t displayFlags;
    int32_t textJustification;
    RGBColor bgColor;
    Rect defaultTextBox;
    ScrpSTElement defaultStyle;
    char defaultFontName[1];  // Pascal string
};
#pragma pack(pop)

// Sets data for the text samples that follow: 'encd' takes a TextEncoding.
OSErr TextMediaSetTextSampleData(MediaHandler mh, void* data, OSType dataType);
// Adds one text sample: a 16-bit big-endian length, the text, and the text
// encoding when one was set; its description carries the box, justification,
// display flags, font, size, face and colours.
OSErr TextMediaAddTextSample(MediaHandler mh, Ptr text, unsigned long size, short fontNumber, short fontSize,
                             uint8_t textFace, RGBColor* textColor, RGBColor* backColor, short textJustification,
                             Rect* textBox, long displayFlags, TimeValue scrollDelay, short hiliteStart,
                             short hiliteEnd, RGBColor* rgbHiliteColor, TimeValue duration, TimeValue* sampleTime);
