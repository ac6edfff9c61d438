// audio_io.cpp: PortAudio behind the small interface of audio_io.hpp.
#include "audio_io.hpp"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace ghtool {

namespace {

// Lowers byte by byte, casting through unsigned char so that a byte above 127 never reaches
// tolower as a negative value; choose_device lowers both the word and "API: NAME", so "jack"
// matches "JACK Audio Connection Kit: system".
std::string lower(std::string s) {
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// Standard error sent to /dev/null while it lives: ALSA prints a page of configuration errors on a
// machine without a card, and libjack one line per failed connection attempt, while PortAudio
// probes its host APIs. Our own errors come after, with the facts.
class QuietStderr {
public:
    // Keeps a copy of descriptor 2 and points 2 at /dev/null only when both the copy and the open
    // succeeded, so stderr is never silenced without a way back; O_CLOEXEC keeps the null
    // descriptor out of any child process started meanwhile.
    QuietStderr() {
        saved_ = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            dup2(null, 2);
        if (null >= 0)
            close(null);
    }
    // Puts the saved descriptor back on 2 and closes the copy; when dup failed nothing was
    // redirected, so nothing is restored.
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }

private:
    int saved_ = -1;
};

std::string device_name(const PaDeviceInfo *d) {
    const PaHostApiInfo *api = Pa_GetHostApiInfo(d->hostApi);
    return std::string(api ? api->name : "?") + ": " + d->name;
}

// PortAudio's userData is the AudioCallback given to Pa_OpenStream; its four under- and overflow
// flags fold into one xrun flag. Returning paContinue on every call keeps the stream running until
// stop().
int pa_callback(const void *in, void *out, unsigned long frames, const PaStreamCallbackTimeInfo *,
                PaStreamCallbackFlags flags, void *user) {
    const bool xrun = (flags & (paInputUnderflow | paInputOverflow | paOutputUnderflow | paOutputOverflow)) != 0;
    static_cast<AudioCallback *>(user)->process(static_cast<const float *>(in), static_cast<float *>(out), frames, xrun);
    return paContinue;
}

} // namespace

AudioSystem::AudioSystem() {
    // A JACK client library that finds no server would otherwise try to start one with the
    // machine's defaults: play uses a server that runs, or none.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // Initialising inside its own block ends the redirect before the throw, so the error below
    // reaches the terminal. The setenv above passes 0 as its last argument, so a value the user
    // already set is kept.
    PaError e;
    {
        QuietStderr quiet;
        e = Pa_Initialize();
    }
    if (e != paNoError)
        throw CardError("grainhost: cannot start PortAudio: " + pa_text(e));
}

AudioSystem::~AudioSystem() {
    // Pa_Terminate may probe host APIs again as it shuts them down, so it is silenced too.
    QuietStderr quiet;
    Pa_Terminate();
}

// Entries keep PortAudio's own index, so a device whose info is null leaves a gap instead of
// shifting later numbers. A default of paNoDevice (-1) equals no index, and then no entry is
// marked default.
std::vector<DeviceInfo> AudioSystem::devices() const {
    std::vector<DeviceInfo> list;
    const int n = Pa_GetDeviceCount();
    const PaDeviceIndex def_out = Pa_GetDefaultOutputDevice(), def_in = Pa_GetDefaultInputDevice();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo *d = Pa_GetDeviceInfo(i);
        if (!d)
            continue;
        const PaHostApiInfo *api = Pa_GetHostApiInfo(d->hostApi);
        DeviceInfo info;
        info.index = i;
        info.api = api ? api->name : "?";
        info.name = d->name;
        info.inputs = d->maxInputChannels;
        info.outputs = d->maxOutputChannels;
        info.default_rate = d->defaultSampleRate;
        info.low_latency = d->defaultLowOutputLatency;
        info.default_output = i == def_out;
        info.default_input = i == def_in;
        list.push_back(info);
    }
    return list;
}

// Fixed notation with precision 0 prints a rate of 48000.0 as "48000".
std::string device_table(const std::vector<DeviceInfo> &devices) {
    if (devices.empty())
        return "no audio devices (no card, and no JACK server running)\n";
    std::ostringstream s;
    for (auto &d : devices) {
        s << std::setw(3) << d.index << "  " << d.api << ": " << d.name << "   in " << d.inputs << "  out " << d.outputs
          << "  " << std::fixed << std::setprecision(0) << d.default_rate << " Hz";
        if (d.default_output || d.default_input)
            s << "  (default" << (d.default_output ? " output" : "") << (d.default_input ? " input" : "") << ")";
        s << '\n';
    }
    return s.str();
}

// Three ways, in order: an empty word takes default_index; a word strtol reads to its end is an
// index ("3" finds device 3, "3x" falls through to names); anything else is a case-blind substring
// of "API: NAME". A default_index of paNoDevice matches no entry and gives the "no default" error.
int choose_device(const std::vector<DeviceInfo> &devices, const std::string &wanted, bool input, int channels,
                  int default_index) {
    const char *kind = input ? "input" : "output";
    auto count = [&](const DeviceInfo &d) { return input ? d.inputs : d.outputs; };
    auto too_few = [&](const DeviceInfo &d) {
        return CardError("grainhost: " + d.api + ": " + d.name + " has " + std::to_string(count(d)) + " " + kind +
                         " channels; the patch needs " + std::to_string(channels));
    };
    if (wanted.empty()) {
        for (auto &d : devices)
            if (d.index == default_index) {
                if (count(d) < channels)
                    throw too_few(d);
                return d.index;
            }
        throw CardError(std::string("grainhost: no default ") + kind +
                        " device (no card, and no JACK server running); see grainhost play --list-devices");
    }
    char *end = nullptr;
    long idx = std::strtol(wanted.c_str(), &end, 10);
    if (*end == '\0') {
        for (auto &d : devices)
            if (d.index == idx) {
                if (count(d) < channels)
                    throw too_few(d);
                return d.index;
            }
        throw CardError("grainhost: no audio device " + wanted + "; see grainhost play --list-devices");
    }
    const std::string want = lower(wanted);
    const DeviceInfo *named = nullptr;
    // The first match in list order with enough channels wins; when every match has too few, the
    // first of them is named in the error.
    for (auto &d : devices) {
        if (lower(d.api + ": " + d.name).find(want) == std::string::npos)
            continue;
        if (count(d) >= channels)
            return d.index;
        if (!named)
            named = &d;
    }
    if (named)
        throw too_few(*named);
    throw CardError(std::string("grainhost: no ") + kind + " device matches '" + wanted +
                    "'; see grainhost play --list-devices");
}

CardStream::CardStream(const AudioSystem &system, const StreamSettings &st, AudioCallback &callback) {
    const auto devices = system.devices();
    const int out_dev = choose_device(devices, st.device, false, st.out_channels, Pa_GetDefaultOutputDevice());
    const PaDeviceInfo *out_info = Pa_GetDeviceInfo(out_dev);
    PaStreamParameters out{};
    out.device = out_dev;
    out.channelCount = st.out_channels;
    out.sampleFormat = paFloat32;
    // An explicit latency from the settings overrides the device's default low output latency for
    // both directions.
    out.suggestedLatency = st.latency ? *st.latency : out_info->defaultLowOutputLatency;

    PaStreamParameters in{};
    PaStreamParameters *in_ptr = nullptr;
    if (st.in_channels > 0) {
        // Input from the same device by default; otherwise the default input of its host API (a
        // stream runs within one host API).
        int def_in = out_info->maxInputChannels >= st.in_channels
                         ? out_dev
                         : Pa_GetHostApiInfo(out_info->hostApi)->defaultInputDevice;
        // The default input is the output device itself when it has enough inputs, else its host
        // API's default input, because one stream cannot span two host APIs; the check below also
        // refuses an explicitly named input from another API.
        const int in_dev = choose_device(devices, st.input_device, true, st.in_channels, def_in);
        const PaDeviceInfo *in_info = Pa_GetDeviceInfo(in_dev);
        if (in_info->hostApi != out_info->hostApi)
            throw CardError("grainhost: the input device (" + device_name(in_info) +
                            ") and the output device (" + device_name(out_info) + ") must be of one host API");
        in.device = in_dev;
        in.channelCount = st.in_channels;
        in.sampleFormat = paFloat32;
        in.suggestedLatency = st.latency ? *st.latency : in_info->defaultLowInputLatency;
        in_ptr = &in;
    }

    // Checking first gives a message naming channels, inputs and rate; Pa_OpenStream would only
    // report PortAudio's error text.
    PaError e = Pa_IsFormatSupported(in_ptr, &out, st.sample_rate);
    if (e != paFormatIsSupported)
        throw CardError("grainhost: " + device_name(out_info) + " cannot play " + std::to_string(st.out_channels) +
                        " channels" + (in_ptr ? " with " + std::to_string(st.in_channels) + " inputs" : "") + " at " +
                        std::to_string(static_cast<long>(st.sample_rate)) + " Hz (" + pa_text(e) +
                        "); try --rate, or the server's rate");
    PaStream *s = nullptr;
    {
        QuietStderr quiet;
        // paClipOff hands out-of-range floats to the card unclipped. The callback is reached
        // through this pointer until Pa_CloseStream in the destructor, so it must outlive this
        // object.
        e = Pa_OpenStream(&s, in_ptr, &out, st.sample_rate, st.frames_per_callback, paClipOff, pa_callback,
                          &callback);
    }
    if (e != paNoError)
        throw CardError("grainhost: cannot open " + device_name(out_info) + ": " + pa_text(e));
    stream_ = s;
    frames_ = st.frames_per_callback;
    // Stream info may be null; the description then shows the requested rate and leaves latency
    // out. Latency is in seconds: 0.0027 prints as "2.7 ms".
    const PaStreamInfo *info = Pa_GetStreamInfo(s);
    std::ostringstream d;
    d << device_name(out_info) << ", " << std::fixed << std::setprecision(0) << (info ? info->sampleRate : st.sample_rate)
      << " Hz, out " << st.out_channels;
    if (in_ptr)
        d << ", in " << st.in_channels;
    if (info)
        d << ", latency " << std::setprecision(1) << info->outputLatency * 1000.0 << " ms";
    description_ = d.str();
}

CardStream::~CardStream() {
    stop();
    if (stream_)
        Pa_CloseStream(static_cast<PaStream *>(stream_));
}

// running_ is set only after a successful start, so stop() calls Pa_StopStream only on a stream
// that is running.
void CardStream::start() {
    PaError e = Pa_StartStream(static_cast<PaStream *>(stream_));
    if (e != paNoError)
        throw CardError("grainhost: cannot start the stream: " + pa_text(e));
    running_ = true;
}

// Stopping twice is harmless: the second call finds running_ false and does nothing, which lets
// the destructor call it after an explicit stop().
void CardStream::stop() {
    if (running_) {
        Pa_StopStream(static_cast<PaStream *>(stream_));
        running_ = false;
    }
}

// The text is fixed once the stream has been opened in the constructor, so it is the same before
// start() and after stop().
std::string CardStream::description() const { return description_; }

} // namespace ghtool
