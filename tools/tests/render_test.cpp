// Whole renders through the built grainhost program: the examples and the demo, faults that need
// the host (inlets, cycles, creation, files), the no-partial-file promise, reproducibility, chain
// order, and events landing on vector boundaries. Short durations keep the suite fast.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio_file.hpp"
#include "patch.hpp"
#include "render.hpp"
#include "signals.hpp"

namespace fs = std::filesystem;
using ghtool::AudioData;
using ghtool::read_audio;

namespace {

struct Outcome {
    int status = -1;
    std::string err;
};

// A fresh folder per test, removed afterwards.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/grainhost-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(path(name)) << text;
        return path(name);
    }

    // Runs grainhost with the words given (quoted for the shell), in the test's folder.
    Outcome grainhost(const std::string &args) const {
        std::string err = path("stderr.txt");
        std::string cmd = "cd '" + dir_.string() + "' && '" GRAINHOST_BIN "' " + args + " 2>'" + err + "'";
        int rc = std::system(cmd.c_str());
        Outcome r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        std::ifstream in(err);
        std::stringstream s;
        s << in.rdbuf();
        r.err = s.str();
        return r;
    }

    // Files in the test folder other than the ones the test made on purpose.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

double peak(const AudioData &d) {
    double p = 0.0;
    for (float x : d.samples)
        p = std::max(p, static_cast<double>(std::fabs(x)));
    return p;
}

bool all_finite(const AudioData &d) {
    for (float x : d.samples)
        if (!std::isfinite(x))
            return false;
    return true;
}

double channel_peak(const AudioData &d, int ch) {
    double p = 0.0;
    for (float x : d.channel(ch))
        p = std::max(p, static_cast<double>(std::fabs(x)));
    return p;
}

// In a child about to run grainhost: signals the test runner may ignore (a background job ignores
// SIGINT) act again, since grainhost keeps a signal ignored that it finds ignored.
void default_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, SIG_DFL);
}

int64_t first_nonzero(const std::vector<float> &v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f)
            return static_cast<int64_t>(i);
    return -1;
}

} // namespace

// ---- examples and demo -------------------------------------------------------------------------

TEST_F(RenderTest, EveryExampleRendersShortAndSounds) {
    struct Case {
        const char *patch;
        int channels;
        int rate;
        int tenths; // of a second: the ring needs four seconds to take its grains round every output
    } cases[] = {
        {"sine_cloud.ghp", 2, 44100, 6},       {"ring8.ghp", 8, 48000, 40},
        {"live_granulation.ghp", 2, 44100, 6}, {"freeze.ghp", 2, 44100, 6},
        {"envelopes.ghp", 2, 44100, 6},        {"sounds/make_bells.ghp", 1, 44100, 6},
        {"gathering.ghp", 2, 44100, 6},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.patch);
        Outcome r = grainhost(std::string("render '" EXAMPLES_DIR "/") + c.patch + "' -o out.wav -q -d " +
                              std::to_string(c.tenths * 100) + "ms");
        ASSERT_EQ(r.status, 0) << r.err;
        AudioData d = read_audio(path("out.wav"));
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.sample_rate, c.rate);
        EXPECT_EQ(d.frames, static_cast<int64_t>(c.rate) * c.tenths / 10);
        EXPECT_TRUE(all_finite(d));
        for (int ch = 1; ch <= d.channels; ++ch)
            EXPECT_GT(channel_peak(d, ch), 1e-3) << "channel " << ch;
        EXPECT_LT(peak(d), 1.0);
    }
}

TEST_F(RenderTest, LiveGranulationTakesAnotherInputFromTheCommandLine) {
    // A 440 Hz sine of our own as the replacement input; the result differs from the shipped one.
    {
        std::vector<float> tone(22050);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
        ghtool::AudioWriter w(path("tone.wav"), 1, 44100, ghtool::output_format(path("tone.wav"), 16));
        w.write(tone.data(), static_cast<int64_t>(tone.size()));
        w.commit();
    }
    const std::string patch = "'" EXAMPLES_DIR "/live_granulation.ghp' -d 1s -q ";
    ASSERT_EQ(grainhost("render " + patch + "-o a.wav").status, 0);
    Outcome r = grainhost("render " + patch + "-o b.wav --input voice=tone.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    Outcome single = grainhost("render " + patch + "-o c.wav --input tone.wav"); // the only input
    ASSERT_EQ(single.status, 0) << single.err;
    AudioData a = read_audio(path("a.wav")), b = read_audio(path("b.wav")), c = read_audio(path("c.wav"));
    EXPECT_GT(peak(b), 1e-3);
    EXPECT_NE(a.samples, b.samples);
    EXPECT_EQ(b.samples, c.samples);

    Outcome wrong = grainhost("render " + patch + "-o d.wav --input nobody=tone.wav");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("--input nobody=tone.wav: expected the name of an input of"), std::string::npos)
        << wrong.err;
    Outcome missing = grainhost("render " + patch + "-o d.wav --input voice=absent.wav");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("absent.wav: cannot read:"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(path("d.wav")));
}

TEST_F(RenderTest, BuiltInDemoRendersAndSaysWhere) {
    Outcome r = grainhost("render -d 1s");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("wrote grainhost-demo.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dBFS"), std::string::npos) << r.err;
    AudioData d = read_audio(path("grainhost-demo.wav"));
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.frames, 44100);
    EXPECT_TRUE(all_finite(d));
    EXPECT_GT(channel_peak(d, 1), 1e-3);
    EXPECT_GT(channel_peak(d, 2), 1e-3);
}

TEST_F(RenderTest, HelpAndVersion) {
    Outcome v = grainhost("--version >version.txt");
    EXPECT_EQ(v.status, 0);
    std::ifstream in(path("version.txt"));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "grainhost 2.0.0");
    EXPECT_EQ(grainhost("--help >/dev/null").status, 0);
    EXPECT_EQ(grainhost("render --bogus").status, 2);
}

// ---- faults: nothing is written ------------------------------------------------------------------

TEST_F(RenderTest, PatchFaultsFoundWithTheHostNameLineAndWriteNothing) {
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"buffer env hann 64\nbox a brindel~ env 2\nsignal a 9 const 1\n",
         "p.ghp:3: expected a signal inlet from 1 to 7 of box 'a' (brindel~), got 9"},
        {"box a brindel~ env 2\noutput 1 a 3\n",
         "p.ghp:2: expected a signal outlet from 1 to 2 of box 'a' (brindel~), got 3"},
        {"box a carvell~ env 2\nbox b carvell~ env 2\nconnect a 1 b 1\nconnect b 2 a 1\n",
         "p.ghp:4: expected a connection that closes no cycle: box 'a' already feeds box 'b'"},
        // A loop of one box names it once; the direction of the message is checked above (the
        // destination of the new connection already feeds its source).
        {"box a carvell~ env 2\nconnect a 1 a 2\n",
         "p.ghp:2: expected a connection that closes no cycle: box 'a' cannot feed itself"},
        // An impulse train above half the rate cannot give one rising edge per period.
        {"box a brindel~ env 2\nsignal a 1 impulse 30000\n",
         "p.ghp:2: expected an impulse frequency of at most half the sample rate (22050 Hz at 44100 Hz), got 30000"},
        {"samplerate 48000\nbox a brindel~ env 2\nsignal a 1 impulse 48000\n",
         "p.ghp:3: expected an impulse frequency of at most half the sample rate (24000 Hz at 48000 Hz), got 48000"},
        {"box a brindel~ env 2\nbox b carvell~ env 2\nconnect b 3 a 1\n",
         "p.ghp:3: expected a signal outlet from 1 to 2 of box 'b' (carvell~), got 3"},
        {"box a brindel~ env 2\nat 1s float a 9 2.0\n",
         "p.ghp:2: expected an inlet from 1 to 7 of box 'a' (brindel~), got 9"},
        {"box a brindel~ env 2\nchannels 1\noutput 2 a 1\n",
         "p.ghp:3: expected output channels from 1 to 1 (the `channels` setting), got 2"},
        // A box whose creation fails: its own console line, then the place in the patch.
        {"box a brindel~\n", "p.ghp:1: could not create brindel~ (box 'a')"},
        {"box a carvell~ env\n", "p.ghp:1: could not create carvell~ env (box 'a')"},
        {"box a nosuchclass~ 1\n", "p.ghp:1: could not create nosuchclass~ 1 (box 'a')"},
        {"input v missing.wav\nbox a carvell~ env 2\nsignal a 1 input v\n", "missing.wav: cannot read:"},
        {"buffer e file notaudio.txt\nbox a brindel~ e 2\n", "notaudio.txt: cannot read:"},
        {"box a brindel~ env 2\nsignal a 1 wobble 3\n",
         "p.ghp:2: expected a signal (const, sine, phasor, impulse, noise, input, line, expline, dust, adc), got 'wobble'"},
        {"samplerate 44100\nbox a brindel~ env 2\nbox a brindel~ env 2\n",
         "p.ghp:3: expected a new box id; 'a' is declared at line 2"},
        // Ramps: the one const, line, expline or dust of the inlet, and a target it can take.
        {"box a brindel~ env 2\nat 1s ramp a 4 0.5 1s\n",
         "p.ghp:2: expected a const, line, expline or dust signal into inlet 4 of box 'a' (brindel~) to ramp, got none"},
        {"box a brindel~ env 2\nsignal a 4 noise 0 1\nat 1s ramp a 4 0.5 1s\n",
         "p.ghp:3: expected a const, line, expline or dust signal into inlet 4 of box 'a' (brindel~) to ramp, got none"},
        {"box a brindel~ env 2\nsignal a 4 const 0.1\nsignal a 4 line 0 1s 1\nramp a 4 0.5 1s\n",
         "p.ghp:4: expected one const, line, expline or dust signal into inlet 4 of box 'a' (brindel~) to ramp, got 2 "
         "(lines 2, 3)"},
        {"box a brindel~ env 2\nsignal a 2 expline 100 1s 1000\nat 1s ramp a 2 0 1s\n",
         "p.ghp:3: expected a ramp target above 0 for the expline at line 2, got 0"},
        {"box a brindel~ env 2\nsignal a 1 dust 10\nat 1s ramp a 1 30000 1s\n",
         "p.ghp:3: expected a ramp target for the dust at line 2 from 0 to 22050 Hz (half the sample rate), got 30000"},
        {"box a brindel~ env 2\nsignal a 1 dust 10\nat 1s ramp a 1 -1 1s\n",
         "p.ghp:3: expected a ramp target of 0 Hz or more for the dust at line 2, got -1"},
        {"box a brindel~ env 2\nsignal a 1 dust 10 2s 25000\n",
         "p.ghp:2: expected a dust rate from 0 to 22050 Hz (half the sample rate), got 25000"},
    };
    write("notaudio.txt", "this is not a sound\n");
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        write("p.ghp", c.text);
        Outcome r = grainhost("render p.ghp -o out.wav");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(listing(), (std::vector<std::string>{"notaudio.txt", "p.ghp", "stderr.txt"}));
    }
}

// Malformed patch files through the program: each gives exactly one line on standard error that
// names the file and, where the fault sits on one, the line; exit status 1; and nothing under the
// output name (a file already there keeps its contents).
TEST_F(RenderTest, MalformedPatchFilesGiveOneLineAndNoOutput) {
    using namespace std::string_literals; // "\0"s keeps NUL bytes
    std::string random_bytes = "\x80"; // not text from the first byte on
    for (uint32_t x = 12345, i = 0; i < 4096; ++i) {
        x = x * 1664525u + 1013904223u;
        random_bytes += static_cast<char>(x >> 24);
    }
    std::string big_buffers;
    for (int i = 1; i <= 17; ++i)
        big_buffers += "buffer b" + std::to_string(i) + " rectangle 16777216\n";
    // Seventeen small buffers, each resized to the largest frame count: the sixteenth resize is one
    // too many (a resize of the same buffer again would count once).
    std::string small_buffers, resizes;
    for (int i = 1; i <= 17; ++i) {
        small_buffers += "buffer b" + std::to_string(i) + " hann 64\n";
        resizes += "at 1s resize b" + std::to_string(i) + " 16777216\n";
    }
    const std::string sat = " (a long from -2147483648 to 2147483647, or a float within +-3.4e38)";
    const std::string text = "expected text (UTF-8 without control characters), got byte ";
    struct Case {
        const char *what;
        std::string patch;      // contents of p.ghp
        std::string message;    // the whole line, or its start when `prefix`
        bool prefix = false;
        std::string args = "render p.ghp -o out.wav -q";
    } cases[] = {
        // truncated
        {"cut mid-line at the end, no newline", "buffer env hann 64\nbox a brindel~ env 2\nsignal a 1 impul",
         "p.ghp:3: expected a signal (const, sine, phasor, impulse, noise, input, line, expline, dust, adc), got 'impul'"},
        {"cut mid-statement", "buffer env hann\nbox a brindel~ env 2\n",
         "p.ghp:1: expected a frame count from 1 to 16777216, got end of line"},
        {"cut inside a quoted path", "input v \"sounds/ta", "p.ghp:1: expected a closing '\"'"},
        {"cut inside a UTF-8 sequence", "box a brindel~ env 2\n# caf\xc3", "p.ghp:2: " + text + "0xc3 at column 6"},
        // binary garbage
        {"NUL byte in a name", "box a brindel~ en\0v 2\n"s, "p.ghp:1: " + text + "0x00 at column 18"},
        {"NUL byte in a keyword", "box a brindel~ env 2\nsig\0nal a 1 impulse 10\n"s, "p.ghp:2: " + text + "0x00 at column 4"},
        {"invalid UTF-8", "box a brindel~ env 2\nsend a \xff\xfe\n", "p.ghp:2: " + text + "0xff at column 8"},
        {"overlong UTF-8", "input v \xc0\xaf.wav\n", "p.ghp:1: " + text + "0xc0 at column 9"},
        {"terminal escape sequence", "box a brindel~ env 2\nsend a \x1b[31mred\n", "p.ghp:2: " + text + "0x1b at column 8"},
        {"random bytes", random_bytes, "p.ghp:1: " + text + "0x80 at column 1"},
        // enormous numbers
        {"duration beyond a day", "duration 99999999999999999999s\n",
         "p.ghp:1: expected a duration of at most a day (86400s), got '99999999999999999999s'"},
        {"duration 1e400", "duration 1e400s\n", "p.ghp:1: expected a duration such as 4s, 250ms or 44100smp, got '1e400s'"},
        {"duration in samples beyond a day at the rate", "duration 9999999999smp\nbox a brindel~ env 2\n",
         "p.ghp:1: expected a duration of at most a day (3810240000 samples at 44100 Hz), got 9999999999 samples"},
        {"duration beyond what a WAV file holds", "duration 86400s\nbox a brindel~ env 2\n",
         "out.wav: expected at most 4 GiB of samples in a WAV file, got 28.4 GiB (a shorter duration, fewer "
         "channels or bits, or a .flac name)"},
        {"frame count", "buffer e hann 99999999999\n", "p.ghp:1: expected a frame count from 1 to 16777216, got '99999999999'"},
        {"frame counts adding up beyond memory", big_buffers + "box a brindel~ b1 1\n",
         "p.ghp:17: expected at most 268435456 samples of buffers and input files in all (1 GiB), got 285212672 up to "
         "this line"},
        {"resizes adding up beyond memory", small_buffers + "box a brindel~ b1 1\n" + resizes,
         "p.ghp:34: expected at most 268435456 samples of buffers and input files in all (1 GiB), got 268436544 up to "
         "this line"},
        {"sample rate", "samplerate 99999999999999999999\n",
         "p.ghp:1: expected a sample rate in Hz (a whole number from 1000 to 768000), got '99999999999999999999'"},
        {"sample rate 1e400", "samplerate 1e400\n",
         "p.ghp:1: expected a sample rate in Hz (a whole number from 1000 to 768000), got '1e400'"},
        {"vector size", "vectorsize 99999999999999999999\n",
         "p.ghp:1: expected a vector size from 1 to 8192, got '99999999999999999999'"},
        {"message atom 1e400", "box a brindel~ env 2\nsend a grain 1e400 440.0 0.0 0.5 100.0 0.0 1.0 0\n",
         "p.ghp:2: expected an argument within range" + sat + ", got '1e400'"},
        {"creation atom beyond a long", "box a brindel~ 99999999999999999999 env\n",
         "p.ghp:1: expected an argument within range" + sat + ", got '99999999999999999999'"},
        {"float 1e400", "box a brindel~ env 2\nfloat a 2 1e400\n", "p.ghp:2: expected a number, got '1e400'"},
        // unknown statements
        {"unknown statement", "buffer env hann 64\nfrobnicate 3\n",
         "p.ghp:2: expected a statement (samplerate, vectorsize, duration, channels, input, buffer, box, signal, "
         "connect, output, at, send, float, bang, disable, enable, replace, resize, delete, ramp), got 'frobnicate'"},
        {"unknown event", "box a brindel~ env 2\nat 1s explode a\n",
         "p.ghp:2: expected an event (send, float, bang, disable, enable, buffer, replace, resize, delete, ramp) after the "
         "time, got 'explode'"},
        // cycles
        {"cycle through three boxes",
         "box a carvell~ env 1\nbox b carvell~ env 1\nbox c carvell~ env 1\nconnect a 1 b 1\nconnect b 1 c 1\n"
         "connect c 1 a 1\n",
         "p.ghp:6: expected a connection that closes no cycle: box 'a' already feeds box 'c'"},
        // missing files
        {"missing input file", "input v missing.wav\nbox a carvell~ env 2\nsignal a 1 input v\n",
         "p.ghp:1: missing.wav: cannot read: ", true},
        {"missing buffer file in an event", "box a brindel~ env 2\nat 1s buffer e file nothere.wav\n",
         "p.ghp:2: nothere.wav: cannot read: ", true},
        {"buffer file that is not audio", "buffer e file p.ghp\nbox a brindel~ e 2\n", "p.ghp:1: p.ghp: cannot read: ",
         true},
        {"audio file is a folder", "input v folder.ghp\nbox a carvell~ env 2\nsignal a 1 input v\n",
         "p.ghp:1: folder.ghp: cannot read: Is a directory"},
        {"FLAC above its highest rate", "box a brindel~ env 2\n",
         "out.flac: expected a sample rate of at most 655350 Hz in a FLAC file, got 700000 Hz", false,
         "render p.ghp -o out.flac -r 700000 -q"},
        {"FLAC beyond 8 channels", "box a brindel~ env 2\nchannels 9\n",
         "out.flac: expected at most 8 channels in a FLAC file, got 9", false, "render p.ghp -o out.flac -q"},
        {"patch is a folder", "", "folder.ghp: cannot read: Is a directory", false, "render folder.ghp -o out.wav -q"},
        {"patch without end", "", "/dev/zero: cannot read: more than 16 MiB, too large for a patch file", false,
         "render /dev/zero -o out.wav -q"},
        // output
        {"output inside a file", "box a brindel~ env 2\n", "p.ghp/out.wav: cannot write: Not a directory", false,
         "render p.ghp -o p.ghp/out.wav -q"},
        {"output under /proc", "box a brindel~ env 2\n", "/proc/grainhost-test/out.wav: cannot write: No such file or directory",
         false, "render p.ghp -o /proc/grainhost-test/out.wav -q"},
    };
    fs::create_directory(path("folder.ghp"));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path("p.ghp"), std::ios::binary).write(c.patch.data(), static_cast<std::streamsize>(c.patch.size()));
        write("out.wav", "old");
        Outcome r = grainhost(c.args);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        const std::string line = r.err.substr(0, r.err.size() - 1);
        if (c.prefix)
            EXPECT_EQ(line.substr(0, c.message.size()), c.message);
        else
            EXPECT_EQ(line, c.message);
        std::ifstream in(path("out.wav"));
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "old");
        EXPECT_EQ(listing(), (std::vector<std::string>{"folder.ghp", "out.wav", "p.ghp", "stderr.txt"}));
    }
}

TEST_F(RenderTest, TextThatIsNotAFaultRenders) {
    // A last statement without a newline, a byte-order mark, CRLF line ends, UTF-8 in comments and
    // quoted paths, and the largest numbers that fit a long and a float as message atoms.
    struct Case {
        const char *what;
        std::string patch;
    } cases[] = {
        {"no newline at the end", "buffer env hann 64\nbox a brindel~ env 2\nsignal a 1 impulse 10"},
        {"byte-order mark and CRLF", "\xef\xbb\xbf" "buffer env hann 64\r\nbox a brindel~ env 2\r\n"},
        {"UTF-8 text", "# caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\nbuffer env hann 64\nbox a brindel~ env 2\n"},
        {"atoms at the edges of their range",
         "buffer env hann 64\nbox a brindel~ env 2\nsend a nvoices 2147483647\nsend a nvoices -2147483648\n"
         "send a grain 0 3.4e38 0.0 0.5 100.0 0.0 1.0 0\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write("p.ghp", c.patch);
        Outcome r = grainhost("render p.ghp -o out.wav -q -d 100ms");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(path("out.wav")));
        fs::remove(path("out.wav"));
    }
}

TEST_F(RenderTest, DuplicateConnectionIsOneConnectionWithANote) {
    // As in a patcher, the same connection made twice is one: the sound is that of one connection,
    // and the note names the boxes in the direction of the signal.
    const std::string head = "duration 300ms\nbuffer env hann 256\nbox src brindel~ env 1\n"
                             "signal src 1 impulse 40\nsignal src 2 const 440\nsignal src 4 const 0.5\n"
                             "box gran carvell~ env 1 500.0\nsignal gran 2 impulse 30\nsignal gran 6 const 20\n"
                             "output 1 gran 1\nconnect src 1 gran 1\n";
    write("once.ghp", head);
    write("twice.ghp", head + "connect src 1 gran 1\n");
    ASSERT_EQ(grainhost("render once.ghp -o once.wav -q").status, 0);
    Outcome r = grainhost("render twice.ghp -o twice.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("grainhost: note: twice.ghp:12: box 'src' outlet 1 already feeds box 'gran' inlet 1 "
                         "(line 11); the same connection again is ignored\n"),
              std::string::npos)
        << r.err;
    AudioData once = read_audio(path("once.wav")), twice = read_audio(path("twice.wav"));
    EXPECT_GT(peak(once), 1e-3);
    EXPECT_EQ(once.samples, twice.samples);
}

TEST_F(RenderTest, EventsPastTheEndSayWhy) {
    // 44100 samples in vectors of 64: the last vector starts at 44096, so an event at 44097smp acts
    // at the boundary at 44160, which the render never reaches; one at 44100smp is after the end.
    write("p.ghp", "buffer env hann 64\nbox a brindel~ env 1\nat 44097smp send a poll 1\nat 1s send a poll 1\n"
                   "at 44096smp send a poll 0\n");
    Outcome r = grainhost("render p.ghp -o out.wav -d 1s");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("grainhost: note: p.ghp:3: due at sample 44097, so at the vector boundary at sample 44160, "
                         "past the end of the render (44100 samples); not applied\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("grainhost: note: p.ghp:4: at or after the end of the render (44100 samples); not applied\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("p.ghp:5:"), std::string::npos) << r.err;
}

TEST_F(RenderTest, DurationFaultsOfTheCommandLineExitTwo) {
    // The same fault is one of the patch (exit 1) or of the command line (exit 2).
    write("p.ghp", "buffer env hann 64\nbox a brindel~ env 1\n");
    write("zero.ghp", "duration 0s\nbuffer env hann 64\nbox a brindel~ env 1\n");
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"render p.ghp -o out.wav -d 0s", 2, "grainhost: expected a duration above 0 after -d, got '0s'\n"},
        {"render p.ghp -o out.wav -d 0.00001s", 2,
         "grainhost: --duration: expected a duration of at least one sample\n"},
        {"render p.ghp -o out.wav -d 86401s", 2,
         "grainhost: expected a duration of at most a day (86400s) after -d, got '86401s'\n"},
        {"render p.ghp -o out.wav -d 3810240001smp", 2,
         "grainhost: --duration: expected a duration of at most a day (3810240000 samples at 44100 Hz), got "
         "3810240001 samples\n"},
        {"render zero.ghp -o out.wav", 1, "zero.ghp:1: expected a duration of at least one sample\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = grainhost(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}

TEST_F(RenderTest, FailedCreationShowsTheBoxConsoleLine) {
    write("p.ghp", "box a brindel~\n");
    Outcome r = grainhost("render p.ghp -o out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Missing arg #1 Envelop Buffer Name #2 Outputs number (1-2-4-6-8)"), std::string::npos)
        << r.err;
}

TEST_F(RenderTest, UnwritableOutputGivesNonZeroAndNoFile) {
    write("p.ghp", "buffer env hann 64\nbox a brindel~ env 2\nsignal a 1 impulse 10\nduration 100ms\n");
    Outcome nodir = grainhost("render p.ghp -o no/such/dir/out.wav");
    EXPECT_EQ(nodir.status, 1);
    EXPECT_NE(nodir.err.find("no/such/dir/out.wav: cannot write:"), std::string::npos) << nodir.err;

    // The name is taken by a folder: refused before anything is made (no box has posted its
    // banner), and no temporary file is left.
    fs::create_directory(path("taken.wav"));
    Outcome taken = grainhost("render p.ghp -o taken.wav");
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("taken.wav: cannot write:"), std::string::npos) << taken.err;
    EXPECT_EQ(taken.err, "taken.wav: cannot write: Is a directory\n");
    EXPECT_TRUE(fs::is_directory(path("taken.wav")));
    EXPECT_EQ(listing(), (std::vector<std::string>{"p.ghp", "stderr.txt", "taken.wav"}));

    Outcome badext = grainhost("render p.ghp -o out.mp3");
    EXPECT_EQ(badext.status, 1);
    EXPECT_NE(badext.err.find("out.mp3: expected an output name ending in .wav, .flac or .aiff"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("out.mp3")));
}

std::string contents(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The output replaces a file only where the user may change it, keeps its permissions, and writes
// through symbolic links. Root may write any file: the read-only cases hold for root as well, since
// a file whose permissions let nobody write it is refused for everyone (docs/renderer.md).
TEST_F(RenderTest, OutputReplacesOnlyWhatItMayAndKeepsLinksAndPermissions) {
    write("p.ghp", "buffer env hann 64\nbox a brindel~ env 1\nsignal a 1 impulse 10\nsignal a 4 const 0.5\n"
                   "duration 100ms\n");
    fs::create_directory(path("sub"));
    fs::create_directory(path("folder"));
    auto mode_of = [&](const std::string &name) {
        struct stat st {};
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    };
    auto is_audio = [&](const std::string &name) {
        try {
            return read_audio(path(name)).frames == 4410;
        } catch (const std::exception &) {
            return false;
        }
    };

    // Refused before rendering: the old file keeps its contents and mode.
    write("ro.wav", "old");
    ::chmod(path("ro.wav").c_str(), 0444);
    write("sub/ro.wav", "old");
    ::chmod(path("sub/ro.wav").c_str(), 0440);
    fs::create_symlink("sub/ro.wav", path("to-ro.wav"));
    fs::create_symlink("folder", path("to-folder.wav"));
    fs::create_symlink("loop.wav", path("loop.wav"));
    struct Refused {
        const char *out;
        const char *message;
    } refused[] = {
        {"ro.wav", "ro.wav: cannot write: Permission denied\n"},
        {"to-ro.wav", "to-ro.wav: cannot write: Permission denied\n"},
        {"to-folder.wav", "to-folder.wav: cannot write: Is a directory\n"},
        {"loop.wav", "loop.wav: cannot write: Too many levels of symbolic links\n"},
    };
    for (auto &c : refused) {
        SCOPED_TRACE(c.out);
        Outcome r = grainhost(std::string("render p.ghp -o ") + c.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_EQ(contents(path("ro.wav")), "old");
    EXPECT_EQ(mode_of("ro.wav"), 0444u);
    EXPECT_EQ(contents(path("sub/ro.wav")), "old");
    EXPECT_EQ(mode_of("sub/ro.wav"), 0440u);
    EXPECT_TRUE(fs::is_symlink(path("to-ro.wav")));

    // A file replaced keeps its permissions.
    write("kept.wav", "old");
    ::chmod(path("kept.wav").c_str(), 0604);
    Outcome kept = grainhost("render p.ghp -q -o kept.wav");
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(is_audio("kept.wav"));
    EXPECT_EQ(mode_of("kept.wav"), 0604u);

    // Links are written through, to an existing file (through two links) or to a new one; the
    // links stay, and the temporary files were beside the targets (none left anywhere).
    write("sub/real.wav", "old");
    ::chmod(path("sub/real.wav").c_str(), 0640);
    fs::create_symlink("sub/real.wav", path("link.wav"));
    fs::create_symlink("link.wav", path("link2.wav"));
    fs::create_symlink(path("sub/new.wav"), path("dangling.wav"));
    for (const char *out : {"link2.wav", "dangling.wav"}) {
        SCOPED_TRACE(out);
        Outcome r = grainhost(std::string("render p.ghp -q -o ") + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(path(out)));
    }
    EXPECT_TRUE(is_audio("sub/real.wav"));
    EXPECT_EQ(mode_of("sub/real.wav"), 0640u);
    EXPECT_TRUE(is_audio("sub/new.wav"));
    EXPECT_EQ(fs::read_symlink(path("link.wav")), "sub/real.wav");
    for (const char *d : {"", "sub"})
        for (auto &e : fs::directory_iterator(path(d)))
            EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
}

// --log empties its file before the render: it is never the patch, one of its audio files or the
// output, whatever name leads there; nothing is written then (exit status 2, a command-line fault).
TEST_F(RenderTest, LogNeverOverwritesThePatchAnAudioFileOrTheOutput) {
    {
        std::vector<float> tone(4410, 0.25f);
        ghtool::AudioWriter w(path("in.wav"), 1, 44100, ghtool::output_format(path("in.wav"), 16));
        w.write(tone.data(), static_cast<int64_t>(tone.size()));
        w.commit();
    }
    const std::string in_wav = contents(path("in.wav"));
    const std::string patch = "input v in.wav\nbuffer env file in.wav\nbox a carvell~ env 1\n"
                              "signal a 1 input v\nsignal a 2 impulse 10\nsignal a 6 const 20\nduration 50ms\n";
    write("victim.ghp", patch);
    fs::create_directory(path("sub"));
    fs::create_hard_link(path("victim.ghp"), path("hard.txt"));
    fs::create_symlink("in.wav", path("soft.txt"));
    write("old.wav", "old");
    fs::create_symlink("x.wav", path("to-x.txt"));
    const std::string tail = ": expected a file other than the patch, its audio files and the output; it is ";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--log victim.ghp -o x.wav", "grainhost: --log victim.ghp" + tail + "the patch\n"},
        {"--log hard.txt -o x.wav", "grainhost: --log hard.txt" + tail + "the patch\n"},
        {"--log ./sub/../victim.ghp -o x.wav", "grainhost: --log ./sub/../victim.ghp" + tail + "the patch\n"},
        {"--log soft.txt -o x.wav", "grainhost: --log soft.txt" + tail + "the audio file in.wav\n"},
        {"--log x.wav -o x.wav", "grainhost: --log x.wav" + tail + "the output\n"},
        {"--log sub/../x.wav -o x.wav", "grainhost: --log sub/../x.wav" + tail + "the output\n"},
        {"--log to-x.txt -o x.wav", "grainhost: --log to-x.txt" + tail + "the output\n"},
        {"--log old.wav -o old.wav", "grainhost: --log old.wav" + tail + "the output\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = grainhost("render victim.ghp -q " + c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(contents(path("victim.ghp")), patch);
        EXPECT_EQ(contents(path("in.wav")), in_wav);
        EXPECT_EQ(contents(path("old.wav")), "old");
        EXPECT_FALSE(fs::exists(path("x.wav")));
    }
    // Another name is fine.
    Outcome ok = grainhost("render victim.ghp -o x.wav --log log.txt");
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(contents(path("log.txt")).find("grainhost: wrote x.wav"), std::string::npos);
}

TEST_F(RenderTest, TruncatedAndEmptyAudioFilesGetANote) {
    // A file cut short (its header announces more than it holds) plays what it holds, with a note;
    // so does a file without frames, as silence.
    std::vector<float> tone(44100);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
    for (const char *name : {"full.wav", "full.aiff", "full.flac", "empty.wav"}) {
        ghtool::AudioWriter w(path(name), 1, 44100, ghtool::output_format(path(name), 16));
        if (std::string(name) != "empty.wav")
            w.write(tone.data(), static_cast<int64_t>(tone.size()));
        w.commit();
    }
    for (const char *ext : {"wav", "aiff", "flac"}) {
        SCOPED_TRACE(ext);
        const std::string full = contents(path(std::string("full.") + ext));
        std::ofstream(path(std::string("cut.") + ext), std::ios::binary) << full.substr(0, full.size() / 2);
        write("p.ghp", std::string("input v cut.") + ext + "\ninput z empty.wav\nbuffer env file cut." + ext +
                           "\nbox a carvell~ env 1\nsignal a 1 input v\nsignal a 1 input z\nduration 10ms\n");
        Outcome r = grainhost("render p.ghp -o out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string cut = std::string("grainhost: note: cut.") + ext +
                                ": shorter than its header says (cut short?); using the ";
        EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(cut), r.err.rfind(cut)) << "one note per file: " << r.err;
        EXPECT_NE(r.err.find("grainhost: note: empty.wav: holds no frames; plays as silence\n"), std::string::npos)
            << r.err;
    }
    Outcome whole = grainhost("render p.ghp -o out.wav --input v=full.wav");
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err.find("full.wav: shorter"), std::string::npos) << whole.err;
}

// Renderer notes during a render start on a line of their own: the progress bar is cleared first.
TEST_F(RenderTest, NotesDuringARenderClearTheProgressBar) {
    ghtool::Patch p = ghtool::parse_patch("buffer env hann 64\nbox a brindel~ env 1\nduration 2000smp\n"
                                          "at 640smp replace nothere hann 64\nat 1280smp delete nothere2\n",
                                          "p.ghp", dir_.string());
    ghtool::RenderOptions opt;
    opt.output = path("out.wav");
    opt.progress = true;
    opt.progress_after = 0.0; // the bar from the first vector on
    std::ostringstream err;
    ghtool::ConsoleSink sink{&err, &err, true};
    ghtool::render(p, opt, sink);
    const std::string text = err.str();
    ASSERT_NE(text.find("real time"), std::string::npos) << "no bar drawn: " << text;
    for (const char *note : {"grainhost: note: p.ghp:4: no buffer~ nothere to replace; made a new one\n",
                             "grainhost: note: p.ghp:5: no buffer~ nothere2; nothing to delete\n"}) {
        SCOPED_TRACE(note);
        size_t at = text.find(note);
        ASSERT_NE(at, std::string::npos) << text;
        ASSERT_GE(at, 4u);
        EXPECT_EQ(text.substr(at - 4, 4), "\r\033[K");
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define GH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GH_TEST_ASAN 1
#endif
#endif

// The limit on buffers (2^28 samples, 1 GiB) is what the render holds at its peak: the host's copy
// of each buffer~ only, plus one buffer while it is handed over. Four buffers of 2^24 samples
// (256 MiB) held twice, as the renderer once did, peaked above 512 MiB.
TEST_F(RenderTest, BuffersAreHeldOnceAtThePeak) {
#ifdef GH_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident sizes say nothing here";
#endif
    std::string patch;
    for (int i = 1; i <= 2; ++i)
        patch += "buffer e" + std::to_string(i) + " rectangle 16777216\n";
    for (int i = 3; i <= 4; ++i)
        patch += "at 32smp buffer e" + std::to_string(i) + " rampup 16777216\n";
    write("p.ghp", patch + "box a brindel~ e1 1\nduration 100smp\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir_.c_str()) != 0)
            _exit(99);
        execl(GRAINHOST_BIN, GRAINHOST_BIN, "render", "p.ghp", "-o", "out.wav", "-q", static_cast<char *>(nullptr));
        _exit(98);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const double mib = static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
    // 256 MiB of buffers, 64 MiB for the one handed over, and room for the program itself.
    EXPECT_LT(mib, 256.0 + 64.0 + 96.0);
    EXPECT_GT(mib, 256.0); // the buffers were made (the measure means something)
}

// ---- behaviour -----------------------------------------------------------------------------------

TEST_F(RenderTest, SamePatchTwiceGivesIdenticalOutput) {
    const std::string patch = "'" EXAMPLES_DIR "/freeze.ghp' -d 2500ms -q ";
    ASSERT_EQ(grainhost("render " + patch + "-o a.wav").status, 0);
    ASSERT_EQ(grainhost("render " + patch + "-o b.wav").status, 0);
    AudioData a = read_audio(path("a.wav")), b = read_audio(path("b.wav"));
    EXPECT_GT(peak(a), 1e-3);
    EXPECT_EQ(a.samples, b.samples);
}

TEST_F(RenderTest, FloatFilesCarryNoTimeOfWriting) {
    // libsndfile's PEAK chunk holds a timestamp, so two renders a second apart differed.
    for (const char *out : {"a.wav", "b.aiff"}) {
        SCOPED_TRACE(out);
        ASSERT_EQ(grainhost(std::string("render -d 50ms -q -b 32 -o ") + out).status, 0);
        std::ifstream in(path(out), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("PEAK"), std::string::npos);
    }
}

TEST_F(RenderTest, ChainOrderDoesNotDependOnFileOrder) {
    // carvell~ granulates brindel~: declared before or after it, the host runs brindel~ first.
    const std::string source = "box src brindel~ env 1\n"
                               "signal src 1 impulse 40\nsignal src 2 noise 200 900 seed 3\n"
                               "signal src 5 const 30\n";
    const std::string gran = "box gran carvell~ env 1 1000.0\n"
                             "signal gran 2 impulse 50\nsignal gran 3 noise 0 30 seed 4\n"
                             "signal gran 6 const 20\n";
    const std::string rest = "connect src 1 gran 1\noutput 1 gran 1\nduration 500ms\nvectorsize 64\n"
                             "buffer env hann 256\n";
    write("a.ghp", source + gran + rest);
    write("b.ghp", gran + source + rest);
    ASSERT_EQ(grainhost("render a.ghp -o a.wav -q").status, 0);
    ASSERT_EQ(grainhost("render b.ghp -o b.wav -q").status, 0);
    AudioData a = read_audio(path("a.wav")), b = read_audio(path("b.wav"));
    EXPECT_GT(peak(a), 1e-3);
    EXPECT_EQ(a.samples, b.samples);
}

TEST_F(RenderTest, EventsLandOnTheVectorBoundaryAtOrAfterTheirTime) {
    // A grain of a flat envelope starting at phase 0.25 (a cosine) sounds from its first sample.
    struct Case {
        const char *at;
        int vector;
        int64_t first;
    } cases[] = {
        {"0s", 64, 0},           {"1000smp", 64, 1024}, {"1024smp", 64, 1024}, {"1000smp", 100, 1000},
        {"1001smp", 100, 1100},  {"10ms", 64, 448},     {"10ms", 1, 441},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.at) + " vector " + std::to_string(c.vector));
        write("p.ghp", "duration 3000smp\nbuffer env rectangle 64\nbox b brindel~ env 1\n"
                       "at " + std::string(c.at) + " send b grain 0 441.0 0.25 0.5 10.0 0.0 1.0 0\n");
        Outcome r = grainhost("render p.ghp -o out.wav -q --vector " + std::to_string(c.vector));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(first_nonzero(read_audio(path("out.wav")).channel(1)), c.first);
    }
}

TEST_F(RenderTest, DisableAndBufferEventsTakeEffectAtTheirVector) {
    // A continuous cloud, silenced by "disable" at 1000smp (vector 16 at 64), and its envelope
    // deleted at 2000smp after "enable" at 1500smp (so silence from 2048 on).
    write("p.ghp", "duration 4000smp\nbuffer env rectangle 64\nbox b brindel~ env 1\n"
                   "signal b 1 impulse 2000\nsignal b 5 const 2\nsignal b 3 const 0.25\n"
                   "at 1000smp disable b\nat 1500smp enable b\nat 2000smp delete env\n");
    Outcome r = grainhost("render p.ghp -o out.wav -q");
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = read_audio(path("out.wav")).channel(1);
    auto quiet_between = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (v[i] != 0.0f)
                return false;
        return true;
    };
    EXPECT_FALSE(quiet_between(960, 1024));
    EXPECT_TRUE(quiet_between(1024, 1536));
    EXPECT_FALSE(quiet_between(1536, 2048));
    EXPECT_TRUE(quiet_between(2048, v.size()));
}

TEST_F(RenderTest, ConsoleLinesAndListsShowTheBoxAndGoToTheLog) {
    write("p.ghp", "buffer env hann 64\nbox cloud brindel~ env 2\nsend cloud poll 1\nsend cloud tellme\n"
                   "at 64smp send cloud poll 0\nduration 256smp\n");
    Outcome r = grainhost("render p.ghp -o out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cloud: _______brindel~'s State_______"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cloud: outlet 3: active_env 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cloud: outlet 3: voices 0"), std::string::npos) << r.err;

    Outcome logged = grainhost("render p.ghp -o out.wav --log log.txt");
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(logged.err.find("cloud:"), std::string::npos) << logged.err;
    EXPECT_NE(logged.err.find("grainhost: wrote out.wav"), std::string::npos) << logged.err;
    std::ifstream in(path("log.txt"));
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("cloud: outlet 3: voices 0"), std::string::npos) << log.str();

    Outcome quiet = grainhost("render p.ghp -o out.wav -q");
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(RenderTest, FormatsAndSampleFormats) {
    struct Case {
        const char *out;
        const char *bits;
        int format;
    } cases[] = {
        {"a.wav", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"b.wav", "-b 16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"c.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"d.aiff", "-b 24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.out);
        Outcome r = grainhost(std::string("render -d 200ms -q -o ") + c.out + " " + c.bits);
        ASSERT_EQ(r.status, 0) << r.err;
        SF_INFO info{};
        SNDFILE *f = sf_open(path(c.out).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        sf_close(f);
        EXPECT_EQ(info.format, c.format);
        AudioData d = read_audio(path(c.out));
        EXPECT_EQ(d.frames, 8820);
        EXPECT_GT(peak(d), 1e-3);
    }
    EXPECT_EQ(grainhost("render -d 200ms -q -o e.flac -b 32").status, 1);
    EXPECT_FALSE(fs::exists(path("e.flac")));
}

TEST_F(RenderTest, UnreadablePatchNamesTheFileAndTheReason) {
    Outcome r = grainhost("render absent.ghp -o out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("absent.ghp: cannot read: No such file or directory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(RenderTest, InterruptedRenderLeavesNoFile) {
    // An hour of sound, stopped by Ctrl-C, a kill or a closed terminal as soon as its temporary
    // file exists.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            default_signals();
            if (chdir(dir_.c_str()) != 0)
                _exit(99);
            execl(GRAINHOST_BIN, GRAINHOST_BIN, "render", EXAMPLES_DIR "/sine_cloud.ghp", "-o", "long.wav", "-d",
                  "3600s", "-q", static_cast<char *>(nullptr));
            _exit(98);
        }
        bool started = false;
        for (int i = 0; i < 2000 && !started; ++i) {
            for (auto &e : fs::directory_iterator(dir_))
                started = started || e.path().filename().string().rfind(".long.wav.partial-", 0) == 0;
            if (!started)
                usleep(5000);
        }
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(started);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_TRUE(listing().empty()) << ::testing::PrintToString(listing());
    }
}

TEST_F(RenderTest, HangupIgnoredAtStartStaysIgnored) {
    // Under nohup the render goes on when the terminal closes.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        default_signals();
        std::signal(SIGHUP, SIG_IGN);
        if (chdir(dir_.c_str()) != 0)
            _exit(99);
        execl(GRAINHOST_BIN, GRAINHOST_BIN, "render", EXAMPLES_DIR "/sine_cloud.ghp", "-o", "out.wav", "-d", "60s",
              "-q", static_cast<char *>(nullptr));
        _exit(98);
    }
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        for (auto &e : fs::directory_iterator(dir_))
            started = started || e.path().filename().string().rfind(".out.wav.partial-", 0) == 0;
        if (!started)
            usleep(1000);
    }
    kill(pid, SIGHUP);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"out.wav"}));
}

// Resident memory of a process, in bytes (0 once it is gone).
static int64_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    int64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(RenderTest, InterruptDuringPreparationStopsBeforeTheBoxes) {
    // Sixteen envelopes of 16M frames take seconds to make. A SIGHUP while they are being made
    // ends the render there: no box is created (their classes would post a banner), nothing is left.
    std::string patch;
    for (int i = 1; i <= 16; ++i)
        patch += "buffer e" + std::to_string(i) + " hann 16777216\n";
    write("p.ghp", patch + "box a brindel~ e1 1\nduration 10ms\n");
    const std::string err = path("err.txt");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        default_signals();
        if (chdir(dir_.c_str()) != 0 || !freopen(err.c_str(), "w", stderr))
            _exit(99);
        execl(GRAINHOST_BIN, GRAINHOST_BIN, "render", "p.ghp", "-o", "out.wav", static_cast<char *>(nullptr));
        _exit(98);
    }
    // Making the envelopes: more than 96 MiB resident (the program alone, even under
    // AddressSanitizer, holds about 30 MiB; each envelope 64 MiB).
    bool making = false;
    for (int i = 0; i < 10000 && !making; ++i) {
        making = resident_bytes(pid) > (int64_t(96) << 20);
        if (!making)
            usleep(1000);
    }
    kill(pid, SIGHUP);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(making);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "grainhost: interrupted; out.wav not written\n");
    fs::remove(err);
    EXPECT_EQ(listing(), (std::vector<std::string>{"p.ghp"}));
}

TEST_F(RenderTest, FreezeExampleSoundsOnAfterItsSourceStops) {
    // The melody stops at 2.5 s; the frozen recording keeps the grains sounding until "freeze 0"
    // at 5 s lets the silent present in, and the last grains (at most 1.2 s behind) die away.
    Outcome r = grainhost("render '" EXAMPLES_DIR "/freeze.ghp' -o out.wav -q");
    ASSERT_EQ(r.status, 0) << r.err;
    AudioData d = read_audio(path("out.wav"));
    ASSERT_EQ(d.frames, 7 * 44100);
    for (int ch = 1; ch <= 2; ++ch) {
        auto v = d.channel(ch);
        auto window_peak = [&](double from, double to) {
            float p = 0.0f;
            for (auto i = static_cast<size_t>(from * 44100); i < static_cast<size_t>(to * 44100); ++i)
                p = std::max(p, std::fabs(v[i]));
            return p;
        };
        EXPECT_GT(window_peak(3.0, 5.0), 0.01f) << "channel " << ch;
        EXPECT_EQ(window_peak(6.5, 7.0), 0.0f) << "channel " << ch;
    }
}

// ---- notes: mistakes that render, but not as meant ------------------------------------------------

namespace {
// The lines of the renderer's notes in what a render showed, in order.
std::vector<std::string> note_lines(const std::string &err) {
    std::vector<std::string> notes;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("grainhost: note: ", 0) == 0)
            notes.push_back(line.substr(17));
    return notes;
}
} // namespace

TEST_F(RenderTest, EachSilentMistakeGetsItsNote) {
    // A source that sounds on one output, so that only the mistake under test makes notes.
    const std::string src = "duration 200ms\nbuffer env hann 64\nbox s brindel~ env 1\nsignal s 1 impulse 50\n";
    struct Case {
        const char *what;
        std::string patch;
        std::vector<std::string> notes;
    } cases[] = {
        {"no mistake", src + "output 1 s 1\n", {}},
        {"a box argument names no buffer",
         src + "box a brindel~ nothere 1\nsignal a 1 impulse 50\noutput 1 s 1\noutput 2 a 1\n",
         {"p.ghp:5: no statement makes buffer~ 'nothere' (envelope slot 0 of box 'a')",
          "p.ghp: output channel 2 is silent: every sample is 0"}},
        {"a buffer that a replace makes counts as made",
         src + "replace late hann 64\nbox a brindel~ late 1\nsignal a 1 impulse 50\noutput 1 a 1\n",
         {"p.ghp:5: no buffer~ late to replace; made a new one"}},
        {"a symbol brindel~ does not use",
         src + "box a brindel~ other env 1\nsignal a 1 impulse 50\noutput 1 a 1\n",
         {"p.ghp:5: argument 'other' is ignored: brindel~ names envelope slot 0 after its last symbol argument"}},
        {"carvell~ takes the envelope name first only",
         src + "box g carvell~ 1 env\nconnect s 1 g 1\nsignal g 2 impulse 50\noutput 1 s 1\noutput 2 g 1\n",
         {"p.ghp:5: argument 'env' is ignored: carvell~ takes the envelope buffer~ name as its first argument only",
          "p.ghp: output channel 2 is silent: every sample is 0"}},
        {"an output count brindel~ does not render", src + "box a brindel~ env 3\nsignal a 1 impulse 50\n"
                                                        "output 1 s 1\noutput 2 a 1\n",
         {"p.ghp:5: brindel~ renders 1, 2, 4, 6 or 8 outputs; with 3 its 4 outlets stay silent",
          "p.ghp: output channel 2 is silent: every sample is 0"}},
        {"an output count of 0", src + "box a brindel~ env 0\noutput 1 s 1\n",
         {"p.ghp:5: brindel~ renders 1, 2, 4, 6 or 8 outputs; with 0 its outlet stays silent"}},
        {"an output count carvell~ replaces", src + "box g carvell~ env 5\nconnect s 1 g 1\noutput 1 s 1\n",
         {"p.ghp:5: carvell~ renders 1, 2, 4, 6 or 8 outputs; 5 is replaced by 2"}},
        {"a whole number after carvell~'s output count",
         src + "box g carvell~ env 2 4000\nconnect s 1 g 1\nsignal g 2 impulse 50\noutput 1 g 1\n",
         {"p.ghp:5: carvell~ reads 4000 as the output count in place of 2; a ring length in ms is a float: 4000.0"}},
        {"a float into an inlet a signal feeds", src + "signal s 4 const 0.5\nfloat s 4 0.1\noutput 1 s 1\n",
         {"p.ghp:6: the float is ignored: inlet 4 of box 's' is fed by the signal at line 5"}},
        {"a float into an inlet a connection feeds",
         src + "box g carvell~ env 1\nconnect s 1 g 1\nsignal g 2 impulse 50\nat 100ms send g 0.5\noutput 1 g 1\n",
         {"p.ghp:8: the float is ignored: inlet 1 of box 'g' is fed by the connection at line 6"}},
        {"a float into an inlet nothing feeds", src + "at 100ms float s 4 0.1\noutput 1 s 1\n", {}},
        {"setenv names no buffer", src + "send s setenv 1 gone\noutput 1 s 1\n",
         {"p.ghp:5: no statement makes buffer~ 'gone' (\"setenv\" to box 's')"}},
        {"carvell~'s short setenv names no buffer",
         src + "box g carvell~ env 1\nconnect s 1 g 1\nsignal g 2 impulse 50\nsend g setenv gone\noutput 1 s 1\n",
         {"p.ghp:8: no statement makes buffer~ 'gone' (\"setenv\" to box 'g')"}},
        {"envbuffer with a name no statement makes", src + "send s envbuffer gone\noutput 1 s 1\n",
         {"p.ghp:5: no statement makes buffer~ 'gone' (\"envbuffer\" takes a slot number and reads it as slot 0)"}},
        {"envbuffer with the name of a buffer", src + "send s envbuffer env\noutput 1 s 1\n",
         {"p.ghp:5: \"envbuffer\" takes a slot number and reads 'env' as slot 0; \"setenv SLOT env\" names a slot"}},
        {"envbuffer with a slot number", src + "send s envbuffer 3\noutput 1 s 1\n", {}},
        {"a channel that stays silent", src + "channels 2\noutput 1 s 1\n",
         {"p.ghp: output channel 2 is silent: every sample is 0"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write("p.ghp", c.patch);
        Outcome r = grainhost("render p.ghp -o out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(note_lines(r.err), c.notes) << r.err;
        // The summary counts them.
        const std::string count = c.notes.size() == 1 ? "; 1 note;" : "; " + std::to_string(c.notes.size()) + " notes;";
        EXPECT_EQ(r.err.find(count) != std::string::npos, !c.notes.empty()) << r.err;
    }
}

TEST_F(RenderTest, StrictTurnsNotesIntoErrorsAndWritesNothing) {
    struct Case {
        const char *what;
        std::string patch;
        std::vector<std::string> errors;
    } cases[] = {
        // Known before rendering: nothing is rendered.
        {"a box argument names no buffer",
         "duration 200ms\nbuffer env hann 64\nbox a brindel~ nothere 2\nsignal a 1 impulse 50\n",
         {"grainhost: error: p.ghp:3: no statement makes buffer~ 'nothere' (envelope slot 0 of box 'a')",
          "grainhost: --strict: 1 note; out.wav not written"}},
        // Known after rendering: the render fails and its temporary file goes.
        {"a silent channel", "duration 200ms\nbuffer env hann 64\nbox a brindel~ env 1\nchannels 2\n"
                             "signal a 1 impulse 50\noutput 1 a 1\n",
         {"grainhost: error: p.ghp: output channel 2 is silent: every sample is 0",
          "grainhost: --strict: 1 note; out.wav not written"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write("p.ghp", c.patch);
        for (const char *quiet : {"", " -q"}) {
            Outcome r = grainhost(std::string("render p.ghp -o out.wav --strict") + quiet);
            EXPECT_EQ(r.status, 1);
            std::vector<std::string> lines;
            std::istringstream in(r.err);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("grainhost:", 0) == 0)
                    lines.push_back(line);
            EXPECT_EQ(lines, c.errors) << r.err;
            EXPECT_EQ(listing(), (std::vector<std::string>{"p.ghp", "stderr.txt"}));
        }
        // Without --strict the same patch renders, with its note.
        EXPECT_EQ(grainhost("render p.ghp -o out.wav -q").status, 0);
        fs::remove(path("out.wav"));
    }
}

// ---- seeds and time ------------------------------------------------------------------------------

TEST_F(RenderTest, NoiseSeedsSurviveCommentsAndOtherLines) {
    // The default seed comes from the box, the inlet and the order among that inlet's noise
    // signals: comment lines, blank lines and statements elsewhere do not change the render.
    const std::string body = "box a brindel~ env 2\nsignal a 1 dust 200\nsignal a 2 noise 200 2000\n"
                             "signal a 6 noise 0 1\nsignal a 5 const 20\n";
    write("a.ghp", "duration 300ms\nbuffer env hann 64\n" + body);
    write("b.ghp", "# a comment line\n\nbuffer env hann 64   # the envelope\nbuffer other triangle 32\n"
                   "duration 300ms\n# another\n" + body);
    ASSERT_EQ(grainhost("render a.ghp -o a.wav -q").status, 0);
    ASSERT_EQ(grainhost("render b.ghp -o b.wav -q").status, 0);
    AudioData a = read_audio(path("a.wav")), b = read_audio(path("b.wav"));
    EXPECT_GT(peak(a), 1e-3);
    EXPECT_EQ(a.samples, b.samples);
    // A second noise into the same inlet gets a seed of its own, not a copy of the first one's.
    write("c.ghp", "duration 300ms\nbuffer env hann 64\n" + body + "signal a 2 noise 200 2000\n");
    ASSERT_EQ(grainhost("render c.ghp -o c.wav -q").status, 0);
    AudioData c = read_audio(path("c.wav"));
    EXPECT_NE(a.samples, c.samples);
}

TEST_F(RenderTest, RampGlidesItsInletFromTheEventsVector) {
    // A grain of a flat envelope every 64 samples, whose amplitude is 0 until a ramp sets it at once
    // at 1000smp (the vector at 1024), then glides it down to 0 over 1024 samples.
    write("p.ghp", "duration 4000smp\nbuffer env rectangle 64\nbox b brindel~ env 1\n"
                   "signal b 1 impulse 689.0625\nsignal b 2 const 500\nsignal b 3 const 0.25\nsignal b 5 const 2\n"
                   "signal b 4 const 0\nat 1000smp ramp b 4 1 0smp\nat 2048smp ramp b 4 0 1024smp\n");
    Outcome r = grainhost("render p.ghp -o out.wav -q");
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = read_audio(path("out.wav")).channel(1);
    auto window = [&](size_t from, size_t to) {
        float p = 0.0f;
        for (size_t i = from; i < to; ++i)
            p = std::max(p, std::fabs(v[i]));
        return p;
    };
    EXPECT_EQ(first_nonzero(v), 1024);
    EXPECT_GT(window(1024, 2048), 0.9f);
    EXPECT_GT(window(2048, 2560), window(2560, 3072)); // gliding down
    EXPECT_EQ(window(3200, 4000), 0.0f);               // grains of 2 ms end, the amplitude is 0
}

TEST_F(RenderTest, EveryDustImpulseStartsOneGrainInBrindel) {
    // A grain of 0.5 ms of a flat envelope, starting on its peak (phase 0.25 of a cosine), for every
    // impulse of the dust: the render sounds at every impulse and nowhere else but in the 22 samples
    // after one. The impulses are the renderer's own: the same generator with the seed it gives.
    write("p.ghp", "duration 1s\nbuffer env rectangle 64\nbox b brindel~ env 1\nsignal b 1 dust 200\n"
                   "signal b 2 const 441\nsignal b 3 const 0.25\nsignal b 4 const 0.5\nsignal b 5 const 0.5\n");
    Outcome r = grainhost("render p.ghp -o out.wav -q");
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = read_audio(path("out.wav")).channel(1);
    ghtool::SignalDef dust;
    dust.kind = ghtool::SignalDef::Kind::Dust;
    dust.value = 200.0;
    dust.seed = ghtool::seed_for("dust", "b", 1, 0);
    std::vector<float> impulses(v.size(), 0.0f);
    ghtool::make_generator(dust, 44100.0, nullptr)->add_to(impulses.data(), static_cast<int>(impulses.size()));
    int count = 0;
    int64_t last = -1000;
    for (size_t i = 0; i < v.size(); ++i) {
        if (impulses[i] == 1.0f) {
            ++count;
            last = static_cast<int64_t>(i);
            EXPECT_NE(v[i], 0.0f) << "no grain at impulse " << i;
        } else if (static_cast<int64_t>(i) - last >= 23) {
            ASSERT_EQ(v[i], 0.0f) << "sound without an impulse at " << i;
        }
    }
    EXPECT_GT(count, 150);
    EXPECT_LT(count, 250);
}
