// grainhost play through a sound card: JACK's dummy backend stands in for it (scripts/test_play.sh
// starts a server under its own name and sets GH_PLAY_JACK_SERVER). Without that variable every
// test here is skipped. The program runs as a child process; OSC goes to and from 127.0.0.1 only,
// and every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "audio_file.hpp"
#include "osc.hpp"

extern char **environ;

using namespace ghtool;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class PlayCard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("GH_PLAY_JACK_SERVER"))
            GTEST_SKIP() << "no JACK server (scripts/test_play.sh starts one)";
        char templ[] = "/tmp/grainhost-play-card-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(path(name)) << text;
        return path(name);
    }

    // Starts grainhost with these words, standard error into stderr.txt.
    void start(const std::vector<std::string> &args) {
        std::vector<std::string> words{GRAINHOST_BIN};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&child_, GRAINHOST_BIN, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Waits (at most `limit`) for the child's exit status; -1 when it had to be killed.
    int finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < end) {
            if (waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
        return -1;
    }
    std::string err() const {
        std::ifstream in(path("stderr.txt"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int run(const std::vector<std::string> &args) {
        start(args);
        return finish();
    }
    // Waits (at most 15 s) until the child says it is playing.
    bool said_playing() const {
        const auto end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end && err().find("grainhost: playing") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return err().find("grainhost: playing") != std::string::npos;
    }
    // Plays `patch` for `duration` into the recording `record`, under OSC control on a free loopback
    // port (returned) that replies to `replies`.
    int start_osc(const std::string &patch, const std::string &duration, const std::string &record,
                  const OscServer &replies) {
        const int port = free_udp_port();
        start({"play", patch, "--device", "jack", "-d", duration, "--record", path(record), "--osc",
               std::to_string(port), "--osc-reply", "127.0.0.1:" + std::to_string(replies.port())});
        return port;
    }

    fs::path dir_;
    pid_t child_ = -1;
};

// Sends OSC datagrams to 127.0.0.1:port.
class Sender {
public:
    explicit Sender(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { close(fd_); }
    void raw(const void *data, size_t n) {
        sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
    }
    // types: i (int), f (float), s (string); values given as text.
    void send(const char *path, const std::string &types = "", const std::vector<std::string> &values = {}) {
        lo_message m = lo_message_new();
        for (size_t k = 0; k < types.size(); ++k) {
            if (types[k] == 'i')
                lo_message_add_int32(m, std::stoi(values[k]));
            else if (types[k] == 'f')
                lo_message_add_float(m, std::stof(values[k]));
            else
                lo_message_add_string(m, values[k].c_str());
        }
        size_t n = 0;
        void *data = lo_message_serialise(m, path, nullptr, &n);
        raw(data, n);
        free(data);
        lo_message_free(m);
    }

private:
    int fd_;
    sockaddr_in to_{};
};

// Asks /status until play answers (it is running then): the seconds it has played, or -1.
double wait_until_playing(Sender &s, OscServer &replies, std::vector<OscMessage> &seen) {
    const auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
        s.send("/status");
        std::vector<OscMessage> got;
        std::vector<std::string> faults;
        replies.receive(100, got, faults);
        for (auto &m : got) {
            if (m.path == "/status" && !m.args.empty())
                return m.args[0].number;
            seen.push_back(m);
        }
    }
    return -1.0;
}

double rms(const std::vector<float> &s, int channels, int64_t from, int64_t to) {
    double sum = 0.0;
    for (int64_t f = from; f < to; ++f)
        for (int c = 0; c < channels; ++c) {
            double x = s[static_cast<size_t>(f * channels + c)];
            sum += x * x;
        }
    return std::sqrt(sum / static_cast<double>(std::max<int64_t>(1, (to - from) * channels)));
}

// A stereo recording of `seconds` at 48 kHz: silent up to the moment play said it was playing
// (`before`, in seconds: before any control was sent), sounding in its last second.
void expect_silent_then_sounding(const std::string &file, int64_t seconds, double before) {
    AudioData rec = read_audio(file);
    ASSERT_EQ(rec.frames, seconds * 48000);
    EXPECT_EQ(rms(rec.samples, 2, 0, static_cast<int64_t>(before * 48000.0)), 0.0);
    EXPECT_GT(rms(rec.samples, 2, (seconds - 1) * 48000, seconds * 48000), 0.01);
}

// Events at time 0 only, a chain, noise, two boxes' outlets mixed: sample for sample as render.
const char *const chain = R"(samplerate 48000
vectorsize 64
buffer env hann 1024
box src brindel~ env 2
send src nvoices 100
signal src 1 impulse 40
signal src 2 noise 200 1200 seed 1
signal src 4 const 0.3
signal src 5 noise 20 120 seed 2
signal src 6 noise 0 0.5 seed 3
box gran carvell~ env 2 1000.0
connect src 1 gran 1
signal gran 2 impulse 25
signal gran 3 noise 0 500 seed 4
signal gran 4 noise 0.5 2 seed 5
signal gran 5 const 0.4
output 1 src 1 gain 0.5
output 2 src 2 gain 0.5
output 1 gran 1
output 2 gran 2
)";

TEST_F(PlayCard, RecordingIsRenderSampleForSample) {
    std::string patch = write("chain.ghp", chain);
    ASSERT_EQ(run({"play", patch, "--device", "jack", "-d", "3s", "--record", path("played.wav")}), 0) << err();
    EXPECT_NE(err().find("grainhost: recorded " + path("played.wav") + ": 144000 frames, 2 ch, 48000 Hz"),
              std::string::npos)
        << err();
    ASSERT_EQ(run({"render", patch, "-d", "3s", "-o", path("rendered.wav")}), 0) << err();
    AudioData played = read_audio(path("played.wav")), rendered = read_audio(path("rendered.wav"));
    ASSERT_EQ(played.frames, 144000);
    ASSERT_EQ(played.samples.size(), rendered.samples.size());
    size_t differ = 0;
    for (size_t i = 0; i < played.samples.size(); ++i)
        differ += played.samples[i] != rendered.samples[i] ? 1 : 0;
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(rms(played.samples, 2, 0, played.frames), 0.01);
}

TEST_F(PlayCard, CtrlCStopsCleanlyAndFinishesTheRecording) {
    std::string patch = write("chain.ghp", chain);
    start({"play", patch, "--device", "jack", "--record", path("until.wav")});
    ASSERT_TRUE(said_playing()) << err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    kill(child_, SIGINT);
    ASSERT_EQ(finish(), 0) << err();
    EXPECT_NE(err().find(", stopped; xruns"), std::string::npos) << err();
    // The recording is complete up to the stop: whole vectors, render's samples.
    AudioData played = read_audio(path("until.wav"));
    ASSERT_GE(played.frames, 48000 / 2);
    ASSERT_LE(played.frames, 10 * 48000);
    EXPECT_EQ(played.frames % 64, 0);
    ASSERT_EQ(run({"render", patch, "-d", "10s", "-o", path("rendered.wav")}), 0) << err();
    AudioData rendered = read_audio(path("rendered.wav"));
    EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(), rendered.samples.begin()));
}

// Under nohup (SIGHUP ignored when play starts) a closed terminal does not stop play, as in render.
TEST_F(PlayCard, ASignalIgnoredAtStartStaysIgnored) {
    std::string patch = write("chain.ghp", chain);
    auto *before = std::signal(SIGHUP, SIG_IGN); // inherited by the child through exec
    start({"play", patch, "--device", "jack", "-d", "2s"});
    std::signal(SIGHUP, before);
    ASSERT_TRUE(said_playing()) << err();
    kill(child_, SIGHUP);
    ASSERT_EQ(finish(), 0) << err();
    EXPECT_NE(err().find("grainhost: played 2.000 s"), std::string::npos) << err();
    EXPECT_EQ(err().find(", stopped"), std::string::npos) << err();
}

TEST_F(PlayCard, OscChangesTheSoundAndListsComeBack) {
    // Silent until a controller raises the amplitude of the grains.
    std::string patch = write("quiet.ghp", "samplerate 48000\nbuffer env hann 1024\nbox a brindel~ env 2\n"
                                           "signal a 1 impulse 50\nsignal a 2 const 440\nsignal a 4 const 0\n"
                                           "signal a 5 const 30\n");
    OscServer replies("127.0.0.1", 0);
    Sender s(start_osc(patch, "4s", "osc.wav", replies));
    std::vector<OscMessage> got;
    const double before = wait_until_playing(s, replies, got);
    ASSERT_GE(before, 0.0) << "play never answered /status: " << err();
    s.send("/box/a/inlet/4", "f", {"0.5"});
    s.send("/box/a/send", "si", {"poll", "1"});
    s.send("/box/a/send", "s", {"tellme"});
    s.send("/box/a/send", "s", {"nosuch"});
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        std::vector<std::string> faults;
        replies.receive(50, got, faults);
    }
    s.send("/box/a/send", "si", {"poll", "0"});
    ASSERT_EQ(finish(), 0) << err();

    int voices = 0;
    bool state = false, no_method = false;
    for (auto &m : got) {
        if (m.path == "/box/a/outlet/3" && m.args.size() == 2 && m.args[0].text == "voices")
            voices = std::max(voices, static_cast<int>(m.args[1].number));
        if (m.path == "/console" && !m.args.empty()) {
            state = state || m.args[0].text.find("brindel~'s State") != std::string::npos;
            no_method = no_method || m.args[0].text == "a: brindel~: no method for 'nosuch'";
        }
    }
    EXPECT_GT(voices, 0);
    EXPECT_TRUE(state);
    EXPECT_TRUE(no_method);

    expect_silent_then_sounding(path("osc.wav"), 4, before);
}

// /box/ID/inlet/N glides what a `ramp` glides: a dust's rate (0 here: silence until it is
// raised), an expline, a line; values they cannot take are refused with a line each.
TEST_F(PlayCard, OscGlidesDustExplineAndLineAndRefusesWhatTheyCannotTake) {
    std::string patch = write("glide.ghp", "samplerate 48000\nbuffer env hann 1024\nbox a brindel~ env 2\n"
                                           "signal a 1 dust 0 seed 1\nsignal a 2 expline 440 1s 440\n"
                                           "signal a 4 line 0.5 1s 0.5\nsignal a 5 const 30\n");
    OscServer replies("127.0.0.1", 0);
    Sender s(start_osc(patch, "3s", "glide.wav", replies));
    std::vector<OscMessage> got;
    const double before = wait_until_playing(s, replies, got);
    ASSERT_GE(before, 0.0) << "play never answered /status: " << err();
    s.send("/box/a/inlet/2", "f", {"0"});       // an expline never reaches 0
    s.send("/box/a/inlet/1", "f", {"30000"});   // above half the rate
    s.send("/box/a/inlet/1", "f", {"200"});     // grains start
    s.send("/box/a/inlet/2", "ff", {"880", "500"});
    s.send("/box/a/inlet/4", "fs", {"0.2", "250ms"});
    ASSERT_EQ(finish(), 0) << err();

    const std::string e = err();
    EXPECT_NE(e.find("grainhost: osc /box/a/inlet/2: expected a value above 0 for the expline at line 5, got 0\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("grainhost: osc /box/a/inlet/1: expected a rate from 0 to 24000 Hz (half the sample rate) for "
                     "the dust at line 4, got 30000\n"),
              std::string::npos)
        << e;
    EXPECT_EQ(e.find("/box/a/inlet/4:"), std::string::npos) << e;
    expect_silent_then_sounding(path("glide.wav"), 3, before);
}

TEST_F(PlayCard, GarbageOscGetsALineEachAndTheSoundGoesOn) {
    // Grains of 40 ms, 200 a second, each two cycles of 400 Hz after the one before (in phase):
    // never a silent stretch of 10 ms.
    std::string patch = write("steady.ghp", "samplerate 48000\nbuffer env hann 1024\nbox a brindel~ env 1\n"
                                            "send a nvoices 64\nsignal a 1 impulse 200\nsignal a 2 const 400\n"
                                            "signal a 4 const 0.2\nsignal a 5 const 40\n");
    OscServer replies("127.0.0.1", 0);
    Sender s(start_osc(patch, "3s", "steady.wav", replies));
    std::vector<OscMessage> got;
    ASSERT_GE(wait_until_playing(s, replies, got), 0.0) << err();

    int sent = 0;
    std::mt19937 rng(42);
    for (int k = 0; k < 150; ++k) {
        std::string junk(1 + rng() % 200, '\0');
        for (auto &c : junk)
            c = static_cast<char>(rng());
        junk[0] = static_cast<char>('A' + rng() % 26); // neither an address nor a bundle
        s.raw(junk.data(), junk.size());
        ++sent;
        if (k % 10 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Well-formed OSC that means nothing here, or the wrong thing.
    s.send("/box/nobody/bang"); ++sent;
    s.send("/box/a/float", "sf", {"x", "1"}); ++sent;
    s.send("/box/a/float", "if", {"99", "1"}); ++sent;
    s.send("/box/a/inlet/1", "f", {"1"}); ++sent;      // a signal that is not a const
    s.send("/box/a/inlet/4", "s", {"loud"}); ++sent;
    s.send("/box/a/send"); ++sent;
    s.send("/buffer/env/resize", "s", {"big"}); ++sent;
    s.send("/buffer/env/replace", "si", {"blob", "10"}); ++sent;
    s.send("/synth/1/freq", "f", {"440"}); ++sent;
    ASSERT_EQ(finish(), 0) << err();

    // One line each on the console, and the same at the reply address.
    const std::string e = err();
    size_t lines = 0;
    for (size_t at = e.find("grainhost: osc"); at != std::string::npos; at = e.find("grainhost: osc", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(sent)) << e;
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < end) {
        std::vector<std::string> faults;
        replies.receive(50, got, faults);
    }
    size_t errors = 0;
    for (auto &m : got)
        errors += m.path == "/console/error" ? 1 : 0;
    EXPECT_EQ(errors, static_cast<size_t>(sent));

    AudioData rec = read_audio(path("steady.wav"));
    ASSERT_EQ(rec.frames, 3 * 48000);
    for (int64_t from = 480; from + 480 <= rec.frames; from += 480)
        ASSERT_GT(rms(rec.samples, 1, from, from + 480), 0.005) << "silent 10 ms at frame " << from;
}

} // namespace
