// audio_file.hpp: every audio file the renderer reads or writes, through libsndfile.
//
// read_audio() loads a whole file as 32-bit floats. AudioWriter writes into a temporary file beside
// the requested name and renames it over that name only in commit(), so a failed render never
// leaves a partial file under the requested name. Message thread only.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ghtool {

// A file that cannot be read or written: "PATH: reason".
struct AudioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AudioData {
    int channels = 0;
    int sample_rate = 0;
    int64_t frames = 0;
    std::vector<float> samples; // frame-major, channels interleaved
    bool truncated = false;     // the file ends before the samples its header announces
    // One channel (1-based) as a mono signal.
    std::vector<float> channel(int ch) const;
};

// Samples (frames x channels) held in memory for buffers and inputs, in all: 1 GiB of floats.
inline constexpr int64_t max_held_samples = int64_t(1) << 28;

// Reads a whole file; a file of more than max_samples samples (frames x channels) is refused
// before its samples are read. A folder is refused as such ("PATH: cannot read: Is a directory").
// The samples are read in pieces; when `*stop` becomes non-zero (a signal handler) the reading ends
// early and what was read is returned: the caller checks `*stop` and gives up.
AudioData read_audio(const std::string &path, int64_t max_samples = max_held_samples,
                     const volatile std::sig_atomic_t *stop = nullptr);

enum class SampleFormat { Pcm16, Pcm24, Float32 };

struct OutputFormat {
    int major = 0; // libsndfile major format (SF_FORMAT_WAV, ...)
    SampleFormat sample = SampleFormat::Float32;
};

// The container from the file name's extension (.wav, .flac, .aif/.aiff); `bits` 0 picks the
// default (float, or 24-bit for FLAC). Throws AudioError naming what is possible.
OutputFormat output_format(const std::string &path, int bits);

// Refuses (AudioError "PATH: expected ...") a render the format cannot hold: more than 4 GiB of
// samples in a WAV or AIFF file (their chunk sizes are 32-bit, so the header would break), more than
// 8 channels or a rate above 655350 Hz in a FLAC file.
void check_output_size(const std::string &path, const OutputFormat &format, int64_t frames, int channels,
                       int sample_rate);

// What libsndfile's FLAC encoder takes.
inline constexpr int flac_max_channels = 8;
inline constexpr int flac_max_rate = 655350;

// The file a name leads to: the name itself, or where its symbolic links lead (a relative link is
// taken from the link's folder). A name that does not lead to an existing file is returned as far as
// the links go. Throws AudioError "PATH: cannot write: Too many levels of symbolic links" for a loop.
std::string follow_links(const std::string &path);

// A name that two paths to one place share, for files that may not exist yet: the real path of
// the folder (links and `..` resolved) and the last part of the name, after follow_links. Empty
// when the folder cannot be resolved.
std::string resolved_name(const std::string &path);

// Checks that a render may be written under `path`, before anything is rendered, and returns the
// file to replace (follow_links). Refused (AudioError "PATH: cannot write: REASON"): a folder ("Is a
// directory"), anything but a regular file, a file the user may not write or whose permissions let
// nobody write it ("Permission denied", root included), a folder that does not exist or takes no
// new file.
std::string output_target(const std::string &path);

// Writes into a temporary file beside output_target(path) and renames it onto that file, so a
// symbolic link keeps leading to the render, and a file replaced keeps its permissions (and, where
// the user may give it, its owner).
class AudioWriter {
public:
    AudioWriter(const std::string &path, int channels, int sample_rate, OutputFormat format);
    ~AudioWriter(); // removes the temporary file unless committed
    AudioWriter(const AudioWriter &) = delete;
    AudioWriter &operator=(const AudioWriter &) = delete;

    void write(const float *interleaved, int64_t frames); // throws AudioError
    void commit();                                        // close, then rename into place

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ghtool
