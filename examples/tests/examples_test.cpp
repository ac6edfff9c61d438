// Every example patch (examples/**/*.ghp, found when the test runs) renders through the built
// grainhost program: exit status 0, a file of the patch's length, finite samples, and sound on
// every channel. Patches longer than ten seconds are rendered for ten.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Renders are capped at this length: longer patches are clamped to it before the duration is
// passed on.
constexpr double longest_seconds = 10.0;

// Walks EXAMPLES_DIR recursively for regular .ghp files; the sort gives a fixed run order whatever
// order the directory iteration yields.
std::vector<fs::path> example_patches() {
    std::vector<fs::path> found;
    for (auto &e : fs::recursive_directory_iterator(EXAMPLES_DIR))
        if (e.is_regular_file() && e.path().extension() == ".ghp")
            found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

// The patch's "duration" in seconds (5 when it names none), from its text.
double patch_seconds(const fs::path &patch) {
    std::ifstream in(patch);
    std::string line, unit = "s";
    double value = 5.0, rate = 44100.0;
    // The whole file is scanned before converting, so the last duration and samplerate lines win
    // wherever they appear.
    std::regex duration(R"(^\s*duration\s+([0-9.eE+]+)(smp|ms|s)\b)"), samplerate(R"(^\s*samplerate\s+([0-9]+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, samplerate))
            rate = std::stod(m[1]);
        if (std::regex_search(line, m, duration)) {
            value = std::stod(m[1]);
            unit = m[2];
        }
    }
    // For example, "duration 500ms" gives 0.5, and "duration 88200smp" with no samplerate line
    // gives 88200 / 44100 = 2.0.
    return unit == "s" ? value : unit == "ms" ? value / 1000.0 : value / rate;
}

struct Outcome {
    // Stays -1 when fork or waitpid fails or the child ends without a normal exit, such as by a
    // signal.
    int status = -1;
    std::string err;
};

// grainhost with these arguments, no shell in between; standard error is kept.
Outcome grainhost(const std::vector<std::string> &args, const fs::path &err_file) {
    std::vector<char *> argv;
    std::string bin = GRAINHOST_BIN;
    argv.push_back(bin.data());
    // A writable copy of the arguments, because execv takes char pointers; argv points into it
    // until the exec.
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, standard error goes to err_file, truncated for each run; if the open
        // fails, the parent's stream is inherited.
        int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 2);
        execv(bin.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the test process's exit handlers and buffered
        // output in the child.
        _exit(127);
    }
    Outcome r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    std::ifstream in(err_file);
    std::stringstream s;
    s << in.rdbuf();
    r.err = s.str();
    return r;
}

class ExamplesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/grainhost-examples-test-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so templ then names the created directory.
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    // Removes the directory with every rendered file and stderr.txt.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

} // namespace

TEST_F(ExamplesTest, EveryExampleRendersAndSoundsOnEveryChannel) {
    std::vector<fs::path> patches = example_patches();
    // The shipped examples at least: a glob that finds nothing must not pass.
    ASSERT_GE(patches.size(), 6u);
    for (const fs::path &patch : patches) {
        SCOPED_TRACE(patch.string());
        double seconds = std::min(patch_seconds(patch), longest_seconds);
        fs::path out = dir_ / (patch.stem().string() + ".wav");
        std::ostringstream d;
        // The duration is passed as whole milliseconds: 10 seconds gives "10000ms".
        d << static_cast<long>(std::lround(seconds * 1000.0)) << "ms";
        Outcome r = grainhost({"render", patch.string(), "-o", out.string(), "-d", d.str()}, dir_ / "stderr.txt");
        ASSERT_EQ(r.status, 0) << r.err;

        SF_INFO info{};
        SNDFILE *f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<float> samples(static_cast<size_t>(info.frames * info.channels));
        sf_count_t got = sf_readf_float(f, samples.data(), info.frames);
        sf_close(f);
        ASSERT_EQ(got, info.frames);
        // One frame of tolerance covers the rounding to milliseconds; 10 seconds at 48000 Hz
        // expects 480000 frames.
        EXPECT_NEAR(static_cast<double>(info.frames), seconds * info.samplerate, 1.0);

        std::vector<double> peak(static_cast<size_t>(info.channels), 0.0);
        size_t non_finite = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            float x = samples[i];
            if (!std::isfinite(x))
                ++non_finite;
            else
                peak[i % peak.size()] = std::max(peak[i % peak.size()], static_cast<double>(std::fabs(x)));
        }
        EXPECT_EQ(non_finite, 0u);
        // A channel counts as sounding only if some finite sample's magnitude exceeds 1e-3; the
        // captured standard error is printed with a failure.
        for (size_t ch = 0; ch < peak.size(); ++ch)
            EXPECT_GT(peak[ch], 1e-3) << "channel " << ch + 1 << " is silent\n" << r.err;
    }
}
