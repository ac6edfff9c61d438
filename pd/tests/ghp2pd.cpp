// ghp2pd: turns one of our patch files (.ghp) into a Pure Data patch that plays the same piece
// through the Pd library, so that both hosts render the same description and the results can be
// compared sample for sample. Also compares two rendered files.
//
//   ghp2pd convert PATCH.ghp OUTDIR [DURATION]   writes OUTDIR/case.pd and the float WAV files it
//                                               reads; prints the sample rate Pd must run at
//   ghp2pd compare A.wav B.wav                  exit 0 when both hold the same samples
//   ghp2pd nanwav OUT.wav                       a float file holding NaN and infinities among
//                                               ordinary values (an envelope for the bad-input test)
//   ghp2pd finite A.wav [CHANNEL...]            exit 0 when every sample is finite and the channels
//                                               named (else the file) are not silent
//
// How the piece is carried over:
// - Every fed inlet's signal is computed here with the renderer's own generators, vector by vector
//   as the renderer does, for the whole render, and written as a float32 WAV file; in Pd a
//   [tabplay~] plays it into the inlet (loaded with soundfiler, started with the recording). Both
//   hosts see the same input samples.
// - buffer~ contents (shapes, file channels) are written as float32 WAV files and read into Pd
//   arrays with soundfiler; each buffer's array lives in its own subpatch [pd gh-buf-NAME], so a
//   buffer can be deleted (the subpatch cleared) and made again (an object made in it by message).
// - The boxes, the [tabplay~]s and one [tabwrite~] per output channel sit in a subpatch with
//   [block~ VECTORSIZE], run at the patch's sample rate (pd -r).
// - An event the renderer applies before vector k (at <k * vectorsize>smp) is a message sent at
//   (k * vectorsize / 64 + 0.5) Pd ticks of 64 samples: Pd runs the clocks due before the end of a
//   tick before computing it, and a subpatch of a larger block computes its block at the first of its
//   ticks. Events of vector 0 are sent at load time, before the first block.
// - Floats at inlet 1 and every message and bang go to the left inlet; a float at inlet k > 1 goes to
//   that inlet through a message connection (Pd stores it in the inlet's scalar; the library applies
//   it at the next tick). A bang at another inlet goes to the left inlet (Pd's signal inlets take no
//   bang; in our host a bang at any inlet is the same bang).
// What Pd cannot express is refused with a message: disable/enable (Pd has no disabled flag), a
// creation argument whose Pd typing differs (e.g. an integral float to brindel~), a channel fed by
// several outlets (their sum's rounding order would differ), a vector size that is not a power of two.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.hpp"
#include "patch.hpp"
#include "shapes.hpp"
#include "signals.hpp"

namespace fs = std::filesystem;
using namespace ghtool;

namespace {

[[noreturn]] void fail(const std::string &why) { throw PatchError("ghp2pd: " + why); }

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string atom_text(const grainhost::Atom &a) {
    switch (a.type) {
    case grainhost::Atom::Type::Long: return std::to_string(a.l);
    case grainhost::Atom::Type::Float: return num(a.f);
    case grainhost::Atom::Type::Symbol: return a.s;
    }
    return {};
}

// The atoms the Pd library makes of the Pd text of `atoms` (pd/src/pd_host.cpp, typing_table): true
// when they are the atoms our host is given.
bool pd_types_alike(const std::string &cls, const std::string &selector, const grainhost::Atoms &atoms) {
    const bool first_long = cls == "carvell~" && selector.empty();
    bool first_number = true;
    for (const auto &a : atoms) {
        if (a.type == grainhost::Atom::Type::Symbol) continue;
        const double v = a.type == grainhost::Atom::Type::Long ? double(a.l) : double(a.f);
        bool as_long;
        if (first_long) {
            as_long = first_number;
        } else {
            as_long = std::isfinite(v) && v == std::trunc(v) && v >= -2147483648.0 && v <= 2147483647.0;
        }
        first_number = false;
        const bool is_long = a.type == grainhost::Atom::Type::Long;
        if (as_long != is_long) return false;
    }
    return true;
}

int signal_outlets(const BoxDecl &b) {
    int32_t n = 2;
    for (const auto &a : b.args) {
        if (a.type == grainhost::Atom::Type::Long) n = a.l;
    }
    if (b.class_name == "carvell~") return (n == 1 || n == 2 || n == 4 || n == 6 || n == 8) ? n : 2;
    return 1 + (n > 1 ? 1 : 0) + (n > 2 ? 2 : 0) + (n > 4 ? 2 : 0) + (n > 6 ? 2 : 0);
}

void write_wav(const std::string &path, const std::vector<float> &data, double sr) {
    OutputFormat f = output_format(path, 32);
    AudioWriter w(path, 1, static_cast<int>(std::lround(sr)), f);
    std::vector<float> one = data;
    if (one.empty()) one.push_back(0.0f);
    w.write(one.data(), static_cast<int64_t>(one.size()));
    w.commit();
}

// One Pd canvas being written: objects are numbered in the order added.
struct Canvas {
    std::ostringstream text;
    int count = 0;
    int add(const std::string &line) {
        text << line << ";\n";
        return count++;
    }
    void connect(int a, int outlet, int b, int inlet) {
        text << "#X connect " << a << " " << outlet << " " << b << " " << inlet << ";\n";
    }
};

std::vector<float> buffer_content(const BufferSource &src, std::map<std::string, AudioData> &files) {
    if (!src.from_file) return make_shape(src.shape);
    auto it = files.find(src.path);
    if (it == files.end()) it = files.emplace(src.path, read_audio(src.path)).first;
    if (src.channel > it->second.channels) fail(src.path + ": no channel " + std::to_string(src.channel));
    return it->second.channel(src.channel);
}

int convert(const std::string &patch_path, const std::string &outdir, const std::string &duration_word) {
    Patch p = read_patch(patch_path);
    const double sr = p.sample_rate.value_or(44100.0);
    const int vs = p.vector_size.value_or(64);
    if (vs < 1 || (vs & (vs - 1)) != 0) fail("vector size " + std::to_string(vs) + " is not a power of two");
    PatchTime duration{PatchTime::Unit::Seconds, 5.0};
    if (p.duration) duration = *p.duration;
    if (!duration_word.empty()) {
        auto t = parse_time(duration_word);
        if (!t) fail("bad duration " + duration_word);
        duration = *t;
    }
    const int64_t total = duration.samples(sr);
    const int64_t vectors = (total + vs - 1) / vs;
    const int64_t fed_len = vectors * vs;
    fs::create_directories(outdir);
    std::map<std::string, AudioData> files;

    for (const auto &b : p.boxes) {
        if (b.class_name != "brindel~" && b.class_name != "carvell~") fail("box class " + b.class_name);
        if (!pd_types_alike(b.class_name, "", b.args))
            fail("box " + b.id + ": its arguments are typed otherwise in Pd");
    }

    // Events: the vector each one lands before, and what it says in Pd.
    std::map<int64_t, std::vector<std::string>> at_vector; // vector -> message lines (after ';')
    std::set<std::string> float_inlets;                     // "box#k" with float events, k > 1
    std::set<std::string> buffer_names;
    for (const auto &b : p.buffers) buffer_names.insert(b.name);
    for (const auto &e : p.events) {
        if (!e.buffer.empty()) buffer_names.insert(e.buffer);
    }
    std::map<std::string, bool> exists;
    for (const auto &b : p.buffers) exists[b.name] = true;
    int file_no = 0;
    for (const auto &e : p.events) {
        const int64_t s = e.at.first_sample(sr);
        const int64_t v = s / vs + (s % vs != 0 ? 1 : 0);
        if (v >= vectors) continue;
        if (vs < 64 && (v * vs) % 64 != 0)
            fail("an event before vector " + std::to_string(v) + " of " + std::to_string(vs) +
                 " samples falls inside a Pd tick");
        std::vector<std::string> &out = at_vector[v];
        switch (e.kind) {
        case Event::Kind::Send: {
            const BoxDecl *b = p.box(e.box);
            if (!pd_types_alike(b->class_name, e.selector, e.atoms))
                fail("line " + std::to_string(e.line) + ": the message's numbers are typed otherwise in Pd");
            std::string m = "gh-m-" + e.box + " " + e.selector;
            for (const auto &a : e.atoms) m += " " + atom_text(a);
            out.push_back(m);
            break;
        }
        case Event::Kind::Float:
            if (e.inlet == 1) {
                out.push_back("gh-m-" + e.box + " " + num(float(e.value)));
            } else {
                float_inlets.insert(e.box + "#" + std::to_string(e.inlet));
                out.push_back("gh-f-" + e.box + "-" + std::to_string(e.inlet) + " " + num(float(e.value)));
            }
            break;
        case Event::Kind::Bang: out.push_back("gh-m-" + e.box + " bang"); break;
        case Event::Kind::Disable:
        case Event::Kind::Enable: fail("line " + std::to_string(e.line) + ": Pd has no disabled flag");
        case Event::Kind::BufferCreate:
        case Event::Kind::BufferReplace: {
            const std::string file = "gh_buf_" + std::to_string(file_no++) + ".wav";
            const std::vector<float> data = buffer_content(e.source, files);
            write_wav((fs::path(outdir) / file).string(), data, sr);
            if (!exists[e.buffer]) {
                out.push_back("pd-gh-buf-" + e.buffer + " obj 10 10 array define " + e.buffer + " " +
                              std::to_string(data.size()));
            }
            out.push_back("gh-snd read -resize " + file + " " + e.buffer);
            exists[e.buffer] = true;
            break;
        }
        case Event::Kind::BufferResize:
            if (exists[e.buffer]) out.push_back(e.buffer + " resize " + std::to_string(std::max(e.frames, 1)));
            break;
        case Event::Kind::BufferDelete:
            if (exists[e.buffer]) out.push_back("pd-gh-buf-" + e.buffer + " clear");
            exists[e.buffer] = false;
            break;
        case Event::Kind::Ramp:
            // The inputs are computed beforehand into arrays: a glide would have to be applied
            // there; until it is, such a patch is refused rather than converted without it.
            fail("line " + std::to_string(e.line) + ": ramp events are not converted");
        }
    }

    // Fed inlets: the renderer's generators, vector by vector.
    std::map<std::string, std::vector<const FeedDecl *>> feeds; // "box#k"
    for (const auto &f : p.feeds) feeds[f.box + "#" + std::to_string(f.inlet)].push_back(&f);
    std::map<std::string, std::vector<float>> input_channels;
    std::map<std::string, std::string> feed_arrays; // "box#k" -> array name
    for (const auto &[key, list] : feeds) {
        std::vector<std::unique_ptr<Generator>> gens;
        for (const FeedDecl *f : list) {
            const std::vector<float> *data = nullptr;
            if (f->signal.kind == SignalDef::Kind::Input) {
                const InputDecl *in = p.input(f->signal.input);
                const std::string k = in->name + "#" + std::to_string(f->signal.channel);
                if (!input_channels.count(k)) {
                    auto it = files.find(in->path);
                    if (it == files.end()) it = files.emplace(in->path, read_audio(in->path)).first;
                    input_channels[k] = it->second.channel(f->signal.channel);
                }
                data = &input_channels[k];
            }
            gens.push_back(make_generator(f->signal, sr, data));
        }
        std::vector<float> sig(static_cast<size_t>(fed_len), 0.0f);
        for (int64_t v = 0; v < vectors; ++v) {
            for (auto &g : gens) g->add_to(sig.data() + v * vs, vs);
        }
        std::string name = "gh-in-" + key;
        std::replace(name.begin(), name.end(), '#', '-');
        write_wav((fs::path(outdir) / (name + ".wav")).string(), sig, sr);
        feed_arrays[key] = name;
    }
    // Initial buffers.
    std::map<std::string, std::pair<std::string, size_t>> initial; // name -> file, frames
    for (const auto &b : p.buffers) {
        const std::string file = "gh_buf_" + std::to_string(file_no++) + ".wav";
        const std::vector<float> data = buffer_content(b.source, files);
        write_wav((fs::path(outdir) / file).string(), data, sr);
        initial[b.name] = {file, data.size()};
    }

    // Output routes: channel -> (box, outlet 1-based, gain).
    struct Route { std::string box; int outlet; double gain; };
    std::map<int, Route> routes;
    auto route = [&](int ch, const std::string &box, int outlet, double gain) {
        if (routes.count(ch)) fail("channel " + std::to_string(ch) + " is fed by several outlets");
        routes[ch] = {box, outlet, gain};
    };
    if (p.outputs.empty()) {
        const BoxDecl &b = p.boxes.back();
        for (int k = 1; k <= signal_outlets(b); ++k) route(k, b.id, k, 1.0);
    } else {
        for (const auto &o : p.outputs) {
            if (o.channel == 0) {
                for (int k = 1; k <= signal_outlets(*p.box(o.box)); ++k) route(k, o.box, k, o.gain);
            } else {
                route(o.channel, o.box, o.outlet, o.gain);
            }
        }
    }
    int channels = p.channels.value_or(routes.empty() ? 0 : routes.rbegin()->first);
    std::erase_if(routes, [&](const auto &r) { return r.first > channels; });

    // ---- the Pd patch ------------------------------------------------------------------------
    const double tick_ms = 64.0 / sr * 1000.0;
    auto when = [&](int64_t v) { return (double(v * vs / 64) + 0.5) * tick_ms; };

    Canvas top;
    top.text << "#N canvas 0 50 900 700 12;\n";
    const int lb = top.add("#X obj 20 20 loadbang");
    const int trig = top.add("#X obj 20 50 t b b b");
    std::string setup = "#X msg 20 80 \\; pd dsp 1";
    for (const auto &[key, name] : feed_arrays) setup += " \\; gh-snd read -resize " + name + ".wav " + name;
    for (const auto &[name, fr] : initial) setup += " \\; gh-snd read -resize " + fr.first + " " + name;
    setup += " \\; gh-rec bang";
    const int setup_msg = top.add(setup);
    top.connect(lb, 0, trig, 0);
    top.connect(trig, 2, setup_msg, 0);
    top.add("#X obj 20 110 r gh-snd");
    top.add("#X obj 20 140 soundfiler");
    top.connect(top.count - 2, 0, top.count - 1, 0);
    int y = 200;
    for (const auto &[v, lines] : at_vector) {
        std::string m = "#X msg 200 " + std::to_string(y);
        for (const auto &l : lines) m += " \\; " + l;
        if (v == 0) {
            const int msg = top.add(m);
            top.connect(trig, 1, msg, 0);
        } else {
            const int d = top.add("#X obj 20 " + std::to_string(y) + " delay " + num(when(v)));
            const int msg = top.add(m);
            top.connect(trig, 0, d, 0);
            top.connect(d, 0, msg, 0);
        }
        y += 30;
    }
    {
        const int64_t ticks = (vectors * vs + 63) / 64;
        const int d = top.add("#X obj 20 " + std::to_string(y) + " delay " + num((double(ticks) + 2.5) * tick_ms));
        std::string m = "#X msg 200 " + std::to_string(y) + " \\; gh-snd write -wave -bytes 4 pd_out.wav";
        for (int c = 1; c <= channels; ++c) m += " gh-out-" + std::to_string(c);
        m += " \\; pd quit";
        const int msg = top.add(m);
        top.connect(trig, 0, d, 0);
        top.connect(d, 0, msg, 0);
        y += 30;
    }
    for (const auto &[key, name] : feed_arrays)
        top.add("#X obj 500 " + std::to_string(y += 25) + " array define " + name + " " + std::to_string(fed_len));
    for (int c = 1; c <= channels; ++c)
        top.add("#X obj 500 " + std::to_string(y += 25) + " array define gh-out-" + std::to_string(c) + " " +
                std::to_string(total));
    for (const auto &name : buffer_names) {
        top.text << "#N canvas 0 50 300 200 gh-buf-" << name << " 0;\n";
        if (initial.count(name))
            top.text << "#X obj 10 10 array define " << name << " " << initial[name].second << ";\n";
        top.text << "#X restore 700 " << (y += 25) << " pd gh-buf-" << name << ";\n";
        top.count++;
    }

    // The case itself, at the patch's vector size.
    Canvas sub;
    sub.add("#X obj 10 10 block~ " + std::to_string(vs));
    const int rec = sub.add("#X obj 10 40 r gh-rec");
    std::map<std::string, int> box_index;
    int x = 100;
    for (const auto &b : p.boxes) {
        std::string line = "#X obj " + std::to_string(x) + " 200 " + b.class_name;
        for (const auto &a : b.args) line += " " + atom_text(a);
        box_index[b.id] = sub.add(line);
        const int r = sub.add("#X obj " + std::to_string(x) + " 150 r gh-m-" + b.id);
        sub.connect(r, 0, box_index[b.id], 0);
        x += 250;
    }
    for (const auto &key : float_inlets) {
        const std::string box = key.substr(0, key.find('#'));
        const int k = std::stoi(key.substr(key.find('#') + 1));
        const int r = sub.add("#X obj 10 " + std::to_string(300 + k * 20) + " r gh-f-" + box + "-" + std::to_string(k));
        sub.connect(r, 0, box_index[box], k - 1);
    }
    for (const auto &[key, name] : feed_arrays) {
        const std::string box = key.substr(0, key.find('#'));
        const int k = std::stoi(key.substr(key.find('#') + 1));
        const int t = sub.add("#X obj 10 100 tabplay~ " + name);
        sub.connect(rec, 0, t, 0);
        sub.connect(t, 0, box_index[box], k - 1);
    }
    for (const auto &c : p.connects) sub.connect(box_index[c.src], c.outlet - 1, box_index[c.dst], c.inlet - 1);
    for (const auto &[ch, r] : routes) {
        const int w = sub.add("#X obj 10 400 tabwrite~ gh-out-" + std::to_string(ch));
        sub.connect(rec, 0, w, 0);
        if (r.gain == 1.0) {
            sub.connect(box_index[r.box], r.outlet - 1, w, 0);
        } else {
            const int g = sub.add("#X obj 10 370 *~ " + num(float(r.gain)));
            sub.connect(box_index[r.box], r.outlet - 1, g, 0);
            sub.connect(g, 0, w, 0);
        }
    }
    top.text << "#N canvas 0 50 900 600 case 0;\n" << sub.text.str() << "#X restore 20 " << (y + 40) << " pd case;\n";
    top.count++;

    std::ofstream out(fs::path(outdir) / "case.pd");
    out << top.text.str();
    if (!out) fail("cannot write " + (fs::path(outdir) / "case.pd").string());
    std::cout << num(sr) << "\n";
    return 0;
}

int compare(const std::string &a_path, const std::string &b_path) {
    const AudioData a = read_audio(a_path);
    const AudioData b = read_audio(b_path);
    if (a.channels != b.channels || a.frames != b.frames) {
        std::cerr << "ghp2pd: " << a_path << " has " << a.channels << " channels of " << a.frames << " frames, "
                  << b_path << " " << b.channels << " of " << b.frames << "\n";
        return 1;
    }
    int64_t differ = 0, first = -1;
    double peak = 0.0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        peak = std::max(peak, double(std::fabs(a.samples[i])));
        if (!(a.samples[i] == b.samples[i])) {
            if (first < 0) first = int64_t(i);
            ++differ;
        }
    }
    if (differ > 0) {
        const int64_t frame = first / a.channels;
        std::cerr << "ghp2pd: " << differ << " samples differ; the first at frame " << frame << " channel "
                  << (first % a.channels) + 1 << ": " << num(a.samples[size_t(first)]) << " against "
                  << num(b.samples[size_t(first)]) << "\n";
        return 1;
    }
    std::cout << a.frames << " frames x " << a.channels << " channels identical, peak " << num(peak) << "\n";
    return peak > 0.0 ? 0 : 3; // a silent render proves nothing: the caller decides
}

int nanwav(const std::string &path) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v(512);
    for (size_t i = 0; i < v.size(); ++i) {
        const double x = double(i) / double(v.size() - 1);
        v[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * x));
        if (i % 7 == 3) v[i] = nan;
        if (i % 11 == 5) v[i] = inf;
        if (i % 13 == 6) v[i] = -inf;
    }
    v.front() = nan; // the first and last frames too: reads clamp there
    v.back() = inf;
    write_wav(path, v, 44100.0);
    return 0;
}

int finite(const std::string &path, const std::vector<int> &loud) {
    const AudioData a = read_audio(path);
    int64_t bad = 0;
    std::vector<double> peak(size_t(std::max(a.channels, 1)), 0.0);
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const float x = a.samples[i];
        double &p = peak[i % size_t(a.channels)];
        if (!std::isfinite(x)) ++bad;
        else p = std::max(p, double(std::fabs(x)));
    }
    std::cout << path << ": " << a.frames << " frames x " << a.channels << " channels, " << bad
              << " not finite, peaks";
    for (double p : peak) std::cout << " " << num(p);
    std::cout << "\n";
    bool ok = bad == 0;
    if (loud.empty()) ok = ok && *std::max_element(peak.begin(), peak.end()) > 0.0;
    for (int c : loud) ok = ok && c >= 1 && c <= a.channels && peak[size_t(c - 1)] > 0.0;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 3 && args[0] == "convert") return convert(args[1], args[2], args.size() > 3 ? args[3] : "");
        if (args.size() == 3 && args[0] == "compare") return compare(args[1], args[2]);
        if (args.size() == 2 && args[0] == "nanwav") return nanwav(args[1]);
        if (args.size() >= 2 && args[0] == "finite") {
            std::vector<int> loud;
            for (size_t i = 2; i < args.size(); ++i) loud.push_back(std::stoi(args[i]));
            return finite(args[1], loud);
        }
        std::cerr << "usage: ghp2pd convert PATCH.ghp OUTDIR [DURATION] | compare A.wav B.wav | nanwav OUT.wav"
                     " | finite A.wav [CHANNEL...]\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
}
