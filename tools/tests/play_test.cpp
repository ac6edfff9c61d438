// grainhost play without a sound card: the engine driven by hand the way a card drives it (whole
// vectors, odd callback sizes), against render's own file; glides (OSC values and ramps) through
// the command queue; OSC packets (good, bundled, malformed); the `adc` generator in render; the
// lock-free ring across threads; the play command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "alloc_counter.h"
#include "audio_file.hpp"
#include "osc.hpp"
#include "play.hpp"
#include "render.hpp"
#include "shapes.hpp"
#include "signals.hpp"
#include "spsc.hpp"

using namespace ghtool;
namespace fs = std::filesystem;

namespace {

// A chain with noise, an impulse train and a time-0 message: every kind of thing the engine runs.
const char *const chain_patch = R"(samplerate 48000
vectorsize 64
duration 250ms
buffer env hann 512
box src brindel~ env 2
send src nvoices 40
signal src 1 impulse 90
signal src 2 noise 200 900 seed 3
signal src 4 const 0.3
signal src 6 noise 0 0.5 seed 4
box gran carvell~ env 2 500.0
connect src 1 gran 1
signal gran 2 impulse 60
signal gran 3 noise 0 200 seed 5
signal gran 5 const 0.4
output 1 src 1
output 2 gran 2 gain 0.8
)";

class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/grainhost-play-test-XXXXXX";
        if (!mkdtemp(templ))
            throw std::runtime_error("mkdtemp");
        dir_ = templ;
    }
    ~TempDir() { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

std::ostringstream quiet_lines;
ConsoleSink quiet_sink() { return ConsoleSink{&quiet_lines, &quiet_lines, true}; }

// Builds a patch quietly, as play builds it (`b` keeps a pointer to `p`). With `start`, the events
// due at vector 0 are applied, as play applies them before the card's first callback. `seconds` > 0
// sets the duration.
void build_quiet(Patch &p, std::vector<std::vector<float>> &adc, BuiltPatch &b, bool start,
                 double seconds = 0.0) {
    RenderOptions o;
    o.quiet = true;
    if (seconds > 0.0)
        o.duration = PatchTime{PatchTime::Unit::Seconds, seconds};
    build_patch(p, o, quiet_sink(), b, &adc);
    if (start)
        for (auto &d : b.due)
            if (d.vector == 0)
                b.apply(d.index);
}

std::vector<float> render_samples(const std::string &text, const TempDir &tmp) {
    Patch p = parse_patch(text, "p.ghp", "");
    RenderOptions o;
    o.output = tmp.path("render.wav");
    o.quiet = true;
    render(p, o, quiet_sink());
    return read_audio(o.output).samples;
}

// Drives an engine through callbacks of the given sizes (cycled) until it says finished; returns
// what it recorded, and what the card received in `card`.
std::vector<float> play_by_hand(const std::string &text, const std::vector<size_t> &sizes, bool prime,
                                std::vector<float> *card = nullptr) {
    Patch p = parse_patch(text, "p.ghp", "");
    std::vector<std::vector<float>> adc;
    BuiltPatch b;
    build_quiet(p, adc, b, true);
    SpscRing<float> ring(size_t(1) << 20);
    Engine e(b, adc, true, &ring, prime);
    std::vector<float> out;
    // Some callbacks past the end: the card still hears the queued vector, then silence.
    size_t after = 0;
    for (size_t k = 0; after < 8 && k < 100000; ++k) {
        after += e.finished() ? 1 : 0;
        size_t n = sizes[k % sizes.size()];
        std::vector<float> buf(n * static_cast<size_t>(b.channels), -7.0f);
        e.process(nullptr, buf.data(), n, false);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    std::vector<float> rec(ring.size());
    rec.resize(ring.pop_some(rec.data(), rec.size()));
    if (card)
        *card = out;
    return rec;
}

TEST(PlayEngine, RecordsWhatRenderWritesAtAnyCallbackSize) {
    TempDir tmp;
    const auto want = render_samples(chain_patch, tmp);
    ASSERT_EQ(want.size(), size_t(12000) * 2);
    struct Case {
        const char *what;
        std::vector<size_t> sizes;
        bool prime;
    };
    const Case cases[] = {
        {"one vector per callback", {64}, false},
        {"four vectors per callback", {256}, false},
        {"callbacks that split vectors", {37, 100, 1, 64}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> card;
        const auto got = play_by_hand(chain_patch, c.sizes, c.prime, &card);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        // The card hears the same samples: at once for whole vectors, a vector later when primed.
        const size_t lag = c.prime ? 64 * 2 : 0;
        ASSERT_GE(card.size(), want.size() + lag);
        for (size_t i = 0; i < lag; ++i)
            ASSERT_EQ(card[i], 0.0f);
        EXPECT_EQ(std::memcmp(card.data() + lag, want.data(), want.size() * sizeof(float)), 0);
        // After the last vector (188 vectors of 64 cover the 12000 frames): silence, never the -7
        // the card's buffers started with.
        for (size_t i = 188 * 64 * 2 + lag; i < card.size(); ++i)
            ASSERT_EQ(card[i], 0.0f) << i;
    }
}

TEST(PlayEngine, ControlCommandsLandAtTheNextVectorAndGlide) {
    const char *text = "samplerate 1000\nvectorsize 4\nduration 20smp\n"
                       "box a brindel~ env 1\n"; // only to have a chain; the feed is what we read
    Patch p = parse_patch(std::string(text) + "signal a 4 const 1 gain 2 offset 1\n", "p.ghp", "");
    std::vector<std::vector<float>> adc;
    BuiltPatch b;
    build_quiet(p, adc, b, false);
    Engine e(b, adc, true, nullptr, false);
    Feed &f = b.feeds.begin()->second;
    std::vector<float> out(4);
    e.process(nullptr, out.data(), 4, false);
    EXPECT_EQ(f.vec[0], 3.0f); // 1 + 2 * 1
    ASSERT_TRUE(e.control({f.generators[0].get(), 3.0, 4}));
    e.process(nullptr, out.data(), 4, false);
    // A straight line from 1 to 3 over 4 samples (a ramp's glide: from the present value on the
    // vector's first sample), then held: 1 + 2 * (1, 1.5, 2, 2.5), then 1 + 2 * 3.
    EXPECT_EQ(std::vector<float>(f.vec, f.vec + 4), (std::vector<float>{3.0f, 4.0f, 5.0f, 6.0f}));
    e.process(nullptr, out.data(), 4, false);
    EXPECT_EQ(std::vector<float>(f.vec, f.vec + 4), (std::vector<float>{7.0f, 7.0f, 7.0f, 7.0f}));
    ASSERT_TRUE(e.control({f.generators[0].get(), -1.0, 0}));
    e.process(nullptr, out.data(), 4, false);
    EXPECT_EQ(f.vec[0], -1.0f);
    // The queue is bounded: a message thread that outruns a stopped card is told, nothing grows.
    size_t pushed = 0;
    while (e.control({f.generators[0].get(), 0.0, 0}) && pushed < 5000)
        ++pushed;
    EXPECT_LT(pushed, size_t(5000));
}

// A patch's `ramp` event in play goes through the same queue as an OSC value (the audio thread
// owns the generators) and glides as render glides it: from the signal's value at its vector.
TEST(PlayEngine, RampEventsReachTheAudioThreadThroughTheQueue) {
    Patch p = parse_patch("samplerate 1000\nvectorsize 4\nduration 20smp\nbox a brindel~ env 1\n"
                          "signal a 4 line 0 8smp 8\nat 8smp ramp a 4 0 4smp\n",
                          "p.ghp", "");
    std::vector<std::vector<float>> adc;
    BuiltPatch b;
    build_quiet(p, adc, b, false);
    Engine e(b, adc, true, nullptr, false);
    int queued = 0;
    b.glide = [&](Generator *g, double target, int64_t samples) {
        ++queued;
        ASSERT_TRUE(e.control({g, target, samples}));
    };
    ASSERT_EQ(b.due.size(), 1u);
    ASSERT_EQ(b.due[0].vector, 2);
    const float *v = b.feeds.begin()->second.vec;
    std::vector<float> out(4), got;
    for (int k = 0; k < 5; ++k) {
        if (e.vectors() == 2 && queued == 0)
            b.apply(b.due[0].index); // the message thread, once vector 2 is due
        e.process(nullptr, out.data(), 4, false);
        got.insert(got.end(), v, v + 4);
    }
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(got, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 6, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The callback's whole work (commands, the card's input, generators, both externals, the mix, the
// recording ring, lists from perform routines) allocates nothing.
TEST(PlayEngine, TheCallbackAllocatesNothing) {
#if !GH_ALLOC_COUNTER
    GTEST_SKIP() << "the sanitizers replace malloc";
#else
    Patch p = parse_patch(std::string(chain_patch) + "signal src 5 adc 1 gain 10 offset 40\nsend src poll 1\n",
                          "p.ghp", "");
    std::vector<std::vector<float>> adc(1, std::vector<float>(64));
    BuiltPatch b;
    build_quiet(p, adc, b, true, 60.0);
    SpscRing<float> ring(size_t(1) << 20);
    Engine e(b, adc, true, &ring, true);
    Generator *amp = b.feeds.at({b.ids.at("src"), 4}).generators[0].get();
    std::vector<float> in(2 * 100, 0.25f), out(2 * 100), drained(1 << 16);
    e.process(in.data(), out.data(), 100, false);
    alloc_counter::reset();
    for (int k = 0; k < 200; ++k) {
        if (k % 7 == 0)
            e.control({amp, 0.1 * (k % 3), k % 2 ? 480 : 0});
        {
            alloc_counter::counting on;
            e.process(in.data(), out.data(), 37 + static_cast<size_t>(k % 64), k % 50 == 0);
        }
        ring.pop_some(drained.data(), drained.size());
    }
    EXPECT_EQ(alloc_counter::count(), 0);
    // The counter does see allocations: collecting the voices lists (which went through) allocates.
    size_t lists = 0;
    {
        alloc_counter::counting on;
        lists = b.host->lists(b.ids.at("src")).size();
    }
    EXPECT_GT(alloc_counter::count(), 0);
    EXPECT_GT(lists, 100u);
    EXPECT_EQ(e.xruns(), 4u);
#endif
}

// The callback on an audio thread while the message thread does what play's loop does: timed
// events, messages to both boxes, control values, buffer~ changes (which may cost a vector of
// silence, never a wait), console and lists collected. Under ThreadSanitizer (scripts/stress.sh)
// this is the race check of play's two sides.
TEST(PlayEngine, CallbackThreadAndMessageThreadTogether) {
    // Ramps too: applied on this thread, glided on the audio thread (through the queue).
    Patch p = parse_patch(std::string(chain_patch) +
                              "send src poll 1\nat 20ms ramp gran 5 0.1 30ms\nat 40ms ramp src 4 0.6 0s\n"
                              "at 60ms ramp gran 5 0.5 100ms\n",
                          "p.ghp", "");
    std::vector<std::vector<float>> adc;
    BuiltPatch b;
    build_quiet(p, adc, b, false, 60.0);
    size_t next = 0;
    for (; next < b.due.size() && b.due[next].vector == 0; ++next)
        b.apply(b.due[next].index);
    SpscRing<float> ring(size_t(1) << 22);
    Engine e(b, adc, false, &ring, false);
    b.glide = [&](Generator *g, double target, int64_t samples) { e.control({g, target, samples}); };
    std::atomic<bool> done{false};
    const int callbacks = 3000;
    std::thread audio([&] {
        std::vector<float> out(256 * 2);
        for (int k = 0; k < callbacks; ++k)
            e.process(nullptr, out.data(), 256, false);
        done.store(true);
    });
    Generator *amp = b.feeds.at({b.ids.at("gran"), 5}).generators[0].get();
    const auto hann = make_shape(ShapeDef{"hann", 512, 0.0});
    const auto tri = make_shape(ShapeDef{"triangle", 256, 0.0});
    for (int k = 0; !done.load(); ++k) {
        for (; next < b.due.size() && static_cast<uint64_t>(b.due[next].vector) <= e.vectors(); ++next)
            b.apply(b.due[next].index);
        b.host->send(b.ids.at("src"), "nvoices", {grainhost::Atom::lng(10 + k % 50)});
        b.host->send(b.ids.at("gran"), "freeze", {grainhost::Atom::lng(k % 2)});
        e.control({amp, 0.1 * (k % 5), k % 3 ? 0 : 100});
        if (k % 10 == 0)
            b.host->buffer_replace("env", k % 20 ? hann : tri, 1);
        b.drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    audio.join();
    // Every callback's four vectors either ran or were silence; the recording holds all of them.
    EXPECT_EQ(e.vectors() + e.dropouts(), uint64_t(callbacks) * 4);
    EXPECT_EQ(ring.size(), size_t(callbacks) * 256 * 2);
    EXPECT_EQ(e.record_lost(), 0u);
    EXPECT_GT(e.vectors(), 0u);
    EXPECT_EQ(next, b.due.size()); // every ramp was applied while the audio thread ran
}

TEST(Generators, OnlyConstLineExplineAndDustGlideAndAGlideIsExact) {
    SignalDef c;
    c.kind = SignalDef::Kind::Const;
    c.value = 0.0;
    auto g = make_generator(c, 48000, nullptr);
    ASSERT_TRUE(g->can_glide());
    g->glide(1.0, 3);
    std::vector<float> v(5, 0.0f);
    g->add_to(v.data(), 5);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[1], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(v[2], 2.0f / 3.0f);
    EXPECT_EQ(v[3], 1.0f); // the glide ends on its value, not a rounding short of it
    EXPECT_EQ(v[4], 1.0f);
    // What a ramp can glide, play's /box/ID/inlet/N can; the card's input cannot.
    const std::pair<SignalDef::Kind, bool> kinds[] = {
        {SignalDef::Kind::Line, true},    {SignalDef::Kind::ExpLine, true}, {SignalDef::Kind::Dust, true},
        {SignalDef::Kind::Sine, false},   {SignalDef::Kind::Noise, false},  {SignalDef::Kind::Impulse, false},
        {SignalDef::Kind::Adc, false},
    };
    const std::vector<float> live(8, 0.0f);
    for (auto [kind, glides] : kinds) {
        SignalDef s;
        s.kind = kind;
        s.value = 100;
        s.high = 200;
        EXPECT_EQ(make_generator(s, 48000, &live)->can_glide(), glides) << static_cast<int>(kind);
    }
}

TEST(Adc, RenderFeedsItFromInputAdcOrRefusesNamingTheOption) {
    TempDir tmp;
    const std::string head = "samplerate 8000\nvectorsize 8\nduration 64smp\nbuffer env hann 64\nbox a brindel~ env 2\n";
    // No file: refused, with the option named.
    {
        Patch p = parse_patch(head + "signal a 4 adc 2\n", "p.ghp", "");
        RenderOptions o;
        o.output = tmp.path("x.wav");
        try {
            render(p, o, quiet_sink());
            FAIL() << "rendered an adc signal without a file";
        } catch (const PatchError &e) {
            EXPECT_EQ(std::string(e.what()), "p.ghp:6: expected --input adc=FILE to feed `adc` signals in grainhost "
                                             "render (the sound card's input is for grainhost play)");
        }
        EXPECT_FALSE(fs::exists(o.output));
    }
    // With --input adc=FILE, `adc 2` is the file's channel 2: the same file as an `input` line.
    std::vector<float> stereo;
    for (int i = 0; i < 64; ++i) {
        stereo.push_back(0.0f);
        stereo.push_back(i % 16 == 0 ? 1.0f : 0.0f); // triggers on channel 2
    }
    {
        AudioWriter w(tmp.path("in.wav"), 2, 8000, output_format(tmp.path("in.wav"), 32));
        w.write(stereo.data(), 64);
        w.commit();
    }
    auto run = [&](const std::string &body, std::vector<std::pair<std::string, std::string>> inputs) {
        Patch p = parse_patch(head + "signal a 2 const 500\n" + body, tmp.path("p.ghp"), tmp.path(""));
        RenderOptions o;
        o.output = tmp.path("out.wav");
        o.inputs = std::move(inputs);
        o.quiet = true;
        render(p, o, quiet_sink());
        return read_audio(o.output).samples;
    };
    const auto by_adc = run("signal a 1 adc 2\n", {{"adc", tmp.path("in.wav")}});
    const auto by_input = run("input x " + tmp.path("in.wav") + "\nsignal a 1 input x channel 2\n", {});
    EXPECT_EQ(by_adc, by_input);
    float peak = 0.0f;
    for (float x : by_adc)
        peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01f); // the file's triggers started grains
}

TEST(Adc, TheMicrophoneExampleRendersFromAFile) {
    TempDir tmp;
    Patch p = read_patch(EXAMPLES_DIR "/live_mic.ghp");
    RenderOptions o;
    o.output = tmp.path("mic.wav");
    o.duration = PatchTime{PatchTime::Unit::Seconds, 2.0};
    o.inputs = {{"adc", EXAMPLES_DIR "/sounds/bells.wav"}};
    o.quiet = true;
    render(p, o, quiet_sink());
    AudioData d = read_audio(o.output);
    ASSERT_EQ(d.channels, 2);
    float peak = 0.0f;
    for (float x : d.samples)
        peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(peak, 1.0f);
}

TEST(Adc, PlayFeedsTheCardsInputChannel) {
    Patch p = parse_patch("samplerate 1000\nvectorsize 4\nduration 8smp\nbox a brindel~ env 1\n"
                          "signal a 5 adc 2 gain 10 offset 1\n",
                          "p.ghp", "");
    std::vector<std::vector<float>> adc(2, std::vector<float>(4));
    BuiltPatch b;
    build_quiet(p, adc, b, false);
    Engine e(b, adc, true, nullptr, false);
    const float in[8] = {0.f, 0.1f, 0.f, 0.2f, 0.f, 0.3f, 0.f, 0.4f}; // frames of (ch 1, ch 2)
    std::vector<float> out(4);
    e.process(in, out.data(), 4, false);
    const float *v = b.feeds.begin()->second.vec;
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{2.0f, 3.0f, 4.0f, 5.0f}));
}

// ---- OSC packets --------------------------------------------------------------------------------

std::string osc_string(const std::string &s) {
    std::string r = s;
    r.push_back('\0');
    while (r.size() % 4)
        r.push_back('\0');
    return r;
}
std::string be32(uint32_t v) {
    std::string r(4, '\0');
    for (int k = 0; k < 4; ++k)
        r[static_cast<size_t>(k)] = static_cast<char>((v >> (24 - 8 * k)) & 0xff);
    return r;
}
std::string fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return be32(u);
}

TEST(Osc, PacketsGoodBundledAndMalformed) {
    const std::string msg = osc_string("/box/a/send") + osc_string(",sif") + osc_string("grain") + be32(7) + fbits(0.5f);
    const std::string other = osc_string("/status") + osc_string(",");
    const std::string bundle = osc_string("#bundle") + std::string(8, '\0') + be32(uint32_t(msg.size())) + msg +
                               be32(uint32_t(other.size())) + other;
    struct Case {
        const char *what;
        std::string bytes;
        size_t messages, faults;
    };
    const Case cases[] = {
        {"a message", msg, 1, 0},
        {"a bundle of two", bundle, 2, 0},
        {"a bundle in a bundle", osc_string("#bundle") + std::string(8, '\0') + be32(uint32_t(bundle.size())) + bundle, 2, 0},
        {"text", "hello world!", 0, 1},
        {"empty", "", 0, 1},
        {"a message cut in its arguments", msg.substr(0, msg.size() - 4), 0, 1},
        {"an address without type tags cut short", "/box", 0, 1},
        {"a bundle element longer than the packet", osc_string("#bundle") + std::string(8, '\0') + be32(4000) + msg, 0, 1},
        {"a bundle element of 0 bytes", osc_string("#bundle") + std::string(8, '\0') + be32(0), 0, 1},
        {"a bundle without its time tag", osc_string("#bundle"), 0, 1},
        {"binary garbage", std::string("\x00\xff\x13\x37\x80\x00\x00\x01", 8), 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<OscMessage> out;
        std::vector<std::string> faults;
        decode_osc_packet(c.bytes.data(), c.bytes.size(), out, faults);
        EXPECT_EQ(out.size(), c.messages);
        EXPECT_EQ(faults.size(), c.faults);
    }
    std::vector<OscMessage> out;
    std::vector<std::string> faults;
    decode_osc_packet(msg.data(), msg.size(), out, faults);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, "/box/a/send");
    ASSERT_EQ(out[0].args.size(), 3u);
    EXPECT_EQ(out[0].args[0].text, "grain");
    EXPECT_TRUE(out[0].args[1].is_int);
    EXPECT_EQ(out[0].args[1].number, 7.0);
    EXPECT_FALSE(out[0].args[2].is_int);
    EXPECT_EQ(out[0].args[2].number, 0.5);
    // 64-bit arguments sit at 4-byte offsets in a packet: read without assuming more alignment.
    double d = -2.25;
    uint64_t dbits;
    std::memcpy(&dbits, &d, 8);
    const std::string wide = osc_string("/x") + osc_string(",hdT") + be32(0xffffffffu) + be32(0xfffffffbu) +
                             be32(uint32_t(dbits >> 32)) + be32(uint32_t(dbits));
    out.clear();
    decode_osc_packet(wide.data(), wide.size(), out, faults);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].args.size(), 3u);
    EXPECT_EQ(out[0].args[0].number, -5.0);
    EXPECT_TRUE(out[0].args[0].is_int);
    EXPECT_EQ(out[0].args[1].number, -2.25);
    EXPECT_EQ(out[0].args[2].number, 1.0);
}

TEST(Osc, HostAndPort) {
    std::string h, p;
    EXPECT_TRUE(split_host_port("127.0.0.1:9000", h, p));
    EXPECT_EQ(h, "127.0.0.1");
    EXPECT_EQ(p, "9000");
    EXPECT_TRUE(split_host_port("[::1]:57120", h, p));
    EXPECT_EQ(h, "::1");
    for (const char *bad : {"9000", "localhost:", ":9000", "host:0", "host:65536", "host:9x", "[::1]9000"})
        EXPECT_FALSE(split_host_port(bad, h, p)) << bad;
}

TEST(Osc, LoopbackPortReceivesAndCountsGarbage) {
    OscServer server("127.0.0.1", 0);
    ASSERT_GT(server.port(), 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string good = osc_string("/status") + osc_string(",");
    for (const std::string &packet : {good, std::string("junk"), good})
        ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    close(fd);
    std::vector<OscMessage> out;
    std::vector<std::string> faults;
    for (int k = 0; k < 50 && out.size() + faults.size() < 3; ++k)
        server.receive(20, out, faults);
    EXPECT_EQ(out.size(), 2u);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "malformed OSC packet of 4 bytes: not an OSC message (an address starting with '/', a "
                         "multiple of 4 bytes)");
}

// ---- the ring -------------------------------------------------------------------------------------

TEST(SpscRing, AllOrNothingAndInOrderAcrossThreads) {
    SpscRing<int> small(4);
    const int four[4] = {1, 2, 3, 4};
    EXPECT_TRUE(small.push_all(four, 3));
    EXPECT_FALSE(small.push_all(four, 2)); // one place left: nothing written
    int got[4];
    EXPECT_EQ(small.pop_some(got, 4), 3u);
    EXPECT_EQ(got[2], 3);

    SpscRing<uint32_t> ring(1024);
    const uint32_t total = 300000;
    std::thread producer([&] {
        uint32_t next = 0, block[61];
        while (next < total) {
            uint32_t n = std::min<uint32_t>(61, total - next);
            for (uint32_t i = 0; i < n; ++i)
                block[i] = next + i;
            if (ring.push_all(block, n))
                next += n;
        }
    });
    uint32_t expect = 0, buf[100];
    bool in_order = true;
    while (expect < total) {
        size_t n = ring.pop_some(buf, 100);
        for (size_t i = 0; i < n; ++i)
            in_order = in_order && buf[i] == expect++;
    }
    producer.join();
    EXPECT_TRUE(in_order);
}

// ---- the command line -------------------------------------------------------------------------

TEST(PlayCommandLine, OptionsAndFaults) {
    auto o = parse_play_command_line({"p.ghp", "--device", "jack", "--period=256", "--latency", "12ms", "--once",
                                      "--record", "r.wav", "--osc", "9000", "--osc-reply", "127.0.0.1:9001", "-r",
                                      "48000", "--vector", "32", "--voices"});
    EXPECT_EQ(o.patch, "p.ghp");
    EXPECT_EQ(o.stream.device, "jack");
    EXPECT_EQ(*o.period, 256);
    EXPECT_DOUBLE_EQ(*o.stream.latency, 0.012);
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.record, "r.wav");
    EXPECT_EQ(*o.osc_port, 9000);
    EXPECT_EQ(*o.render.sample_rate, 48000.0);
    EXPECT_EQ(*o.render.vector_size, 32);
    EXPECT_TRUE(o.voices);
    struct Bad {
        std::vector<std::string> args;
        const char *message;
    };
    const Bad bad[] = {
        {{"--osc", "0"}, "grainhost: expected a UDP port from 1 to 65535 after --osc, got '0'"},
        {{"--osc-reply", "9001", "--osc", "9000"}, "grainhost: expected HOST:PORT after --osc-reply, got '9001'"},
        {{"--osc-reply", "127.0.0.1:9001"}, "grainhost: expected --osc PORT with --osc-reply"},
        {{"--once", "-d", "2s"}, "grainhost: expected --once or --duration, not both"},
        {{"--latency", "512smp"}, "grainhost: expected a latency in s or ms, at most 10 s, after --latency"},
        {{"--period", "0"}, "grainhost: expected frames per callback from 1 to 65536 after --period, got '0'"},
        {{"--record"}, "grainhost: expected a file to record into after --record"},
        {{"a.ghp", "b.ghp"}, "grainhost: expected one patch file, got 'a.ghp' and 'b.ghp'"},
        {{"--loud"}, "grainhost: unknown option '--loud' (see grainhost play --help)"},
    };
    for (auto &b : bad) {
        try {
            parse_play_command_line(b.args);
            ADD_FAILURE() << "accepted " << b.message;
        } catch (const PatchError &e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

} // namespace
