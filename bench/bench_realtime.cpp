// bench_realtime.cpp: the real-time view of the renderers. Plays workloads through the host
// vector by vector, as an audio callback would, times every vector, and reports per workload and
// rendering level the median, the 99.9th percentile and the worst vector time as a share of the
// vector's real-time period (64 samples at the workload's rate):
//   W1    bench/w1.ghp: brindel~ sine cloud, 2000 grains/s of 50 ms, 44100 Hz, stereo
//   W2    bench/w2.ghp: carvell~ live granulation, 1000 grains/s of 100 ms, 44100 Hz, stereo
//   B511  brindel~ with 511 voices on 8 outputs at 48000 Hz: every 40 vectors 511 grains of
//         38 vectors start in the same vector (their "grain" messages are queued beforehand, so
//         that vector sets up all 511), then all 511 sound until they end together.
// Each vector is timed twice: wall clock (CLOCK_MONOTONIC; includes the time the thread waits
// while other processes hold the core) and the thread's own CPU time (CLOCK_THREAD_CPUTIME_ID).
// The "start" columns are the vectors in which the 511 grains of B511 start. The first half
// second of each run is played but not counted (first touches of memory). Signal generators and
// messages run between the timed calls, as the embedder's input would.
//
// Every level runs in a child process of its own (the externals read GRAINHOST_SIMD when they are
// loaded); a level the machine lacks is skipped with a line.
//
// Usage: bench_realtime [--levels reference,sse2,avx2,avx512] [--workloads W1,W2,B511]
//                       [--seconds S] [--patches DIR] [--realtime] [--repeat K]
//   --seconds   audio seconds played per workload and level (default 20)
//   --patches   the folder with w1.ghp and w2.ghp (default: the source tree's bench/)
//   --realtime  play as a real-time audio host runs its audio thread: SCHED_FIFO and memory locked
//               (needs the privilege; without it the run goes on at normal priority and says so),
//               so that other processes of the machine do not take the core away in a vector, and
//               each vector at its own time (one period after the one before, sleeping between),
//               so that the run takes as long as the audio and the kernel's real-time throttling
//               (a busy SCHED_FIFO thread is stopped for 50 ms a second) never hits it
//   --repeat K  play each workload K times over, identically (a fresh host each time, the same
//               seeds), and take each vector's fastest of the K (default 1). An interruption of
//               the machine lands on a vector at random and seldom on the same one in every run, so
//               the per-vector fastest times are the renderer's own cost, vector by vector; the
//               vectors that are slow in every run (the starts of B511) stay slow. Compare with a
//               run of K = 1 for what an interrupted vector costs.
// The last column is the time the hypervisor took from the machine's processors during the run
// (the "steal" of /proc/stat, all processors, in ms): on a virtual machine, vectors that lost their
// processor to it show up as slow ones in both clocks.
// A benchmark, not a test: nothing here passes or fails on a time.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "grainhost/host.hpp"
#include "patch.hpp"
#include "shapes.hpp"
#include "signals.hpp"
#include "toolkit/simd.h"

#ifndef GH_BENCH_DIR
#define GH_BENCH_DIR "bench"
#endif

namespace {

using grainhost::Atom;

constexpr int vector_size = 64;

double now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct Times {
    std::vector<double> wall, cpu;             // ns per counted vector
    std::vector<double> start_wall, start_cpu; // the vectors where many grains start
    double period_ns = 0.0;
};

// A patch file of `grainhost render` set up in a host: buffers, boxes, fed inlets with their
// generators, the messages at time 0 (the bench patches have nothing else).
class PatchPlayer {
public:
    PatchPlayer(grainhost::Host &h, const std::string &path) : h_(h) {
        ghtool::Patch p = ghtool::read_patch(path);
        sr_ = p.sample_rate.value_or(44100.0);
        // carvell~ reads the rate at creation (its ring length in ms).
        h.dsp_start(float(sr_), vector_size);
        h.dsp_stop();
        for (auto &b : p.buffers) h.buffer_create(b.name, ghtool::make_shape(b.source.shape), 1);
        for (auto &b : p.boxes) {
            auto id = h.create(b.class_name, b.args);
            if (!id) throw std::runtime_error("could not create " + b.class_name + " in " + path);
            ids_[b.id] = *id;
        }
        for (auto &f : p.feeds) {
            auto id = ids_.at(f.box);
            h.feed(id, f.inlet);
            feeds_.push_back({id, f.inlet, ghtool::make_generator(f.signal, sr_, nullptr), nullptr});
        }
        for (auto &e : p.events)
            if (e.kind == ghtool::Event::Kind::Send) h.send(ids_.at(e.box), e.selector, e.atoms);
        h.dsp_start(float(sr_), vector_size);
        for (auto &f : feeds_) f.vec = h.input(f.box, f.inlet);
    }
    double sample_rate() const { return sr_; }
    // The inputs of the next vector (outside the timed part).
    void fill() {
        for (auto &f : feeds_) std::fill(f.vec, f.vec + vector_size, 0.0f);
        for (auto &f : feeds_) f.gen->add_to(f.vec, vector_size);
    }

private:
    struct Feed {
        grainhost::BoxId box;
        int inlet;
        std::unique_ptr<ghtool::Generator> gen;
        float *vec;
    };
    grainhost::Host &h_;
    double sr_ = 44100.0;
    std::map<std::string, grainhost::BoxId> ids_;
    std::vector<Feed> feeds_;
};

bool paced = false; // --realtime: each vector at its time

template <class Before>
void play(grainhost::Host &h, double sr, double seconds, Times &t, Before before) {
    const long vectors = long(seconds * sr / vector_size);
    const long skip = long(0.5 * sr / vector_size);
    t.period_ns = 1e9 * vector_size / sr;
    t.wall.reserve(size_t(vectors));
    t.cpu.reserve(size_t(vectors));
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    const long period = long(t.period_ns);
    for (long v = 0; v < vectors + skip; ++v) {
        if (paced) {
            // the next period's start; a vector that ran late does not make the next one wait
            due.tv_nsec += period;
            if (due.tv_nsec >= 1000000000L) {
                due.tv_nsec -= 1000000000L;
                ++due.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        }
        const bool start = before(v);
        const double c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        const double w0 = now_ns(CLOCK_MONOTONIC);
        h.run_vector();
        const double w1 = now_ns(CLOCK_MONOTONIC);
        const double c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        if (v < skip) continue;
        t.wall.push_back(w1 - w0);
        t.cpu.push_back(c1 - c0);
        if (start) {
            t.start_wall.push_back(w1 - w0);
            t.start_cpu.push_back(c1 - c0);
        }
    }
}

void run_patch(const std::string &path, double seconds, Times &t) {
    grainhost::Host h;
    PatchPlayer p(h, path);
    play(h, p.sample_rate(), seconds, t, [&](long) {
        p.fill();
        return false;
    });
    h.dsp_stop();
}

std::vector<float> hann(int frames) {
    std::vector<float> v(size_t(frames), 0.0f);
    for (int i = 0; i < frames; ++i)
        v[size_t(i)] = float(0.5 - 0.5 * std::cos(6.283185307179586 * i / (frames - 1)));
    return v;
}

void run_b511(double seconds, Times &t) {
    constexpr int voices = 511, outputs = 8, cycle = 40, sounding = 38;
    constexpr double sr = 48000.0;
    grainhost::Host h;
    h.buffer_create("env", hann(1024));
    auto box = h.create("brindel~", {Atom::lng(outputs), Atom::sym("env")});
    if (!box) throw std::runtime_error("could not create brindel~");
    h.send(*box, "nvoices", {Atom::lng(voices)});
    h.send(*box, "sinterp", {Atom::lng(1)});
    h.dsp_start(float(sr), vector_size);
    const float length_ms = float(1000.0 * sounding * vector_size / sr);
    play(h, sr, seconds, t, [&](long v) {
        if (v % cycle != 0) return false;
        for (int k = 0; k < voices; ++k) {
            const float i = float(k);
            h.send(*box, "grain",
                   {Atom::flt(0), Atom::flt(100.0f + 3.0f * i), Atom::flt(0.003f * i), Atom::flt(0.01f),
                    Atom::flt(length_ms), Atom::flt(0.37f * i), Atom::flt(0.8f), Atom::flt(0)});
        }
        return true;
    });
    h.dsp_stop();
}

// The machine's stolen time so far (all processors), in ms; -1 where /proc/stat has none.
double steal_ms() {
    std::FILE *f = std::fopen("/proc/stat", "r");
    if (!f) return -1.0;
    unsigned long long user, nice, sys, idle, iowait, irq, softirq, steal;
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &sys, &idle, &iowait,
                              &irq, &softirq, &steal);
    std::fclose(f);
    if (n != 8) return -1.0;
    return 1000.0 * double(steal) / double(sysconf(_SC_CLK_TCK));
}

// SCHED_FIFO at a high priority, all memory locked: what a real-time audio host gives its audio
// thread. Returns what the thread got, for the report.
std::string go_realtime() {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 9;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
        return std::string("normal priority (SCHED_FIFO: ") + std::strerror(errno) + ")";
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return std::string("SCHED_FIFO, memory not locked (") + std::strerror(errno) + ")";
    return "SCHED_FIFO, memory locked";
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t k = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

// One line: workload level vectors, then the shares (per cent of the period).
// Each vector's fastest time of two runs of the same workload into `into` (the first run is taken whole).
void keep_fastest(Times &into, const Times &t) {
    if (into.wall.empty()) {
        into = t;
        return;
    }
    auto fold = [](std::vector<double> &a, const std::vector<double> &b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = std::min(a[i], b[i]);
    };
    fold(into.wall, t.wall);
    fold(into.cpu, t.cpu);
    fold(into.start_wall, t.start_wall);
    fold(into.start_cpu, t.start_cpu);
}

int child(const std::string &level, const std::string &workload, double seconds, const std::string &dir,
          bool realtime, int repeat) {
    Times t;
    if (realtime) {
        paced = true;
        const std::string got = go_realtime();
        if (got != "SCHED_FIFO, memory locked") std::fprintf(stderr, "bench_realtime: %s\n", got.c_str());
    }
    const double steal0 = steal_ms();
    try {
        for (int r = 0; r < repeat; ++r) {
            Times one;
            if (workload == "W1") run_patch(dir + "/w1.ghp", seconds, one);
            else if (workload == "W2") run_patch(dir + "/w2.ghp", seconds, one);
            else run_b511(seconds, one);
            keep_fastest(t, one);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s at %s: %s\n", workload.c_str(), level.c_str(), e.what());
        return 1;
    }
    const double steal1 = steal_ms();
    auto pc = [&](double ns) { return 100.0 * ns / t.period_ns; };
    std::printf("%-5s %-9s %6zu %7.2f %7.2f %7.2f  %7.2f %7.2f %7.2f", workload.c_str(), level.c_str(),
                t.wall.size(), pc(quantile(t.wall, 0.5)), pc(quantile(t.wall, 0.999)),
                pc(quantile(t.wall, 1.0)), pc(quantile(t.cpu, 0.5)), pc(quantile(t.cpu, 0.999)),
                pc(quantile(t.cpu, 1.0)));
    if (!t.start_wall.empty())
        std::printf("  %5zu %7.2f %7.2f %7.2f", t.start_wall.size(), pc(quantile(t.start_wall, 0.5)),
                    pc(quantile(t.start_wall, 1.0)), pc(quantile(t.start_cpu, 1.0)));
    else
        std::printf("  %5s %7s %7s %7s", "", "", "", "");
    if (steal0 >= 0.0 && steal1 >= 0.0) std::printf("  %7.0f", steal1 - steal0);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string w;
    while (std::getline(in, w, ','))
        if (!w.empty()) out.push_back(w);
    return out;
}

int usage() {
    std::fprintf(stderr, "usage: bench_realtime [--levels reference,sse2,avx2,avx512] [--workloads W1,W2,B511]"
                         " [--seconds S] [--patches DIR] [--realtime] [--repeat K]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string levels = "reference,sse2,avx2,avx512", workloads = "W1,W2,B511", dir = GH_BENCH_DIR;
    double seconds = 20.0;
    int repeat = 1;
    std::string child_level;
    bool realtime = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--realtime") {
            realtime = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--levels") levels = v;
        else if (a == "--workloads") workloads = v;
        else if (a == "--patches") dir = v;
        else if (a == "--seconds") {
            char *end = nullptr;
            seconds = std::strtod(v.c_str(), &end);
            if (*end || !(seconds >= 1.0 && seconds <= 3600.0)) return usage();
        } else if (a == "--repeat") {
            char *end = nullptr;
            const long k = std::strtol(v.c_str(), &end, 10);
            if (*end || k < 1 || k > 100) return usage();
            repeat = int(k);
        } else if (a == "--child") child_level = v;
        else return usage();
    }
    if (!child_level.empty()) return child(child_level, workloads, seconds, dir, realtime, repeat);

    std::vector<std::string> run_levels;
    for (auto &l : split(levels)) {
        toolkit::simd_level lv;
        if (!toolkit::simd_parse(l.c_str(), lv)) return usage();
        if (int(lv) > int(toolkit::simd_supported())) {
            std::printf("level %s skipped: this machine does not run it\n", l.c_str());
            continue;
        }
        run_levels.push_back(l);
    }
    for (auto &w : split(workloads))
        if (w != "W1" && w != "W2" && w != "B511") return usage();

    std::printf("vector time as a share of the real-time period (64 samples), per cent; %.0f s per run\n",
                seconds);
    if (repeat > 1)
        std::printf("each vector's fastest of %d identical runs (the renderer's own cost, interruptions left out)\n",
                    repeat);
    std::printf("%-5s %-9s %6s %23s  %23s  %29s\n", "", "", "", "wall clock", "thread CPU", "start vectors (B511)");
    std::printf("%-5s %-9s %6s %7s %7s %7s  %7s %7s %7s  %5s %7s %7s %7s  %7s\n", "work", "level", "vecs", "median",
                "p99.9", "worst", "median", "p99.9", "worst", "n", "median", "worst", "cpu wst", "steal");
    std::fflush(stdout);
    int status = 0;
    for (auto &w : split(workloads)) {
        for (auto &l : run_levels) {
            pid_t pid = fork();
            if (pid < 0) return 1;
            if (pid == 0) {
                setenv("GRAINHOST_SIMD", l.c_str(), 1);
                std::string secs = std::to_string(seconds), reps = std::to_string(repeat);
                execl("/proc/self/exe", argv[0], "--child", l.c_str(), "--workloads", w.c_str(), "--seconds",
                      secs.c_str(), "--patches", dir.c_str(), "--repeat", reps.c_str(),
                      realtime ? "--realtime" : static_cast<char *>(nullptr), static_cast<char *>(nullptr));
                std::perror("bench_realtime: exec");
                _exit(127);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
        }
    }
    return status;
}
