// audio_io.hpp: the sound card of grainhost play, through PortAudio (JACK and ALSA both reachable
// through Debian's build of it; docs/play.md says why this library).
//
// CardStream opens one stream (output, with input when the patch reads the card) and calls an
// AudioCallback on PortAudio's audio thread; everything else here runs on the message thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ghtool {

// A sound-card fault, already worded for the user ("grainhost: ...").
struct CardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the audio thread runs: `in` holds frames x in_channels samples (interleaved) or is null
// when the stream has no input; `out` takes frames x out_channels. `xrun`: the card reported an
// underflow or overflow since the last call. Must not allocate, lock, wait or do I/O.
class AudioCallback {
public:
    virtual ~AudioCallback() = default;
    virtual void process(const float *in, float *out, size_t frames, bool xrun) = 0;
};

struct DeviceInfo {
    int index = 0;
    std::string api;  // "ALSA", "JACK Audio Connection Kit", ...
    std::string name;
    int inputs = 0, outputs = 0;
    double default_rate = 0.0;
    double low_latency = 0.0; // seconds, the device's default low output latency
    bool default_output = false, default_input = false;
};

struct StreamSettings {
    std::string device;       // --device: an index or part of "API: NAME"; empty: the default
    std::string input_device; // --input-device; empty: the output device when it has inputs
    double sample_rate = 44100.0;
    int out_channels = 2;
    int in_channels = 0;      // 0: output only
    unsigned long frames_per_callback = 0; // 0: the card's choice
    std::optional<double> latency; // seconds; none: the device's low latency
};

// PortAudio for the life of the object (Pa_Initialize / Pa_Terminate). Its libraries' chatter on
// standard error while probing devices (ALSA configuration, JACK connection attempts) is kept
// off the terminal, and no JACK server is started behind the user's back.
class AudioSystem {
public:
    AudioSystem();
    ~AudioSystem();
    AudioSystem(const AudioSystem &) = delete;
    AudioSystem &operator=(const AudioSystem &) = delete;
    std::vector<DeviceInfo> devices() const;
};

// "  3  JACK Audio Connection Kit: system   in 2  out 2  48000 Hz  (default output)" per device.
std::string device_table(const std::vector<DeviceInfo> &devices);

// Picks the device an --device / --input-device word names among those with at least `channels`
// channels of the kind asked for. Throws CardError naming what there is.
int choose_device(const std::vector<DeviceInfo> &devices, const std::string &wanted, bool input, int channels,
                  int default_index);

class CardStream {
public:
    // Opens (not starts) the stream; throws CardError.
    CardStream(const AudioSystem &system, const StreamSettings &settings, AudioCallback &callback);
    ~CardStream(); // stops and closes
    CardStream(const CardStream &) = delete;
    CardStream &operator=(const CardStream &) = delete;

    void start();
    void stop(); // waits for the callback in progress; no callback runs after it returns
    std::string description() const; // "JACK Audio Connection Kit: system, 48000 Hz, out 2, latency 2.7 ms"
    unsigned long frames_per_callback() const { return frames_; }

private:
    void *stream_ = nullptr;
    std::string description_;
    unsigned long frames_ = 0;
    bool running_ = false;
};

} // namespace ghtool
