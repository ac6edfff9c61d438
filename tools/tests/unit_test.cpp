// Unit tests of the renderer's parts that need no host: the patch reader (every statement, and a
// table of faulty lines with the exact message), times, shapes, generators, output formats and the
// command line.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "audio_file.hpp"
#include "cli.hpp"
#include "patch.hpp"
#include "shapes.hpp"
#include "signals.hpp"

using namespace ghtool;
using grainhost::Atom;

namespace {

// Runs the reader on the text under the file name "p.ghp" with an empty base folder and returns
// the PatchError message. If the text parses, it returns "(no error)", so a line that is wrongly
// accepted shows up as a readable mismatch in EXPECT_EQ. Any exception other than PatchError
// escapes and gtest reports it as a failure of the calling test.
std::string parse_error(const std::string &text) {
    try {
        parse_patch(text, "p.ghp", "");
    } catch (const PatchError &e) {
        return e.what();
    }
    return "(no error)";
}

struct BadLine {
    const char *text;
    const char *message;
};

// Most entries open with "box a x~" so that the second line's fault is the one reported. The last
// entry puts byte 0x01 at offset 10 of "box a x~ e\x01", which the message gives as column 11, so
// columns count from 1. The duration 66355200001smp is one sample past 86400 s x 768000 Hz =
// 66355200000, a day at the highest accepted rate.
const BadLine bad_lines[] = {
    {"frobnicate 3", "p.ghp:1: expected a statement (samplerate, vectorsize, duration, channels, input, buffer, "
                     "box, signal, connect, output, at, send, float, bang, disable, enable, replace, resize, "
                     "delete, ramp), got 'frobnicate'"},
    {"samplerate fast", "p.ghp:1: expected a sample rate in Hz (a whole number from 1000 to 768000), got 'fast'"},
    {"samplerate 10", "p.ghp:1: expected a sample rate in Hz (a whole number from 1000 to 768000), got '10'"},
    {"samplerate 44100.5", "p.ghp:1: expected a sample rate in Hz (a whole number from 1000 to 768000), got '44100.5'"},
    {"samplerate 44100\n\nsamplerate 48000", "p.ghp:3: expected each setting once; this one was given before"},
    {"vectorsize 0", "p.ghp:1: expected a vector size from 1 to 8192, got '0'"},
    {"duration 4", "p.ghp:1: expected a duration such as 4s, 250ms or 44100smp, got '4'"},
    {"duration -1s", "p.ghp:1: expected a duration such as 4s, 250ms or 44100smp, got '-1s'"},
    {"channels 2 3", "p.ghp:1: expected end of line, got '3'"},
    {"buffer env hann", "p.ghp:1: expected a frame count from 1 to 16777216, got end of line"},
    {"buffer env hann 0", "p.ghp:1: expected a frame count from 1 to 16777216, got '0'"},
    {"buffer env blob 10", "p.ghp:1: expected a shape (hann, triangle, rectangle, rampup, rampdown, gaussian, "
                           "expdecay, tukey) or 'file', got 'blob'"},
    {"buffer env tukey 512 1.5", "p.ghp:1: expected a taper ratio from 0 to 1"},
    {"buffer env tukey 512", "p.ghp:1: expected a taper ratio from 0 to 1, got end of line"},
    {"box 1x brindel~ env 2", "p.ghp:1: expected a box id (a word starting with a letter), got '1x'"},
    {"box a brindel~ env 2\nbox a carvell~ env 2", "p.ghp:2: expected a new box id; 'a' is declared at line 1"},
    {"box a", "p.ghp:1: expected a class name such as brindel~, got end of line"},
    {"signal ghost 1 const 1", "p.ghp:1: expected a box declared above, got 'ghost'"},
    {"box a x~\nsignal a 0 const 1", "p.ghp:2: expected an inlet number from 1, got '0'"},
    {"box a x~\nsignal a 1 wobble 3", "p.ghp:2: expected a signal (const, sine, phasor, impulse, noise, input, line, expline, dust, adc), "
                                      "got 'wobble'"},
    {"box a x~\nsignal a 1 noise 5 1", "p.ghp:2: expected a high bound not below the low bound"},
    {"box a x~\nsignal a 1 impulse 0", "p.ghp:2: expected a frequency above 0 Hz for an impulse train"},
    {"box a x~\nsignal a 1 sine 4 seed 3", "p.ghp:2: expected an option (gain, offset, phase) or end of line, "
                                           "got 'seed'"},
    {"box a x~\nsignal a 1 sine nan", "p.ghp:2: expected a frequency in Hz, got 'nan'"},
    {"box a x~\nsignal a 1 input voice", "p.ghp:2: expected an input declared above, got 'voice'"},
    {"input v a.wav\ninput v b.wav", "p.ghp:2: expected a new input name; 'v' is declared at line 1"},
    {"box a x~\nconnect a 1 z 1", "p.ghp:2: expected a box declared above, got 'z'"},
    {"box a x~\noutput 0 a 1", "p.ghp:2: expected an output channel from 1 to 64 or a box id, got '0'"},
    {"box a x~\noutput 1 a", "p.ghp:2: expected an outlet number from 1, got end of line"},
    {"box a x~\nat 2 send a poll 1", "p.ghp:2: expected a time such as 2s, 250ms or 1024smp, got '2'"},
    {"box a x~\nat 1.5smp send a poll 1", "p.ghp:2: expected a time such as 2s, 250ms or 1024smp, got '1.5smp'"},
    {"box a x~\nat 1s explode a", "p.ghp:2: expected an event (send, float, bang, disable, enable, buffer, "
                                  "replace, resize, delete, ramp) after the time, got 'explode'"},
    {"box a x~\nat 1s send a", "p.ghp:2: expected a message selector such as poll, got end of line"},
    {"box a x~\nfloat a 2", "p.ghp:2: expected a number, got end of line"},
    {"box a x~\nsend a 2.5 3", "p.ghp:2: expected end of line after a number sent as a float (a selector is a "
                               "word), got '3'"},
    {"resize env 0", "p.ghp:1: expected a frame count from 1 to 16777216, got '0'"},
    {"box a x~ \"unterminated", "p.ghp:1: expected a closing '\"'"},
    {"box a x~ 2147483648", "p.ghp:1: expected an argument within range (a long from -2147483648 to 2147483647, "
                            "or a float within +-3.4e38), got '2147483648'"},
    {"box a x~\nsend a grain -1e39", "p.ghp:2: expected an argument within range (a long from -2147483648 to "
                                     "2147483647, or a float within +-3.4e38), got '-1e39'"},
    // A time of the right form beyond a day says the limit.
    {"duration 66355200001smp", "p.ghp:1: expected a duration of at most a day (86400s), got '66355200001smp'"},
    {"duration 86401s", "p.ghp:1: expected a duration of at most a day (86400s), got '86401s'"},
    {"duration 99999999999999999999999smp", "p.ghp:1: expected a duration of at most a day (86400s), got "
                                            "'99999999999999999999999smp'"},
    {"box a x~\nat 86400001ms send a poll 1", "p.ghp:2: expected a time of at most a day (86400s), got "
                                              "'86400001ms'"},
    // Numbers that become 32-bit floats stay within the float range, as the atoms do; so does what a
    // signal reaches (offset + gain x signal).
    {"box a x~\noutput 1 a 1 gain 1e39", "p.ghp:2: expected a gain within +-3.4e38, got '1e39'"},
    {"box a x~\noutput a gain -3.5e38", "p.ghp:2: expected a gain within +-3.4e38, got '-3.5e38'"},
    {"box a x~\nsignal a 1 const 1e39", "p.ghp:2: expected a value within +-3.4e38, got '1e39'"},
    {"box a x~\nsignal a 1 sine 440 gain 1e39", "p.ghp:2: expected a gain within +-3.4e38, got '1e39'"},
    {"box a x~\nsignal a 1 const 1 offset 1e39", "p.ghp:2: expected an offset within +-3.4e38, got '1e39'"},
    {"box a x~\nsignal a 1 noise -1e39 0", "p.ghp:2: expected a low bound within +-3.4e38, got '-1e39'"},
    {"box a x~\nfloat a 2 1e39", "p.ghp:2: expected a number within +-3.4e38, got '1e39'"},
    {"box a x~\nsend a 1e39", "p.ghp:2: expected a number within +-3.4e38, got '1e39'"},
    {"buffer e gaussian 64 1e39", "p.ghp:1: expected a width (standard deviation as a fraction of the length) "
                                  "above 0 within +-3.4e38, got '1e39'"},
    {"box a x~\nsignal a 1 const 3e38 gain 2", "p.ghp:2: expected a signal within +-3.4e38 (offset + gain x "
                                               "signal), got up to 6e+38"},
    {"box a x~\nsignal a 1 sine 440 gain 2e38 offset -2e38", "p.ghp:2: expected a signal within +-3.4e38 "
                                                             "(offset + gain x signal), got up to 4e+38"},
    {"box a x~\nsignal a 1 noise -2 1 gain 2e38", "p.ghp:2: expected a signal within +-3.4e38 (offset + gain x "
                                                  "signal), got up to 4e+38"},
    {"samplerate 44100\nbox a x~ e\x01", "p.ghp:2: expected text (UTF-8 without control characters), got byte "
                                          "0x01 at column 11"},
};

} // namespace

// Streams each text after its failure, so the faulty statement is named in the output and not only
// the two messages.
TEST(PatchReader, FaultyLinesNameFileLineAndWhatWasExpected) {
    for (const auto &c : bad_lines)
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// 1.7e38 x 2 lands exactly on 3.4e38, so the offset + gain x signal check must allow equality. The
// exact comparisons with the double 3.4e38 pass only if the reader keeps the parsed value
// unrounded.
TEST(PatchReader, NumbersAtTheEdgeOfTheFloatRangeAreTaken) {
    Patch p = parse_patch("box a x~\nsignal a 1 const 3.4e38\nsignal a 2 const 1.7e38 gain 2\n"
                          "signal a 3 noise -3.4e38 3.4e38\noutput 1 a 1 gain -3.4e38\nfloat a 2 3.4e38\n",
                          "p.ghp", "");
    // Three feeds means none of the edge statements was refused; a refusal would have thrown out
    // of parse_patch before reaching this line.
    ASSERT_EQ(p.feeds.size(), 3u);
    EXPECT_EQ(p.feeds[0].signal.value, 3.4e38);
    EXPECT_EQ(p.outputs[0].gain, -3.4e38);
    ASSERT_EQ(p.events.size(), 1u);
    // The single event is "float a 2 3.4e38", and its value is the float's number, the edge of the
    // range.
    EXPECT_EQ(p.events[0].value, 3.4e38);
}

// bad_text_byte returns the 0-based offset of the first refused byte, or nullopt when the whole
// line is accepted. Tab and carriage return pass even though they are control bytes, while NUL,
// ESC and DEL (0x7f) are refused. In a multi-byte fault the lead byte's offset is reported: the
// surrogate in "x\xed\xa0\x80" is refused at 1, and "\xe2(\xa1" at 0 because '(' is no
// continuation byte.
TEST(PatchReader, TextIsUtf8WithoutControlCharacters) {
    struct Case {
        std::string line;
        std::optional<size_t> bad; // offset of the first refused byte
    } cases[] = {
        {"plain words\tand a tab\r", std::nullopt},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xf4\x8f\xbf\xbf", std::nullopt}, // up to U+10FFFF
        {std::string("a\0b", 3), 1},
        {"a\x1b[0m", 1},
        {"a\x7f", 1},
        {"ab\x80", 2},            // a continuation byte alone
        {"\xc0\xaf", 0},          // overlong '/'
        {"\xe0\x80\xaf", 0},      // overlong, three bytes
        {"x\xed\xa0\x80", 1},     // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"ok \xe2\x82", 3},        // cut short at the end of the line
        {"\xe2(\xa1", 0},          // a lead byte without its continuation
    };
    // PrintToString writes the line with its bytes escaped, so a failing case names its invalid
    // bytes readably.
    for (auto &c : cases)
        EXPECT_EQ(bad_text_byte(c.line), c.bad) << ::testing::PrintToString(c.line);
}

// Covers every statement once, with "/patches" as the base folder for relative file names,
// whole-line and trailing '#' comments, and a quoted path that holds spaces.
TEST(PatchReader, ReadsEveryStatement) {
    Patch p = parse_patch(R"(# a comment line
samplerate 48000
vectorsize 32   # trailing comment
duration 250ms
channels 4
input voice sounds/v.wav
buffer env tukey 512 0.25
buffer snd file "my sounds/a b.wav" channel 2
box cloud brindel~ env 2 2.0 -3
box gran carvell~ env 2
signal cloud 2 noise 100 200 seed 9 gain 2 offset 1
signal gran 1 input voice channel 2 loop
connect cloud 1 gran 1
output 3 gran 2 gain 0.5
output cloud
send cloud poll 1
at 1024smp float cloud 2 880
at 1s bang cloud
at 2s replace env hann 64
at 3s disable gran
send cloud 2.5
)", "p.ghp", "/patches");
    EXPECT_EQ(p.sample_rate, 48000.0);
    EXPECT_EQ(p.vector_size, 32);
    ASSERT_TRUE(p.duration);
    // 250ms at 48000 Hz is 0.25 x 48000 = 12000 samples.
    EXPECT_EQ(p.duration->samples(48000.0), 12000);
    EXPECT_EQ(p.channels, 4);
    ASSERT_EQ(p.inputs.size(), 1u);
    // The relative "sounds/v.wav" is joined to the folder argument, giving
    // "/patches/sounds/v.wav".
    EXPECT_EQ(p.inputs[0].path, "/patches/sounds/v.wav");
    ASSERT_EQ(p.buffers.size(), 2u);
    EXPECT_EQ(p.buffers[0].source.shape.kind, "tukey");
    EXPECT_EQ(p.buffers[0].source.shape.frames, 512);
    EXPECT_DOUBLE_EQ(p.buffers[0].source.shape.param, 0.25);
    EXPECT_TRUE(p.buffers[1].source.from_file);
    // The quotes group the words into one path and are not kept in it; the spaces inside are kept.
    EXPECT_EQ(p.buffers[1].source.path, "/patches/my sounds/a b.wav");
    EXPECT_EQ(p.buffers[1].source.channel, 2);
    // Creation arguments typed as a patcher types them.
    ASSERT_EQ(p.boxes.size(), 2u);
    // From "env 2 2.0 -3", a word becomes a symbol, a whole number a long, and a number written
    // with a decimal point a float, so 2 and 2.0 give different atoms.
    EXPECT_EQ(p.boxes[0].args,
              (grainhost::Atoms{Atom::sym("env"), Atom::lng(2), Atom::flt(2.0f), Atom::lng(-3)}));
    ASSERT_EQ(p.feeds.size(), 2u);
    EXPECT_EQ(p.feeds[0].signal.kind, SignalDef::Kind::Noise);
    EXPECT_EQ(p.feeds[0].signal.seed, 9u);
    EXPECT_DOUBLE_EQ(p.feeds[0].signal.gain, 2.0);
    EXPECT_DOUBLE_EQ(p.feeds[0].signal.offset, 1.0);
    EXPECT_EQ(p.feeds[1].signal.channel, 2);
    EXPECT_TRUE(p.feeds[1].signal.loop);
    ASSERT_EQ(p.connects.size(), 1u);
    EXPECT_EQ(p.connects[0].dst, "gran");
    ASSERT_EQ(p.outputs.size(), 2u);
    EXPECT_EQ(p.outputs[0].channel, 3);
    EXPECT_EQ(p.outputs[1].channel, 0); // every outlet of cloud
    // There are six events. The last, "send cloud 2.5", has no time and sits after the 3s disable,
    // so events keep statement order rather than being sorted by time. The first event, also
    // untimed, starts at sample 0.
    ASSERT_EQ(p.events.size(), 6u);
    EXPECT_EQ(p.events[0].kind, Event::Kind::Send);
    EXPECT_EQ(p.events[0].at.first_sample(48000.0), 0);
    EXPECT_EQ(p.events[0].atoms, grainhost::Atoms{Atom::lng(1)});
    EXPECT_EQ(p.events[1].kind, Event::Kind::Float);
    // A time given in samples (1024smp) ignores the sample rate: it is sample 1024 at any rate.
    EXPECT_EQ(p.events[1].at.first_sample(48000.0), 1024);
    EXPECT_EQ(p.events[2].kind, Event::Kind::Bang);
    EXPECT_EQ(p.events[3].kind, Event::Kind::BufferReplace);
    EXPECT_EQ(p.events[4].kind, Event::Kind::Disable);
    // A lone number is a float to inlet 1, as a message box sends it.
    EXPECT_EQ(p.events[5].kind, Event::Kind::Float);
    EXPECT_EQ(p.events[5].inlet, 1);
    EXPECT_EQ(p.events[5].value, 2.5);
}

// Two noise feeds with no seed, on inlets 2 and 3 of the same box, must not produce the same
// noise.
TEST(PatchReader, NoiseSeedsDifferPerInletByDefault) {
    Patch p = parse_patch("box a x~\nsignal a 2 noise 0 1\nsignal a 3 noise 0 1\n", "p", "");
    EXPECT_NE(p.feeds[0].signal.seed, p.feeds[1].signal.seed);
}

// seed_for takes the kind, box id, inlet and a count of earlier feeds of that same kind on that
// box inlet. The const feed between the two noises on a 2 leaves the second noise at count 1, and
// the dust on a 2 starts its own count at 0. An explicit "seed 7" overrides the derived seed.
TEST(PatchReader, DefaultSeedsComeFromBoxInletAndOrderNotTheLine) {
    Patch p = parse_patch("box a x~\nbox b x~\nsignal a 2 noise 0 1\nsignal a 2 const 5\nsignal a 2 noise 0 1\n"
                          "signal b 2 noise 0 1\nsignal a 2 dust 10\nsignal a 2 noise 0 1 seed 7\n",
                          "p", "");
    ASSERT_EQ(p.feeds.size(), 6u);
    EXPECT_EQ(p.feeds[0].signal.seed, seed_for("noise", "a", 2, 0));
    EXPECT_EQ(p.feeds[2].signal.seed, seed_for("noise", "a", 2, 1)); // the const does not count
    EXPECT_EQ(p.feeds[3].signal.seed, seed_for("noise", "b", 2, 0));
    EXPECT_EQ(p.feeds[4].signal.seed, seed_for("dust", "a", 2, 0));
    EXPECT_EQ(p.feeds[5].signal.seed, 7u);
    // Moved down by comments and other statements: the same seeds.
    Patch q = parse_patch("# one\n\nbox a x~\n# two\nbox b x~\nbox c x~\nsignal a 2 noise 0 1\n", "p", "");
    EXPECT_EQ(q.feeds[0].signal.seed, p.feeds[0].signal.seed);
    // Every part tells the seeds apart.
    const uint64_t base = seed_for("noise", "a", 2, 0);
    EXPECT_NE(seed_for("dust", "a", 2, 0), base);
    EXPECT_NE(seed_for("noise", "b", 2, 0), base);
    EXPECT_NE(seed_for("noise", "a", 3, 0), base);
    EXPECT_NE(seed_for("noise", "a", 2, 1), base);
    // Joined as plain text, ("a1", 2) and ("a", 12) would both read "a12". Different seeds show
    // that the parts are kept apart in the derivation.
    EXPECT_NE(seed_for("noise", "a1", 2, 0), seed_for("noise", "a", 12, 0)); // parts do not run together
}

// In line and expline, each pair after the start value is a segment length followed by the value
// it reaches. In dust, the same form describes the rate. A ramp statement with no "at" happens at
// time 0.
TEST(PatchReader, TimeSignalsAndRamps) {
    Patch p = parse_patch("box a x~\nsignal a 2 line 0.5 4s 1 250ms 0 gain 2\nsignal a 3 expline 100 2s 1000\n"
                          "signal a 1 dust 5 3s 200 seed 4\nat 1s ramp a 2 0.25 500ms\nramp a 3 50 0smp\n",
                          "p", "");
    ASSERT_EQ(p.feeds.size(), 3u);
    const SignalDef &line = p.feeds[0].signal;
    EXPECT_EQ(line.kind, SignalDef::Kind::Line);
    EXPECT_EQ(line.value, 0.5);
    ASSERT_EQ(line.points.size(), 2u);
    // The times are segment lengths, not absolute positions: 4s and then 250ms give 4000 and 250
    // samples at 1000 Hz.
    EXPECT_EQ(line.points[0].time.samples(1000.0), 4000);
    EXPECT_EQ(line.points[0].value, 1.0);
    EXPECT_EQ(line.points[1].time.samples(1000.0), 250);
    EXPECT_EQ(line.points[1].value, 0.0);
    EXPECT_EQ(line.gain, 2.0);
    EXPECT_EQ(p.feeds[1].signal.kind, SignalDef::Kind::ExpLine);
    EXPECT_EQ(p.feeds[2].signal.kind, SignalDef::Kind::Dust);
    EXPECT_EQ(p.feeds[2].signal.value, 5.0);
    EXPECT_EQ(p.feeds[2].signal.points.size(), 1u);
    EXPECT_EQ(p.feeds[2].signal.seed, 4u);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0].kind, Event::Kind::Ramp);
    EXPECT_EQ(p.events[0].inlet, 2);
    EXPECT_EQ(p.events[0].value, 0.25);
    EXPECT_EQ(p.events[0].at.first_sample(1000.0), 1000);
    EXPECT_EQ(p.events[0].glide.samples(1000.0), 500);
    EXPECT_EQ(p.events[1].at.first_sample(1000.0), 0);
    EXPECT_EQ(p.events[1].glide.samples(1000.0), 0);

    const BadLine bad[] = {
        {"box a x~\nsignal a 2 line", "p.ghp:2: expected a start value, got end of line"},
        {"box a x~\nsignal a 2 line 0 1s", "p.ghp:2: expected a target value after the time, got end of line"},
        {"box a x~\nsignal a 2 line 0 1 2", "p.ghp:2: expected an option (gain, offset) or end of line, got '1'"},
        {"box a x~\nsignal a 2 line 0 1s 1 seed 3",
         "p.ghp:2: expected an option (gain, offset) or end of line, got 'seed'"},
        {"box a x~\nsignal a 2 expline 0 1s 1",
         "p.ghp:2: expected an expline start value other than 0 (exponential segments never reach 0), got '0'"},
        {"box a x~\nsignal a 2 expline 1 1s 2 1s 0", "p.ghp:2: expected an expline target above 0 like the start "
                                                      "value (exponential segments never reach or cross 0), got '0'"},
        {"box a x~\nsignal a 2 expline -1 1s 1", "p.ghp:2: expected an expline target below 0 like the start "
                                                  "value (exponential segments never reach or cross 0), got '1'"},
        {"box a x~\nsignal a 1 dust -1", "p.ghp:2: expected a rate of 0 Hz or more, got '-1'"},
        {"box a x~\nsignal a 1 dust 5 1s -3", "p.ghp:2: expected a rate of 0 Hz or more, got '-3'"},
        {"box a x~\nat 1s ramp a 2 0.5", "p.ghp:2: expected a glide time such as 2s, 250ms or 1024smp, got end of "
                                          "line"},
        {"box a x~\nramp a 2 0.5 1", "p.ghp:2: expected a glide time such as 2s, 250ms or 1024smp, got '1'"},
        {"box a x~\nramp b 2 0.5 1s", "p.ghp:2: expected a box declared above, got 'b'"},
    };
    for (const auto &c : bad)
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// first_sample gives the first sample at or after the time, rounding up. For example, 1.5ms at
// 44100 Hz is 66.15 samples and gives 67. A time that lands exactly on a sample, such as 0.1s x
// 44100 = 4410, must not be pushed one sample later by floating-point error.
TEST(Times, UnitsAndTheFirstSampleAtOrAfter) {
    struct Case {
        const char *word;
        double rate;
        int64_t first;
    } cases[] = {
        {"0s", 44100, 0},          {"1s", 44100, 44100}, {"0.1s", 44100, 4410}, // not 4411
        {"1.5ms", 44100, 67},      {"250ms", 48000, 12000}, {"1024smp", 8000, 1024},
        {"1e3ms", 1000, 1000},
    };
    for (auto &c : cases) {
        auto t = parse_time(c.word);
        ASSERT_TRUE(t) << c.word;
        EXPECT_EQ(t->first_sample(c.rate), c.first) << c.word;
    }
    // Refused: a unit with no number, a number with no unit, negative times, fractional sample
    // counts, inf and nan, a space before the unit, anything past a day (86400s), and hexadecimal.
    for (const char *bad : {"s", "ms", "1", "-1s", "1.5smp", "inf s", "nans", "1 s", "86401s", "0x10s"})
        EXPECT_FALSE(parse_time(bad)) << bad;
}

// Shapes span their frames inclusively, with the first and last frames at the ends of the curve.
// So a 1025-frame Hann window peaks at the middle frame, (1025 - 1) / 2 = 512, and a 3-frame ramp
// is 0, 0.5, 1.
TEST(Shapes, EndsPeaksAndRange) {
    auto shape = [](const char *kind, int frames, double param = 0.0) {
        return make_shape(ShapeDef{kind, frames, param});
    };
    auto hann = shape("hann", 1025);
    EXPECT_EQ(hann.front(), 0.0f);
    EXPECT_EQ(hann.back(), 0.0f);
    EXPECT_FLOAT_EQ(hann[512], 1.0f);
    auto tri = shape("triangle", 5);
    EXPECT_EQ(tri, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(shape("rampup", 3), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(shape("rampdown", 3), (std::vector<float>{1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(shape("rectangle", 4), (std::vector<float>(4, 1.0f)));
    // Tukey: ratio 0 is the rectangle, ratio 1 the Hann window.
    EXPECT_EQ(shape("tukey", 64, 0.0), shape("rectangle", 64));
    auto t1 = shape("tukey", 65, 1.0), h = shape("hann", 65);
    for (size_t k = 0; k < h.size(); ++k)
        EXPECT_NEAR(t1[k], h[k], 1e-6) << k;
    // With ratio 0.5 over 101 frames, each taper covers a quarter of the span of 100 frames,
    // indices 0 to 25, so frame 25 already reaches 1.
    auto t5 = shape("tukey", 101, 0.5);
    EXPECT_EQ(t5[50], 1.0f);
    EXPECT_EQ(t5[25], 1.0f);
    EXPECT_EQ(t5[0], 0.0f);
    // The width is the standard deviation as a fraction of the length. Frame 0 lies half the
    // length from the centre, so it holds exp(-0.5 x (0.5 / 0.15)^2).
    auto g = shape("gaussian", 101, 0.15);
    EXPECT_EQ(g[50], 1.0f);
    EXPECT_NEAR(g[0], std::exp(-0.5 * (0.5 / 0.15) * (0.5 / 0.15)), 1e-7);
    // expdecay falls from 1 at the first frame to exp(-param) at the last, here exp(-5) at frame
    // 10.
    auto e = shape("expdecay", 11, 5.0);
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_NEAR(e[10], std::exp(-5.0), 1e-7);
    // One frame holds 1.0 whatever the shape; every value is within 0..1.
    for (const char *k : {"hann", "triangle", "rectangle", "rampup", "rampdown", "gaussian", "expdecay", "tukey"}) {
        EXPECT_EQ(shape(k, 1, 0.5), std::vector<float>{1.0f}) << k;
        // ASSERT_TRUE returns from the whole test at the first value out of range, so shapes later
        // in the list go unchecked after a failure.
        for (float v : shape(k, 333, 0.3))
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << k;
    }
}

namespace {
// The output starts at zero, so what add_to puts into it is the signal alone. The default rate of
// 1000 Hz makes a sample last a millisecond. Splitting at n / 2 (3 then 4 for n = 7) checks that
// the generator carries its state from one call to the next.
std::vector<float> generate(const SignalDef &s, int n, double sr = 1000.0, const std::vector<float> *file = nullptr) {
    auto g = make_generator(s, sr, file);
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    // In two calls, as the renderer calls it vector by vector.
    g->add_to(out.data(), n / 2);
    g->add_to(out.data() + n / 2, n - n / 2);
    return out;
}
} // namespace

// At 100 Hz and 1000 Hz, the period is 10 samples, so exactly the samples with i % 10 == 0 hold 1.
TEST(Generators, ImpulseTrainRisesFromZeroOncePerPeriod) {
    SignalDef s;
    s.kind = SignalDef::Kind::Impulse;
    s.value = 100.0; // every 10 samples at 1000 Hz
    auto v = generate(s, 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(v[static_cast<size_t>(i)], i % 10 == 0 ? 1.0f : 0.0f) << i;
    // A fractional period keeps its average rate: 3 Hz at 1000 Hz gives 3 impulses a second.
    s.value = 3.0;
    auto w = generate(s, 1000);
    EXPECT_EQ(std::count(w.begin(), w.end(), 1.0f), 3);
    // The highest frequency the renderer takes, half the rate, still rises once per period, from
    // either start phase; so does one a hair below it.
    for (double phase : {0.0, 0.5}) {
        s.value = 500.0;
        s.phase = phase;
        auto h = generate(s, 10);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(h[static_cast<size_t>(i)], (i % 2 == 0) == (phase == 0.0) ? 1.0f : 0.0f) << phase << " " << i;
    }
    // 499.99 Hz over 100000 samples at 1000 Hz is 100 s x 499.99 = 49999 impulses, and with a
    // period just over 2 samples, two of them must never fall on adjacent samples.
    s.value = 499.99;
    s.phase = 0.0;
    auto near = generate(s, 100000);
    EXPECT_EQ(std::count(near.begin(), near.end(), 1.0f), 49999);
    for (size_t i = 1; i < near.size(); ++i)
        ASSERT_FALSE(near[i] == 1.0f && near[i - 1] == 1.0f) << i;
}

// 250 Hz at 1000 Hz is a quarter cycle per sample, and phase 0.25 starts at the sine's peak. The
// outputs are 1 + 2 x 1 = 3, then 1 + 2 x 0 = 1 (within 1e-6, since sin(pi) is not exactly 0 in
// floating point), then 1 + 2 x -1 = -1.
TEST(Generators, SinePhaseGainOffsetAndPhasor) {
    SignalDef s;
    s.kind = SignalDef::Kind::Sine;
    s.value = 250.0;
    s.phase = 0.25;
    s.gain = 2.0;
    s.offset = 1.0;
    auto v = generate(s, 4);
    EXPECT_FLOAT_EQ(v[0], 3.0f);
    EXPECT_NEAR(v[1], 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(v[2], -1.0f);
    // The SignalDef is reset so the sine's phase, gain and offset do not carry into the phasor.
    // The phasor then climbs 0.25 per sample and wraps to 0 after four samples.
    s = SignalDef{};
    s.kind = SignalDef::Kind::Phasor;
    s.value = 250.0;
    EXPECT_EQ(generate(s, 6), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 0.0f, 0.25f}));
}

// For noise, value is the low bound and high the high bound. Over 5000 draws, the minimum and
// maximum must come within 0.1 of the bounds, and the seed alone decides the sequence.
TEST(Generators, NoiseIsSeededAndWithinItsBounds) {
    SignalDef s;
    s.kind = SignalDef::Kind::Noise;
    s.value = -2.0;
    s.high = 5.0;
    s.seed = 42;
    auto a = generate(s, 5000), b = generate(s, 5000);
    EXPECT_EQ(a, b);
    for (float x : a)
        ASSERT_TRUE(x >= -2.0f && x <= 5.0f);
    EXPECT_LT(*std::min_element(a.begin(), a.end()), -1.9f);
    EXPECT_GT(*std::max_element(a.begin(), a.end()), 4.9f);
    s.seed = 43;
    EXPECT_NE(generate(s, 5000), a);
}

namespace {
// Builds a one-statement patch around the words so that generators get a SignalDef exactly as the
// reader makes it. A faulty statement throws PatchError; at(0) throws if no feed came out.
SignalDef time_signal(const std::string &words) {
    Patch p = parse_patch("box a x~\nsignal a 1 " + words + "\n", "p", "");
    return p.feeds.at(0).signal;
}
} // namespace

// line, expline and const against values worked out by hand, at 1000 Hz (a sample a millisecond),
// generated in two calls as the renderer makes them; with a ramp's glide after `glide_after` samples.
TEST(Generators, LineExplineAndGlidesByHand) {
    // A glide_after of -1 means no glide, and the run is then split at n / 2. Otherwise the run is
    // split at glide_after, with glide(target, samples) called between the two halves.
    struct Case {
        const char *words;
        std::vector<float> want;
        int glide_after = -1; // samples before glide(target, samples)
        double target = 0.0;
        int64_t samples = 0;
    } cases[] = {
        // Linear segments; the last value holds.
        {"line 0 4smp 1", {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f}},
        // A start value that holds for 2 ms, then down; times in ms.
        {"line 2 2ms 2 4ms 0", {2.0f, 2.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.0f, 0.0f}},
        // A segment of no length is a jump, from its sample on.
        {"line 1 2smp 0 0smp 5 2smp 7", {1.0f, 0.5f, 5.0f, 6.0f, 7.0f, 7.0f}},
        // gain and offset: offset + gain * value.
        {"line 0 2smp 1 gain 2 offset 1", {1.0f, 2.0f, 3.0f, 3.0f}},
        // Only the start value: a const.
        {"line 0.5", {0.5f, 0.5f, 0.5f}},
        // Exponential: each sample multiplies by the same factor (here 2, then 1/10).
        {"expline 1 3smp 8 2smp 0.08", {1.0f, 2.0f, 4.0f, 8.0f, 0.8f, 0.08f, 0.08f}},
        {"expline -1 2smp -4", {-1.0f, -2.0f, -4.0f, -4.0f}},
        // Glides: from the present value to the target over the samples given, then held; the
        // rest of the signal's own segments is dropped.
        {"line 0 8smp 8", {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 2.0f, 0.0f, 0.0f}, 4, 0.0, 2},
        {"const 1 gain 2", {2.0f, 2.0f, 2.0f, 4.0f, 6.0f, 6.0f}, 2, 3.0, 2},
        {"const 1", {1.0f, 1.0f, 5.0f, 5.0f}, 2, 5.0, 0},
        {"expline 1", {1.0f, 2.0f, 4.0f, 4.0f}, 0, 4.0, 2},
        // A glide in the middle of a segment starts where the segment is.
        {"line 0 4smp 4 4smp 0", {0.0f, 1.0f, 2.0f, 1.5f, 1.0f, 1.0f}, 2, 1.0, 2},
    };
    // can_glide is asserted before glide is called, since the generators in the last check of this
    // test report that they cannot glide.
    for (auto &c : cases) {
        SCOPED_TRACE(c.words);
        auto g = make_generator(time_signal(c.words), 1000.0, nullptr);
        const int n = static_cast<int>(c.want.size());
        const int first = c.glide_after >= 0 ? c.glide_after : n / 2;
        std::vector<float> out(c.want.size(), 0.0f);
        g->add_to(out.data(), first);
        if (c.glide_after >= 0) {
            ASSERT_TRUE(g->can_glide());
            g->glide(c.target, c.samples);
        }
        g->add_to(out.data() + first, n - first);
        for (int i = 0; i < n; ++i)
            EXPECT_FLOAT_EQ(out[static_cast<size_t>(i)], c.want[static_cast<size_t>(i)]) << "sample " << i;
    }
    // Values near the ends of the float range, scaled by the gain: nothing overflows on the way
    // (to - from, to / from), so every sample is finite.
    for (const char *words : {"line -3e38 4smp 3e38 gain 1e-30", "expline 1e-38 4smp 3e38 gain 1e-30"}) {
        SCOPED_TRACE(words);
        auto g = make_generator(time_signal(words), 1000.0, nullptr);
        std::vector<float> out(6, 0.0f);
        g->add_to(out.data(), 6);
        for (float v : out)
            EXPECT_TRUE(std::isfinite(v)) << v;
    }
    // What a ramp cannot glide.
    for (const char *words : {"sine 10", "phasor 10", "impulse 10", "noise 0 1"})
        EXPECT_FALSE(make_generator(time_signal(words), 1000.0, nullptr)->can_glide()) << words;
}

// run applies a glide of no length before any output when glide_to is 0 or more, then generates in
// thirds. count counts the samples equal to 1.0 in [from, to).
TEST(Generators, DustIsSeededImpulsesThatEachCrossZero) {
    auto run = [](const std::string &words, int n, double glide_to = -1.0) {
        auto g = make_generator(time_signal(words), 1000.0, nullptr);
        if (glide_to >= 0.0)
            g->glide(glide_to, 0);
        std::vector<float> out(static_cast<size_t>(n), 0.0f);
        g->add_to(out.data(), n / 3);
        g->add_to(out.data() + n / 3, n - n / 3);
        return out;
    };
    auto count = [](const std::vector<float> &v, size_t from, size_t to) {
        return std::count(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to), 1.0f);
    };
    // Half the sample rate: an impulse on every other sample, whatever the draws.
    auto half = run("dust 500", 8);
    // At 500 Hz, half of 1000 Hz, the impulses fall on every other sample, and rate 0 gives
    // silence.
    EXPECT_EQ(half, (std::vector<float>{1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(run("dust 0", 1000), std::vector<float>(1000, 0.0f));
    // A glide of no length changes the rate at once.
    EXPECT_EQ(run("dust 0", 6, 500.0), (std::vector<float>{1, 0, 1, 0, 1, 0}));

    // 100 a second on average: over 200 s, 20000 give or take a few standard deviations (about 130).
    auto v = run("dust 100 seed 3", 200000);
    EXPECT_NEAR(static_cast<double>(count(v, 0, v.size())), 20000.0, 600.0);
    // Each sample must be exactly 0 or 1, and no two 1s may be adjacent, because each impulse must
    // cross back to zero.
    for (size_t i = 0; i < v.size(); ++i) {
        ASSERT_TRUE(v[i] == 0.0f || v[i] == 1.0f) << i;
        if (i > 0) {
            ASSERT_FALSE(v[i] == 1.0f && v[i - 1] == 1.0f) << "two impulses in a row at " << i;
        }
    }
    // Seeded: the same seed gives the same impulses, another seed others.
    EXPECT_EQ(run("dust 100 seed 3", 200000), v);
    EXPECT_NE(run("dust 100 seed 4", 200000), v);
    // A rising rate, 0 to 200 Hz over 100 s: 2500 impulses in the first half, 7500 in the second.
    auto rising = run("dust 0 100s 200 seed 5", 100000);
    EXPECT_NEAR(static_cast<double>(count(rising, 0, 50000)), 2500.0, 250.0);
    EXPECT_NEAR(static_cast<double>(count(rising, 50000, 100000)), 7500.0, 400.0);
    // gain and offset apply to the impulses and the zeros alike.
    EXPECT_EQ(run("dust 500 gain 2 offset -1", 4), (std::vector<float>{1, -1, 1, -1}));
}

// The file's three samples play once and are followed by zeros; with loop set they wrap to the
// start. Both runs cross the call split (3 then 4 samples), so the read position carries over
// between calls.
TEST(Generators, InputPlaysOnceOrLoops) {
    std::vector<float> file{1.0f, 2.0f, 3.0f};
    SignalDef s;
    s.kind = SignalDef::Kind::Input;
    EXPECT_EQ(generate(s, 7, 1000.0, &file), (std::vector<float>{1, 2, 3, 0, 0, 0, 0}));
    s.loop = true;
    EXPECT_EQ(generate(s, 7, 1000.0, &file), (std::vector<float>{1, 2, 3, 1, 2, 3, 1}));
}

// The format is chosen by the extension, in any case (".WAV" is accepted). With bits 0, WAV and
// AIFF default to Float32 and FLAC to Pcm24. FLAC refuses 32 bits, WAV refuses 8, and "dir.wav/a"
// is refused because only the last path component's extension counts.
TEST(OutputFormats, ExtensionAndBits) {
    struct Case {
        const char *path;
        int bits;
        bool ok;
        SampleFormat sample;
    } cases[] = {
        {"a.wav", 0, true, SampleFormat::Float32}, {"a.WAV", 16, true, SampleFormat::Pcm16},
        {"a.flac", 0, true, SampleFormat::Pcm24},  {"a.flac", 16, true, SampleFormat::Pcm16},
        {"a.flac", 32, false, {}},                 {"a.aiff", 24, true, SampleFormat::Pcm24},
        {"a.aif", 0, true, SampleFormat::Float32}, {"a.mp3", 0, false, {}},
        {"dir.wav/a", 0, false, {}},               {"a.wav", 8, false, {}},
    };
    // Failing cases give an empty sample format that is never compared; they must only throw
    // AudioError.
    for (auto &c : cases) {
        if (!c.ok) {
            EXPECT_THROW(output_format(c.path, c.bits), AudioError) << c.path << " " << c.bits;
            continue;
        }
        EXPECT_EQ(output_format(c.path, c.bits).sample, c.sample) << c.path << " " << c.bits;
    }
}

TEST(OutputFormats, WhatEachFormatHolds) {
    // WAV and AIFF: 4 GiB of samples; a .flac name is suggested only where FLAC takes the rate and
    // the channels (at most 655350 Hz and 8 channels, libsndfile's FLAC encoder).
    const int64_t hour = 3600;
    // The first case gives 48000 x 21600 s x 2 channels x 4 bytes = 8294400000 bytes, which is 7.7
    // GiB. The ".flac name" hint appears only when FLAC could take the rate and channels. It is
    // left out at 768000 Hz and for 16 channels (44100 x 10800 x 16 x 2 bytes = 14.2 GiB).
    struct Case {
        const char *path;
        int bits;
        int64_t frames;
        int channels;
        int rate;
        const char *message; // "" when it fits
    } cases[] = {
        {"a.wav", 32, 48000 * hour * 6, 2, 48000,
         "a.wav: expected at most 4 GiB of samples in a WAV file, got 7.7 GiB (a shorter duration, fewer channels "
         "or bits, or a .flac name)"},
        {"a.wav", 32, 768000 * hour, 2, 768000,
         "a.wav: expected at most 4 GiB of samples in a WAV file, got 20.6 GiB (a shorter duration, fewer channels "
         "or bits)"},
        {"a.aiff", 16, 44100 * hour * 3, 16, 44100,
         "a.aiff: expected at most 4 GiB of samples in an AIFF file, got 14.2 GiB (a shorter duration, fewer "
         "channels or bits)"},
        {"a.wav", 16, 44100 * hour, 2, 44100, ""},
        {"a.flac", 24, 655350 * hour * 24, 8, 655350, ""},
        {"a.flac", 24, 44100, 9, 44100, "a.flac: expected at most 8 channels in a FLAC file, got 9"},
        {"a.flac", 16, 44100, 2, 655351,
         "a.flac: expected a sample rate of at most 655350 Hz in a FLAC file, got 655351 Hz"},
    };
    // got stays empty when check_output_size does not throw, which matches the "" of a case that
    // fits.
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string got;
        try {
            check_output_size(c.path, output_format(c.path, c.bits), c.frames, c.channels, c.rate);
        } catch (const AudioError &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message);
    }
}

// With no arguments, or with --help after render, the result is Help. render alone is the demo,
// which has no patch and writes "grainhost-demo.wav".
TEST(CommandLine, OptionsThatMatter) {
    auto cmd = [](std::vector<std::string> a) { return parse_command_line(a); };
    EXPECT_EQ(cmd({}).what, Command::What::Help);
    EXPECT_EQ(cmd({"--version"}).what, Command::What::Version);
    EXPECT_EQ(cmd({"render", "--help"}).what, Command::What::Help);

    Command demo = cmd({"render"});
    EXPECT_EQ(demo.what, Command::What::Render);
    EXPECT_TRUE(demo.patch.empty());
    EXPECT_EQ(demo.options.output, "grainhost-demo.wav");

    // The output defaults to the patch's name, in the current folder.
    EXPECT_EQ(cmd({"render", "dir/piece.ghp"}).options.output, "piece.wav");

    // Values are taken both as "--bits=16" and as a following word ("--rate 48000"), and short
    // options (-o, -d, -i, -q) sit beside long ones. The 250ms duration at the given 48000 Hz is
    // 12000 samples.
    Command c = cmd({"render", "p.ghp", "-o", "x.flac", "--bits=16", "-d", "250ms", "--rate", "48000",
                     "--vector=128", "--input", "voice=a.wav", "-i", "b.wav", "--log", "l.txt", "-q"});
    EXPECT_EQ(c.patch, "p.ghp");
    EXPECT_EQ(c.options.output, "x.flac");
    EXPECT_EQ(c.options.bits, 16);
    ASSERT_TRUE(c.options.duration);
    EXPECT_EQ(c.options.duration->samples(48000.0), 12000);
    EXPECT_EQ(c.options.sample_rate, 48000.0);
    EXPECT_EQ(c.options.vector_size, 128);
    ASSERT_EQ(c.options.inputs.size(), 2u);
    EXPECT_EQ(c.options.inputs[0], (std::pair<std::string, std::string>{"voice", "a.wav"}));
    // An input with no "name=" part keeps an empty name next to its path.
    EXPECT_EQ(c.options.inputs[1], (std::pair<std::string, std::string>{"", "b.wav"}));
    EXPECT_EQ(c.log_path, "l.txt");
    EXPECT_TRUE(c.options.quiet);
    EXPECT_FALSE(c.options.strict);
    EXPECT_TRUE(cmd({"render", "p.ghp", "--strict"}).options.strict);

    // Each of these must be refused: an unknown command, a second patch, an unknown option, an
    // option missing its value, an unsupported bit depth, a duration with no unit, zero or more
    // than a day, a rate that is zero, has a suffix or is fractional, a vector size that is zero
    // or fractional, and an input missing its name or path.
    const std::vector<std::vector<std::string>> wrong = {
        {"play"},
        {"render", "a.ghp", "b.ghp"},
        {"render", "--frobnicate"},
        {"render", "-o"},
        {"render", "-b", "20"},
        {"render", "-d", "3"},
        {"render", "-d", "0s"},
        {"render", "-d", "0smp"},
        {"render", "-d", "86401s"},
        {"render", "--rate", "0"},
        {"render", "--rate", "44k"},
        {"render", "--rate", "44100.5"},
        {"render", "--vector", "0"},
        {"render", "--vector", "1.5"},
        {"render", "--input", "=a.wav"},
        {"render", "--input", "voice="},
    };
    // rfind(prefix, 0) == 0 is a starts-with test. A command line that is accepted reaches
    // ADD_FAILURE, and an exception other than PatchError escapes and fails the test.
    for (auto &w : wrong) {
        try {
            parse_command_line(w);
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(w);
        } catch (const PatchError &e) {
            EXPECT_EQ(std::string(e.what()).rfind("grainhost: expected", 0) == 0 ||
                          std::string(e.what()).rfind("grainhost: unknown option", 0) == 0,
                      true)
                << e.what();
        }
    }
}

// The built-in demo goes through the same reader as any file, under the name "(demo)" with no base
// folder. It must declare two boxes and at least one connection.
TEST(Demo, IsAPatchLikeAnyOther) {
    Patch p = parse_patch(demo_patch, "(demo)", "");
    EXPECT_EQ(p.boxes.size(), 2u);
    EXPECT_FALSE(p.connects.empty());
}
