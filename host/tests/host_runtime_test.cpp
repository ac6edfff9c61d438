// host_runtime_test.cpp: loading, creation, dispatch, outlets, console and buffer~ objects, tested
// through grainhost::Host with the test external hostprobe~.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "grainhost/host.hpp"
#include "probe_record.h"

using grainhost::Atom;
using grainhost::Atoms;
using grainhost::Host;
using grainhost::HostOptions;
using ::testing::ElementsAre;

namespace {

// Lists a folder that does not exist ahead of the build's externals folder, so every load made
// with these options also shows that a missing folder is passed over and the search goes on to the
// next entry.
HostOptions probe_options() {
    HostOptions o;
    o.search_path = {"/nonexistent-grainhost-folder", GH_TEST_EXTERNALS_DIR};
    return o;
}

// Each test gets a fresh Host that lives for the whole test; a second Host made while this one
// lives throws (see HostLifetime), so tests built on this fixture must not make another.
class HostTest : public ::testing::Test {
protected:
    Host host{probe_options()};

    // A failed creation is recorded as a test failure rather than stopping the test, and 0 is
    // returned, an id no box gets because ids start at 1.
    grainhost::BoxId make(const Atoms &args = {}) {
        auto id = host.create("hostprobe~", args);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    std::string last_line(grainhost::BoxId box) {
        auto lines = host.console_text(box);
        return lines.empty() ? std::string("<none>") : lines.back();
    }
};

// ---- loading --------------------------------------------------------------------------------------

TEST(HostLoad, LoadsByNameAndRunsMainOncePerProcess) {
    {
        Host host(probe_options());
        ASSERT_TRUE(host.load("hostprobe~"));
        // Loading an already loaded class succeeds again; the "mains 1" below shows it does not
        // run main a second time.
        ASSERT_TRUE(host.load("hostprobe~"));
        auto id = host.create("hostprobe~");
        ASSERT_TRUE(id);
        host.send(*id, "mains");
        EXPECT_EQ(host.console_text(*id).back(), "mains 1");
        // main's banner was posted outside any box.
        auto lines = host.console();
        ASSERT_FALSE(lines.empty());
        // Box 0 stands for lines posted outside any box.
        EXPECT_EQ(lines[0].text, "hostprobe~ main");
        EXPECT_EQ(lines[0].box, 0);
    }
    // A later Host in the same process finds the class without running main again.
    Host host(probe_options());
    auto id = host.create("hostprobe~");
    ASSERT_TRUE(id);
    host.send(*id, "mains");
    EXPECT_EQ(host.console_text(*id).back(), "mains 1");
    // No banner this time, so nothing was posted outside a box by the second Host.
    EXPECT_TRUE(host.console_text(0).empty());
}

// Three failing calls give exactly three console lines, one each: the unknown load, the unknown
// create and the library without a main.
TEST_F(HostTest, MissingLibraryOrMainFailsWithOneLine) {
    EXPECT_FALSE(host.load("nosuchclass~"));
    EXPECT_FALSE(host.create("nosuchclass~").has_value());
    EXPECT_FALSE(host.load("hostbare~"));
    auto lines = host.console();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "nosuchclass~: no such object");
    EXPECT_TRUE(lines[0].is_error);
    EXPECT_EQ(lines[0].box, 0);
    EXPECT_THAT(lines[2].text, ::testing::StartsWith("hostbare~: no main in "));
}

// The variable is set before the Host is made because that Host is given no search path of its
// own; it is unset afterwards so later tests in the same process do not see it.
TEST(HostSearch, EnvironmentPathIsUsedWhenNoSearchPathIsGiven) {
    // The build's folder is the last resort; GRAINHOST_PATH comes first.
    setenv("GRAINHOST_PATH", "/nonexistent-a:" GH_TEST_EXTERNALS_DIR, 1);
    Host host;
    EXPECT_TRUE(host.load("hostprobe~"));
    unsetenv("GRAINHOST_PATH");
}

// ---- creation ------------------------------------------------------------------------------------

TEST_F(HostTest, CreationGivesIdsInOrderAndOutletsRightToLeft) {
    // With arguments 2 and 3 the probe reports 2 signal inlets and 3 signal outlets, plus one more
    // outlet, 4 in all.
    auto a = make({Atom::lng(2), Atom::lng(3)});
    auto b = make();
    // Ids are handed out from 1, one per created box, in order of creation.
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(host.class_of(a), "hostprobe~");
    EXPECT_EQ(host.signal_inlets(a), 2);
    EXPECT_EQ(host.outlets(a), 4);
    EXPECT_EQ(host.signal_outlets(a), 3);
    // object() gives the external's own record, which the probe's header types as t_hostprobe.
    auto *x = static_cast<t_hostprobe *>(host.object(a));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(object_classname(x), gensym("hostprobe~"));

    // Outlet made k-th (0 = information outlet, made first) sits at 4 - k from the left.
    for (int k = 0; k <= 3; ++k) host.send(a, "out", {Atom::lng(k)});
    auto lists = host.lists(a);
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0].outlet, 4);
    EXPECT_EQ(lists[1].outlet, 3);
    EXPECT_EQ(lists[2].outlet, 2);
    EXPECT_EQ(lists[3].outlet, 1);
    EXPECT_TRUE(host.lists(b).empty());
}

TEST_F(HostTest, FailedCreationGivesNoBoxAndFreesTheRecord) {
    // The refused box has consumed id 1, so its console line is filed under 1 even though no box 1
    // exists.
    EXPECT_FALSE(host.create("hostprobe~", {Atom::sym("fail")}).has_value());
    // Its lines keep the id it was given; the next box does not reuse it.
    EXPECT_THAT(host.console_text(1), ElementsAre("hostprobe~: refusing"));
    EXPECT_FALSE(host.exists(1));
    EXPECT_EQ(make(), 2);
    // LeakSanitizer checks that the refused record was freed.
}

TEST_F(HostTest, AllocationFailureHookRefusesAfterNSuccesses) {
    // One allocation succeeds, then every later one is refused until the hook is reset with -1;
    // the sysmem_newptr(16) check below shows the hook still holds after the refused creation.
    host.fail_allocations_after(1);
    auto first = host.create("hostprobe~", {Atom::sym("alloc")});
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(host.create("hostprobe~", {Atom::sym("alloc")}).has_value());
    EXPECT_EQ(host.console_text(-1).back(), "hostprobe~: no memory");
    EXPECT_EQ(sysmem_newptr(16), nullptr);
    host.fail_allocations_after(-1);
    EXPECT_TRUE(host.create("hostprobe~", {Atom::sym("alloc")}).has_value());
    // Sizes of zero or below give null whether or not the hook is set.
    EXPECT_EQ(sysmem_newptr(0), nullptr);
    EXPECT_EQ(t_getbytes(-4), nullptr);
    char *p = t_getbytes(8);
    ASSERT_NE(p, nullptr);
    t_freebytes(p, 8);
}

TEST_F(HostTest, DestroyCallsTheDestructionRoutineInTheBoxContext) {
    auto a = make();
    // Cleared first, so the only line left for the box is the one its destruction routine posts;
    // the line keeps the box's id after the box is gone.
    host.clear_console();
    host.destroy(a);
    EXPECT_FALSE(host.exists(a));
    EXPECT_THAT(host.console_text(a), ElementsAre("hostprobe~: free"));
}

// ---- dispatch ------------------------------------------------------------------------------------

struct dispatch_case {
    // The selector sent, its arguments, and the console line the probe is expected to post last.
    const char *selector;
    Atoms args;
    const char *line;
};

TEST_F(HostTest, DispatchConvertsArgumentsByRegisteredType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const dispatch_case cases[] = {
        {"long", {Atom::lng(7)}, "long 7"},
        {"long", {}, "long 0"},
        {"long", {Atom::flt(2.9f)}, "long 2"},
        {"long", {Atom::flt(-2.9f)}, "long -2"},
        {"long", {Atom::flt(1e12f)}, "long 2147483647"},
        {"long", {Atom::flt(-1e12f)}, "long -2147483648"},
        {"long", {Atom::flt(nan)}, "long 0"},
        {"long", {Atom::sym("x")}, "long 0"},
        {"long", {Atom::lng(3), Atom::lng(4)}, "long 3"},
        {"flt", {Atom::flt(0.1f)}, "flt 0.100000001"},
        {"flt", {Atom::lng(-5)}, "flt -5"},
        {"flt", {}, "flt 0"},
        {"flt", {Atom::sym("x")}, "flt 0"},
        {"sym", {Atom::sym("abc")}, "sym 'abc'"},
        {"sym", {}, "sym ''"},
        {"sym", {Atom::lng(3)}, "sym ''"},
        {"none", {Atom::lng(3)}, "none"},
        {"gimme", {}, "gimme gimme 0"},
        {"gimme", {Atom::lng(4), Atom::flt(2.5f), Atom::sym("x")}, "gimme gimme 3 l:4 f:2.5 s:x"},
        {"bang", {}, "bang 0"},
        {"float", {Atom::flt(1.5f)}, "float 1.5 0"},
        {"float", {Atom::lng(3)}, "float 3 0"},
        {"secret", {}, "hostprobe~: no method for 'secret'"},
        {"dsp", {}, "hostprobe~: no method for 'dsp'"},
        {"nosuch", {Atom::lng(1)}, "hostprobe~: no method for 'nosuch'"},
    };
    auto id = make();
    for (const dispatch_case &c : cases) {
        host.send(id, c.selector, c.args);
        // The selector is streamed into the failure message so a failing row can be told apart.
        EXPECT_EQ(last_line(id), c.line) << c.selector;
    }
}

TEST_F(HostTest, FloatsAndBangsCarryTheirInletNumber) {
    // The argument 3 gives three inlets here: send_float numbers them from 1, while the probe's
    // z_in counts from 0, so inlet 3 prints 2 and inlet 2 prints 1.
    auto id = make({Atom::lng(3)});
    auto *x = static_cast<t_hostprobe *>(host.object(id));
    host.send_float(id, 3, 0.5);
    EXPECT_EQ(last_line(id), "float 0.5 2");
    // z_in is put back to 0 after the float is delivered, so a later message is read as arriving
    // at the left inlet.
    EXPECT_EQ(x->ob.z_in, 0); // back to the left inlet afterwards
    host.send_bang(id, 2);
    EXPECT_EQ(last_line(id), "bang 1");
    // With no inlet given, the bang goes to inlet 1, which the probe sees as z_in 0.
    host.send_bang(id);
    EXPECT_EQ(last_line(id), "bang 0");
    host.clear_console();
    host.send_float(id, 4, 1.0);
    host.send_float(id, 0, 1.0);
    // Inlet 4 is past the three inlets and inlet 0 is below the first; each is refused with one
    // error line and no handler call.
    EXPECT_THAT(host.console_text(id), ElementsAre("hostprobe~: no inlet 4", "hostprobe~: no inlet 0"));
}

TEST_F(HostTest, AssistReturnsTheHandlersText) {
    auto id = make();
    EXPECT_EQ(host.assist(id, ASSIST_INLET, 0), "in 0");
    EXPECT_EQ(host.assist(id, ASSIST_OUTLET, 2), "out 2");
    // An inlet the handler gives no text for yields an empty string.
    EXPECT_EQ(host.assist(id, ASSIST_INLET, 99), "");
}

// ---- console and lists ---------------------------------------------------------------------------

TEST_F(HostTest, ConsoleKeepsOrderBoxIdsAndLongLines) {
    auto a = make();
    auto b = make();
    host.clear_console();
    host.send(b, "long", {Atom::lng(1)});
    host.send(a, "long", {Atom::lng(2)});
    // post() from test code runs outside any handler, so its line gets box 0 and is not flagged as
    // an error.
    post("outside %s", "boxes");
    // A 5000-character word checks that console lines are kept whole, not cut to a fixed buffer.
    const std::string longword(5000, 'w');
    host.send(a, "sym", {Atom::sym(longword)});
    auto lines = host.console();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].box, b);
    EXPECT_EQ(lines[1].box, a);
    EXPECT_EQ(lines[2].box, 0);
    EXPECT_EQ(lines[2].text, "outside boxes");
    EXPECT_FALSE(lines[2].is_error);
    EXPECT_EQ(lines[3].text, "sym '" + longword + "'");
    EXPECT_THAT(host.console_text(b), ElementsAre("long 1"));
}

TEST_F(HostTest, ListsFromMessagesKeepAtomsAndOrder) {
    auto id = make();
    // A "list" message with three atoms of three types, followed by an empty one; both must come
    // out with their atoms and order unchanged.
    host.send(id, "list", {Atom::lng(1), Atom::flt(2.5f), Atom::sym("three")});
    host.send(id, "list", {});
    auto lists = host.lists(id);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].outlet, 2);
    EXPECT_EQ(lists[0].vector, 0u);
    EXPECT_THAT(lists[0].atoms, ElementsAre(Atom::lng(1), Atom::flt(2.5f), Atom::sym("three")));
    EXPECT_TRUE(lists[1].atoms.empty());
    host.clear_lists(id);
    EXPECT_TRUE(host.lists(id).empty());
}

TEST(HostAtoms, ParseAndPrint) {
    using grainhost::parse_atom;
    // Integral decimal text becomes a long, text with a point or an exponent becomes a float, and
    // anything else (nan, hex, trailing letters) stays a symbol.
    EXPECT_EQ(parse_atom("4"), Atom::lng(4));
    EXPECT_EQ(parse_atom("-12"), Atom::lng(-12));
    EXPECT_EQ(parse_atom("4.0"), Atom::flt(4.0f));
    EXPECT_EQ(parse_atom("1e3"), Atom::flt(1000.0f));
    EXPECT_EQ(parse_atom("-0.5"), Atom::flt(-0.5f));
    EXPECT_EQ(parse_atom("env"), Atom::sym("env"));
    EXPECT_EQ(parse_atom("nan"), Atom::sym("nan"));
    EXPECT_EQ(parse_atom("0x10"), Atom::sym("0x10"));
    EXPECT_EQ(parse_atom("4a"), Atom::sym("4a"));
    EXPECT_EQ(Atom::flt(4.5f).str(), "4.5");
    EXPECT_EQ(Atom::lng(-3).str(), "-3");
    EXPECT_EQ(Atom::sym("x").str(), "x");
    // Equality compares types too, so the long 1 and the float 1.0 differ.
    EXPECT_FALSE(Atom::lng(1) == Atom::flt(1.0f));
}

// ---- buffer~ ---------------------------------------------------------------------------------------

TEST_F(HostTest, BuffersAreBoundToTheirNameAndReadThroughTheAccessors) {
    t_symbol *name = gensym("probe_env");
    EXPECT_EQ(symbol_thing(name), nullptr);
    // Six samples at 2 per frame make 3 frames; buffer_samples indexes the interleaved samples, so
    // index 5 is the last one.
    host.buffer_create("probe_env", {0.f, 1.f, 2.f, 3.f, 4.f, 5.f}, 2);
    t_object *b = symbol_thing(name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(object_classname(b), gensym("buffer~"));
    EXPECT_EQ(buffer_valid(b), 1);
    EXPECT_EQ(buffer_inuse(b), 0);
    EXPECT_EQ(buffer_frames(b), 3);
    EXPECT_EQ(buffer_samples(b)[5], 5.f);

    // Seen the same way from a box's handler.
    auto id = make();
    host.send(id, "buf", {Atom::sym("probe_env")});
    // "last 2" here and "last 3" for {1, 2, 3} in the lifetime test both match the sample at index
    // frames - 1.
    EXPECT_EQ(last_line(id), "buf buffer~ valid 1 inuse 0 frames 3 last 2");

    host.buffer_set_valid("probe_env", false);
    host.buffer_set_inuse("probe_env", true);
    EXPECT_EQ(buffer_valid(b), 0);
    EXPECT_EQ(buffer_inuse(b), 1);

    // Resize keeps what fits and zero-fills the rest, in the same object.
    host.buffer_resize("probe_env", 5);
    EXPECT_EQ(symbol_thing(name), b);
    EXPECT_EQ(buffer_frames(b), 5);
    const float *s = buffer_samples(b);
    EXPECT_THAT(std::vector<float>(s, s + 10), ElementsAre(0, 1, 2, 3, 4, 5, 0, 0, 0, 0));
    // Shrinking to 1 frame still leaves the first two samples, 0 and 1, readable.
    host.buffer_resize("probe_env", 1);
    EXPECT_EQ(buffer_frames(b), 1);
    EXPECT_EQ(buffer_samples(b)[1], 1.f);

    // Replace binds a new object; the old one stays readable but empty and invalid.
    host.buffer_replace("probe_env", {9.f, 8.f});
    t_object *b2 = symbol_thing(name);
    ASSERT_NE(b2, nullptr);
    EXPECT_NE(b2, b);
    EXPECT_EQ(buffer_frames(b2), 2);
    EXPECT_EQ(buffer_valid(b2), 1);
    EXPECT_EQ(buffer_valid(b), 0);
    EXPECT_EQ(buffer_frames(b), 0);
    EXPECT_EQ(buffer_samples(b), nullptr);

    // Create on an existing name replaces too.
    host.buffer_create("probe_env", {});
    t_object *b3 = symbol_thing(name);
    EXPECT_NE(b3, b2);
    EXPECT_EQ(buffer_frames(b3), 0);
    EXPECT_NE(buffer_samples(b3), nullptr);

    host.buffer_delete("probe_env");
    EXPECT_FALSE(host.buffer_exists("probe_env"));
    EXPECT_EQ(symbol_thing(name), nullptr);
    // Once the name is deleted, the probe's lookup finds nothing and it posts "buf none".
    host.send(id, "buf", {Atom::sym("probe_env")});
    EXPECT_EQ(last_line(id), "buf none");
}

// A replaced or deleted record stays readable until a vector has ended after its retirement; the
// next buffer call then frees it. Swapping buffers for a long time, interleaved with vectors that
// read them, keeps the number of records flat (they used to pile up: about 70 bytes each, 285 MB
// after four million calls).
TEST_F(HostTest, RetiredBufferRecordsAreFreedAfterTheNextVector) {
    const auto id = make({Atom::lng(0), Atom::lng(1)});
    // The probe is asked to follow "swap_a"; after each vector, watch_frames holds the frame count
    // it read there, or -1 once the name is unbound.
    host.send(id, "watch", {Atom::sym("swap_a")});
    const auto *x = static_cast<const t_hostprobe *>(host.object(id));
    // Sample rate 1000 and a vector of 4 samples.
    host.dsp_start(1000.0f, 4);
    t_symbol *name = gensym("swap_a");

    host.buffer_create("swap_a", {1.f});
    host.run_vector();
    t_object *old = symbol_thing(name);
    host.buffer_replace("swap_a", {1.f, 2.f});
    // Two records: the new live one and the retired one that replaced it.
    EXPECT_EQ(host.buffer_records(), 2u);
    EXPECT_EQ(buffer_valid(old), 0); // retired, still readable before the next vector
    host.buffer_replace("swap_a", {1.f, 2.f, 3.f});
    EXPECT_EQ(host.buffer_records(), 3u); // no vector since: both retired records are kept
    host.run_vector();
    EXPECT_EQ(x->watch_frames, 3);
    host.buffer_delete("swap_a"); // frees the two, retires the third
    EXPECT_EQ(host.buffer_records(), 1u);
    host.run_vector();
    EXPECT_EQ(x->watch_frames, -1);

    // A million swaps (or three seconds, whichever comes first), a vector after each.
    const auto t0 = std::chrono::steady_clock::now();
    // The most records seen at any point in the loop, compared against a fixed bound afterwards.
    size_t most = 0;
    int rounds = 0;
    for (; rounds < 1000000; ++rounds) {
        // The clock is read only every 1024 rounds to keep its cost out of the loop.
        if (rounds % 1024 == 0 && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3)) break;
        // Frame counts cycle through 1 to 5, so each vector can check that it read the record made
        // just before it.
        const int32_t frames = 1 + rounds % 5;
        host.buffer_replace("swap_a", std::vector<float>(static_cast<size_t>(frames), 1.f));
        host.buffer_delete("swap_b");
        host.buffer_create("swap_b", {2.f});
        most = std::max(most, host.buffer_records());
        host.run_vector();
        if (x->watch_frames != frames) {
            ADD_FAILURE() << "round " << rounds << ": the vector read " << x->watch_frames << " frames";
            break;
        }
    }
    // two names, and only the records retired since the last vector (swap_a's and swap_b's)
    EXPECT_LE(most, 4u);
    // Requires more than 1000 rounds, so the bound on records was checked across many vectors.
    EXPECT_GT(rounds, 1000);
    std::printf("[ swaps    ] %d rounds of replace + delete + create + vector, at most %zu records\n",
                rounds, most);
}

TEST_F(HostTest, BufferCallsOnMissingNamesAndNonBuffers) {
    host.buffer_resize("missing_buf", 4);
    host.buffer_set_valid("missing_buf", true);
    host.buffer_delete("missing_buf");
    // Three calls on a name that was never made give two console lines.
    EXPECT_EQ(host.console_text().size(), 2u);
    auto id = make();
    // A hostprobe~ record is not a buffer~, so the accessors give 0 and null for it, and null
    // input gives 0 frames.
    EXPECT_EQ(buffer_valid(static_cast<t_object *>(host.object(id))), 0);
    EXPECT_EQ(buffer_samples(static_cast<t_object *>(host.object(id))), nullptr);
    EXPECT_EQ(buffer_frames(nullptr), 0);
    // buffer~ cannot be created as a box.
    EXPECT_FALSE(host.create("buffer~").has_value());
}

// The C calls reach one Host per process: a second one while the first lives is refused with an
// exception, and the first goes on making boxes, binding buffers and running vectors.
TEST(HostLifetime, SecondLiveHostIsRefusedAndTheFirstKeepsWorking) {
    Host first(probe_options());
    first.buffer_create("first_buf", {1.f, 2.f, 3.f});
    try {
        Host second(probe_options());
        ADD_FAILURE() << "a second live Host was made";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "grainhost: a Host already exists in this process; destroy it before "
                               "making another");
    }
    // A default-constructed Host is refused the same way.
    EXPECT_THROW(Host{}, std::logic_error);

    // With arguments 1 and 1 the probe has one signal inlet and one signal outlet, as checked
    // below.
    auto id = first.create("hostprobe~", {Atom::lng(1), Atom::lng(1)});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(first.signal_inlets(*id), 1);
    EXPECT_EQ(first.signal_outlets(*id), 1);
    // Gain 2 applied to an input of 0.5 gives the 1.0 expected at every output sample below.
    first.send(*id, "gain", {Atom::flt(2.0f)});
    first.send(*id, "buf", {Atom::sym("first_buf")});
    EXPECT_EQ(first.console_text(*id).back(), "buf buffer~ valid 1 inuse 0 frames 3 last 3");
    first.feed(*id, 1);
    first.dsp_start(1000.0f, 4);
    // Fills all 4 samples of the vector set by dsp_start with 0.5.
    std::fill_n(first.input(*id, 1), 4, 0.5f);
    first.run_vector();
    EXPECT_THAT(std::vector<float>(first.output(*id, 1), first.output(*id, 1) + 4),
                ElementsAre(1.f, 1.f, 1.f, 1.f));
    // The rate given to dsp_start, 1000, not the default.
    EXPECT_EQ(sys_getsr(), 1000.0f); // the C calls still reach the first Host
}

// Once the first is gone, a new Host can be made.
TEST(HostLifetime, HostAfterTheFirstIsGone) {
    { Host first(probe_options()); }
    // After the first Host is destroyed, a new one can be made and can create boxes.
    Host again(probe_options());
    EXPECT_TRUE(again.create("hostprobe~", {}).has_value());
}

TEST(HostLifetime, DestroyingTheHostUnbindsBuffers) {
    {
        Host host(probe_options());
        host.buffer_create("lifetime_buf", {1.f});
        EXPECT_NE(symbol_thing(gensym("lifetime_buf")), nullptr);
    }
    // Destroying the Host removed the binding from the name.
    EXPECT_EQ(symbol_thing(gensym("lifetime_buf")), nullptr);
    // With no Host: the default rate, no records, console lines on stderr.
    EXPECT_EQ(sys_getsr(), 44100.0f);
    EXPECT_EQ(newobject(nullptr), nullptr);
    ::testing::internal::CaptureStderr();
    post("alone %d", 1);
    error("alone %d", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "alone 1\nerror: alone 2\n");
}

} // namespace
