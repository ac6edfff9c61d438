// pd_host.cpp: our host header (ext_host.h) implemented over Pure Data's API, so that the externals'
// own sources build into a Pd class (brindel~.pd_linux, carvell~.pd_linux). One copy of this file
// is compiled into each binary, with GH_PD_CLASS (the class name) and GH_PD_SETUP (the setup function
// Pd looks for) set by the build.
//
// Shape of a box in Pd: Pd owns a small object record (pd_box: Pd's t_object header, the main
// inlet's float, a pointer to the adapter's state); the external's own record is made by newobject()
// as in our host, its o_host pointing back at the pd_box. Everything Pd calls (creation, messages,
// dsp, free) lands on the pd_box and is passed on to the external's handler with its own record.
//
// The differences from our host, and their reasons, are in docs/pd.md. In short:
// - Pd has only float atoms: numbers are typed per class and message (typing_table below).
// - Floats at inlets 2 and up: Pd's signal inlets take a float only as a scalar, with no method
//   call. Each such scalar holds a sentinel NaN; once per DSP tick (the tick clock below, message
//   context, before the block is computed) a scalar that holds anything else is read, reset and
//   given to the external's float handler with z_in set, as our host delivers a float at that inlet.
// - Envelopes are Pd arrays, followed by name through shadow buffer~ records (shadow.h).
// - Lists sent out of an outlet from a perform routine are queued and sent from a clock right
//   after the block, in message context, never from inside the DSP tick.
// Pd runs messages and DSP on one thread, so the shared words of the externals are only ever used
// from that thread here.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#define EXT_HOST_NO_USING
#include "ext_host.h"

extern "C" {
#include "m_pd.h"
#include "m_imp.h"
#include "g_canvas.h"
}
// m_pd.h maps these old names onto its own; ours are the host header's.
#undef t_getbytes
#undef t_freebytes

#include "grainhost/vformat.hpp"
#include "shadow.h"

#ifndef GH_PD_CLASS
#error "GH_PD_CLASS (the class name) must be defined by the build"
#endif
#ifndef GH_PD_SETUP
#error "GH_PD_SETUP (the setup function's name) must be defined by the build"
#endif

namespace L = EXT_HOST_NAMESPACE;

static_assert(sizeof(L::t_int) == sizeof(::t_int), "perform words are Pd's t_int");
static_assert(std::is_same_v<L::t_int, ::t_int>, "perform routines are handed to Pd as they are");
static_assert(std::is_same_v<L::t_sample, ::t_sample>, "signal vectors are Pd's");

extern "C" int EXT_HOST_ENTRY(void); // the external's `main`

// ---- records --------------------------------------------------------------------------------------

// The class the external registers from its entry (one per binary).
struct EXT_HOST_NAMESPACE::messlist {
    struct handler {
        ::t_symbol *selector;
        L::method fn;
        short type; // A_NOTHING, A_LONG, A_FLOAT, A_SYM, A_GIMME or A_CANT
    };
    L::t_symbol *name = nullptr;
    L::method creator = nullptr;
    L::method destroyer = nullptr;
    long size = 0;
    short creator_type = L::A_NOTHING;
    std::vector<handler> handlers;
    L::method bang = nullptr;
    L::method flt = nullptr;
    L::method dsp = nullptr;
};

namespace {

struct box_state;

// The object Pd allocates for a box (class_new size). Plain C layout: pd_new zero-fills it.
struct pd_box {
    t_object ob;
    t_float f;       // the main signal inlet's scalar (CLASS_MAINSIGNALIN)
    box_state *st;   // nullptr while creation fails
};

// An outlet as the external sees it: made during creation, given its Pd outlet after.
struct out_handle {
    pd_box *owner = nullptr;
    t_outlet *pd = nullptr;
    bool signal = false;
};

// A list sent from a perform routine, waiting for the flush clock.
struct queued_list {
    static constexpr int max_atoms = 8;
    out_handle *outlet;
    int argc;
    t_atom atoms[max_atoms];
};

struct box_state {
    L::t_pxobject *rec = nullptr;  // the external's record (what its creator returned)
    void *record = nullptr;        // the block newobject made for this box
    t_canvas *canvas = nullptr;    // where the box lives: its lines give the connection counts
    int signal_inlets = 0;         // from z_dsp_setup
    std::vector<std::unique_ptr<out_handle>> outlets; // in the order the external made them
    std::vector<t_float *> scalars; // per signal inlet (0: unused), the sentinel scalar

    // Built by each dsp call.
    std::vector<float> zeros;      // read by every unconnected inlet
    std::vector<L::t_signal> sigs;
    std::vector<L::t_signal *> sig_ptrs;
    std::vector<short> counts;

    // Lists from perform routines.
    static constexpr int queue_size = 64;
    queued_list queue[queue_size];
    int queued = 0;
    t_clock *flush_clock = nullptr;
};

// ---- process state (one Pd thread) ----------------------------------------------------------------

t_class *g_class = nullptr;
L::t_messlist g_cls;            // the external's class
bool g_loading = false;         // the external's entry is running
pd_box *g_creating = nullptr;   // the box whose creation routine runs
pd_box *g_current = nullptr;    // the box whose handler runs (for pd_error's "find last error")
bool g_in_perform = false;      // inside one of our boxes' perform routines
float g_dsp_sr = 0.0f;          // the sample rate of the dsp call in progress (0: none)
std::vector<pd_box *> g_boxes;  // live boxes
t_clock *g_tick_clock = nullptr;

// The sentinel held by every secondary signal inlet's scalar: a quiet NaN with a payload that no
// float arriving in a Pd message carries.
constexpr uint32_t sentinel_bits = 0x7fc5a3e1u;
float sentinel_value() {
    float f;
    std::memcpy(&f, &sentinel_bits, sizeof f);
    return f;
}
bool is_sentinel(const t_float *p) {
    uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return bits == sentinel_bits;
}

struct current_scope {
    pd_box *saved;
    explicit current_scope(pd_box *x) : saved(g_current) { g_current = x; }
    ~current_scope() { g_current = saved; }
    current_scope(const current_scope &) = delete;
    current_scope &operator=(const current_scope &) = delete;
};

template <class F>
F as_fn(L::method m) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(m));
}

// A function as Pd's generic method type (through void (*)(), the conversion that does not warn).
template <class F>
t_method pd_method(F *f) {
    return reinterpret_cast<t_method>(reinterpret_cast<void (*)()>(f));
}

pd_box *box_of(void *x) {
    if (!x) return nullptr;
    return static_cast<pd_box *>(static_cast<L::t_object *>(x)->o_host);
}

// ---- symbols and the shadow buffer~ records ---------------------------------------------------------

// Our symbol for a Pd symbol: the record the externals hold, the Pd symbol, and, once the name is
// followed, its shadow. Never freed (symbols live as long as the process, as in our host).
struct adapter_symbol {
    L::t_symbol sym;             // first member: a t_symbol * of ours converts to this record
    ::t_symbol *pd = nullptr;
    pdshadow::shadow *sh = nullptr;
    bool requested = false;      // asked for from a perform routine before it was followed
    adapter_symbol *next_request = nullptr;
};
static_assert(std::is_standard_layout_v<adapter_symbol>);

std::unordered_map<::t_symbol *, adapter_symbol *> &symbol_map() {
    static auto *m = new std::unordered_map<::t_symbol *, adapter_symbol *>;
    return *m;
}
std::vector<adapter_symbol *> g_followed;   // names synchronised every tick, in the order followed
adapter_symbol *g_requests = nullptr;       // names asked for from perform routines

adapter_symbol *as_adapter(L::t_symbol *s) { return reinterpret_cast<adapter_symbol *>(s); }

adapter_symbol *adapter_of(::t_symbol *pd) {
    auto &m = symbol_map();
    auto it = m.find(pd);
    if (it != m.end()) return it->second;
    auto *a = new adapter_symbol;
    a->sym.s_name = pd->s_name;
    a->sym.s_thing = nullptr; // not used: symbol_thing() answers from the shadow
    a->pd = pd;
    m.emplace(pd, a);
    return a;
}

// The "buffer~" class of the shadow records (compared by identity through object_classname).
L::t_messlist g_buffer_class;

// Starts following a name: makes its shadow and reads the array at once (message context).
void follow(adapter_symbol *a) {
    if (a->sh) return;
    a->sh = new pdshadow::shadow;
    a->sh->obj.o_class = &g_buffer_class;
    a->sh->obj.o_host = a->sh;
    g_followed.push_back(a);
    pdshadow::sync(*a->sh, a->pd);
}

// ---- atoms: the number typing of the Pd build -----------------------------------------------------

// Pd has only float atoms, while our host's atoms are longs, floats or symbols. How a Pd number
// becomes one of ours is decided per class and message (docs/pd.md, "Numbers"):
// - integral: a finite integral number within the 32-bit range is a long, any other a float. Our
//   patch files type numbers this way ("4" long, "4.5" float).
// - first_long: the first number is a long (a non-integral one truncated toward zero), every later
//   number a float, integral or not: Pd cannot write 2000.0, and [carvell~ env 2 2000] means 2
//   outputs and a 2000 ms ring.
// Handlers registered with A_LONG get the number truncated toward zero (saturating at the 32-bit
// range, NaN 0); with A_FLOAT the number itself; a symbol where a number is expected reads 0, as in
// our host.
enum class number_rule { integral, first_long };

struct typing_entry {
    const char *class_name;
    const char *selector; // nullptr: the creation arguments
    number_rule rule;
};

// Every A_GIMME entry of both classes. "grain" reads each argument with arg_float (a long or a float
// give the same number) and truncates the slot itself; "setenv" reads the slot with arg_float too:
// for them both rules agree, and integral keeps what a patch file would give.
constexpr typing_entry typing_table[] = {
    {"brindel~", nullptr, number_rule::integral},   // [brindel~ env 2]; 2.5: "argument ... is a float"
    {"carvell~", nullptr, number_rule::first_long}, // [carvell~ env 2 2000]: 2 outputs, 2000 ms
    {"brindel~", "grain", number_rule::integral},
    {"brindel~", "setenv", number_rule::integral},
    {"carvell~", "setenv", number_rule::integral},
};

number_rule rule_for(const char *selector) {
    for (const typing_entry &e : typing_table) {
        if (std::strcmp(e.class_name, GH_PD_CLASS) != 0) continue;
        if (selector == nullptr ? e.selector == nullptr
                                : (e.selector != nullptr && std::strcmp(e.selector, selector) == 0)) {
            return e.rule;
        }
    }
    return number_rule::integral;
}

L::t_atom_long to_long(double f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<L::t_atom_long>(f); // toward zero
}

bool integral_long(double f) {
    return std::isfinite(f) && f == std::trunc(f) && f >= -2147483648.0 && f <= 2147483647.0;
}

L::t_symbol *symbol_of(::t_symbol *s, bool follow_name) {
    adapter_symbol *a = adapter_of(s ? s : &s_);
    // Every symbol handed to a box may name an envelope: follow it from now on, so a box sees its
    // array from its first vector.
    if (follow_name) follow(a);
    return &a->sym;
}

std::vector<L::t_atom> convert_atoms(int argc, const t_atom *argv, number_rule rule) {
    std::vector<L::t_atom> out(static_cast<size_t>(argc > 0 ? argc : 0));
    bool first_number = true;
    for (int i = 0; i < argc; ++i) {
        L::t_atom &a = out[static_cast<size_t>(i)];
        const t_atom &p = argv[i];
        if (p.a_type == A_FLOAT) {
            const double f = p.a_w.w_float;
            const bool as_long = rule == number_rule::first_long ? first_number : integral_long(f);
            first_number = false;
            if (as_long) {
                a.a_type = L::A_LONG;
                a.a_w.w_long = to_long(f);
            } else {
                a.a_type = L::A_FLOAT;
                a.a_w.w_float = static_cast<float>(f);
            }
        } else if (p.a_type == A_SYMBOL) {
            a.a_type = L::A_SYM;
            a.a_w.w_sym = symbol_of(p.a_w.w_symbol, true);
        } else { // pointers and the like: the long 0, as our host reads an atom of unknown type
            a.a_type = L::A_LONG;
            a.a_w.w_long = 0;
        }
    }
    return out;
}

void to_pd_atom(const L::t_atom &a, t_atom &p) {
    switch (a.a_type) {
    case L::A_LONG: SETFLOAT(&p, static_cast<t_float>(a.a_w.w_long)); break;
    case L::A_FLOAT: SETFLOAT(&p, a.a_w.w_float); break;
    case L::A_SYM: SETSYMBOL(&p, a.a_w.w_sym ? as_adapter(a.a_w.w_sym)->pd : &s_); break;
    default: SETFLOAT(&p, 0); break;
    }
}

// ---- the tick clock: shadows and inlet floats, once per DSP tick -----------------------------------

// Pd runs, before computing each block, every clock due before that block's end (pd-notes 8). The
// tick clock is set just before that end, after any message timed within the tick, so it runs last
// in the message phase of every tick: what the messages of a tick changed (arrays, inlet floats) is
// applied before the block that follows them.
constexpr double tick_lead = 0.001; // fraction of a tick before its end

double tick_units() {
    const double per_ms = clock_getsystimeafter(1.0) - clock_getlogicaltime();
    float sr = sys_getsr();
    if (!(sr > 0.0f)) sr = 44100.0f;
    return 1000.0 * double(sys_getblksize()) / double(sr) * per_ms;
}

void arm_tick_clock() {
    const double now = clock_getlogicaltime();
    const double tick = tick_units();
    double target = (std::floor(now / tick) + 1.0) * tick - tick_lead * tick;
    if (target <= now) target += tick;
    clock_set(g_tick_clock, target);
}

void poll_inlet_floats(pd_box *x) {
    box_state *st = x->st;
    if (!st || !st->rec || !g_cls.flt) return;
    for (int k = 1; k < static_cast<int>(st->scalars.size()); ++k) {
        t_float *s = st->scalars[static_cast<size_t>(k)];
        if (!s || is_sentinel(s)) continue;
        const double v = *s;
        *s = sentinel_value();
        current_scope scope(x);
        st->rec->z_in = k;
        as_fn<void (*)(void *, double)>(g_cls.flt)(st->rec, v);
        st->rec->z_in = 0;
    }
}

void tick(void *) {
    while (g_requests) {
        adapter_symbol *a = g_requests;
        g_requests = a->next_request;
        a->next_request = nullptr;
        a->requested = false;
        follow(a);
    }
    for (adapter_symbol *a : g_followed) pdshadow::sync(*a->sh, a->pd);
    // A float handler never creates or frees boxes, so the list stands while it is walked.
    for (pd_box *x : g_boxes) poll_inlet_floats(x);
    arm_tick_clock();
}

// ---- outlets ---------------------------------------------------------------------------------------

void flush_lists(void *owner) {
    auto *x = static_cast<pd_box *>(owner);
    box_state *st = x->st;
    if (!st) return;
    // In the order queued. NB: as with any Pd object, a receiver must not delete this box while the
    // box's list is being sent (Pd's outlet_list reads the outlet's connections after each send);
    // a patch defers such a deletion ([delay 0]).
    for (int i = 0; i < st->queued; ++i) {
        queued_list &q = st->queue[i];
        if (q.outlet && q.outlet->pd) ::outlet_list(q.outlet->pd, &s_list, q.argc, q.atoms);
    }
    st->queued = 0;
}

// ---- Pd methods of the class -------------------------------------------------------------------

void free_state(pd_box *x) {
    box_state *st = x->st;
    if (!st) return;
    std::erase(g_boxes, x);
    if (st->flush_clock) clock_free(st->flush_clock);
    delete st;
    x->st = nullptr;
}

void *box_new(t_symbol *, int argc, t_atom *argv) {
    auto *x = reinterpret_cast<pd_box *>(pd_new(g_class));
    if (!x) return nullptr;
    x->st = new box_state;
    x->st->canvas = canvas_getcurrent();

    std::vector<L::t_atom> args = convert_atoms(argc, argv, rule_for(nullptr));
    void *obj = nullptr;
    {
        pd_box *saved = g_creating;
        g_creating = x;
        current_scope scope(x);
        switch (g_cls.creator_type) {
        case L::A_GIMME:
            obj = as_fn<void *(*)(L::t_symbol *, long, L::t_atom *)>(g_cls.creator)(
                g_cls.name, static_cast<long>(args.size()), args.data());
            break;
        case L::A_NOTHING: obj = as_fn<void *(*)()>(g_cls.creator)(); break;
        default: break;
        }
        g_creating = saved;
    }
    box_state *st = x->st;
    if (!obj) {
        // The external freed its own blocks; the record is ours. Pd prints "couldn't create".
        std::free(st->record);
        free_state(x);
        pd_free(&x->ob.ob_pd);
        return nullptr;
    }
    st->rec = static_cast<L::t_pxobject *>(obj);

    // Inlets 2 and up: signal inlets whose scalar holds the sentinel (see poll_inlet_floats).
    st->scalars.assign(static_cast<size_t>(std::max(st->signal_inlets, 1)), nullptr);
    for (int k = 1; k < st->signal_inlets; ++k) {
        signalinlet_new(&x->ob, sentinel_value());
        st->scalars[static_cast<size_t>(k)] = obj_findsignalscalar(&x->ob, k);
    }
    // Our host puts each new outlet left of the ones made before: make Pd's from the last made.
    for (auto it = st->outlets.rbegin(); it != st->outlets.rend(); ++it) {
        (*it)->pd = ::outlet_new(&x->ob, (*it)->signal ? &s_signal : &s_list);
    }
    st->flush_clock = clock_new(x, pd_method(flush_lists));
    g_boxes.push_back(x);
    if (!g_tick_clock) {
        g_tick_clock = clock_new(&g_cls, pd_method(tick));
        arm_tick_clock();
    }
    return x;
}

void box_free(pd_box *x) {
    box_state *st = x->st;
    if (!st) return;
    if (st->rec && g_cls.destroyer) {
        current_scope scope(x);
        as_fn<void (*)(void *)>(g_cls.destroyer)(st->rec);
    }
    std::free(st->record);
    free_state(x);
}

void box_bang(pd_box *x) {
    if (!x->st || !x->st->rec || !g_cls.bang) return;
    current_scope scope(x);
    x->st->rec->z_in = 0;
    as_fn<void (*)(void *)>(g_cls.bang)(x->st->rec);
}

void box_float(pd_box *x, t_floatarg f) {
    if (!x->st || !x->st->rec || !g_cls.flt) return;
    current_scope scope(x);
    x->st->rec->z_in = 0;
    as_fn<void (*)(void *, double)>(g_cls.flt)(x->st->rec, double(f));
}

void box_message(pd_box *x, t_symbol *s, int argc, t_atom *argv) {
    if (!x->st || !x->st->rec) return;
    const L::t_messlist::handler *h = nullptr;
    for (const auto &e : g_cls.handlers) {
        if (e.selector == s) h = &e;
    }
    if (!h) return;
    current_scope scope(x);
    void *rec = x->st->rec;
    const double first = argc > 0 && argv[0].a_type == A_FLOAT ? double(argv[0].a_w.w_float) : 0.0;
    switch (h->type) {
    case L::A_NOTHING: as_fn<void (*)(void *)>(h->fn)(rec); break;
    case L::A_LONG: as_fn<void (*)(void *, L::t_atom_long)>(h->fn)(rec, to_long(first)); break;
    case L::A_FLOAT: as_fn<void (*)(void *, double)>(h->fn)(rec, first); break;
    case L::A_SYM: {
        ::t_symbol *sym = argc > 0 && argv[0].a_type == A_SYMBOL ? argv[0].a_w.w_symbol : &s_;
        as_fn<void (*)(void *, L::t_symbol *)>(h->fn)(rec, symbol_of(sym, true));
        break;
    }
    case L::A_GIMME: {
        std::vector<L::t_atom> args = convert_atoms(argc, argv, rule_for(s->s_name));
        as_fn<void (*)(void *, L::t_symbol *, long, L::t_atom *)>(h->fn)(
            rec, symbol_of(s, false), static_cast<long>(args.size()), args.data());
        break;
    }
    default: break;
    }
}

t_int *perform_enter(t_int *w) {
    g_in_perform = true;
    return w + 1;
}
t_int *perform_leave(t_int *w) {
    g_in_perform = false;
    return w + 1;
}

// Connection counts from the lines of the box's canvas: signal lines into each signal inlet, and out
// of each signal outlet. A message line into a signal inlet is not counted.
void count_connections(pd_box *x, int nin, int nout, std::vector<short> &counts) {
    counts.assign(static_cast<size_t>(nin + nout), 0);
    if (!x->st->canvas) return;
    t_linetraverser t;
    linetraverser_start(&t, x->st->canvas);
    while (linetraverser_next(&t)) {
        if (t.tr_ob2 == &x->ob && obj_issignaloutlet(t.tr_ob, t.tr_outno)) {
            const int k = obj_siginletindex(&x->ob, t.tr_inno);
            if (k >= 0 && k < nin && counts[static_cast<size_t>(k)] < 32767) ++counts[static_cast<size_t>(k)];
        }
        if (t.tr_ob == &x->ob && obj_issignaloutlet(&x->ob, t.tr_outno)) {
            const int k = obj_sigoutletindex(&x->ob, t.tr_outno);
            if (k >= 0 && k < nout && counts[static_cast<size_t>(nin + k)] < 32767) {
                ++counts[static_cast<size_t>(nin + k)];
            }
        }
    }
}

void box_dsp(pd_box *x, t_signal **sp) {
    box_state *st = x->st;
    if (!st || !st->rec || !g_cls.dsp) return;
    const int nin = std::max(st->signal_inlets, 1);
    int nout = 0;
    for (const auto &o : st->outlets) nout += o->signal ? 1 : 0;
    const int n = sp[0]->s_n;
    count_connections(x, nin, nout, st->counts);

    st->zeros.assign(static_cast<size_t>(std::max(n, 1)), 0.0f);
    st->sigs.assign(static_cast<size_t>(nin + nout), L::t_signal{});
    st->sig_ptrs.assign(static_cast<size_t>(nin + nout), nullptr);
    for (int i = 0; i < nin + nout; ++i) {
        L::t_signal &s = st->sigs[static_cast<size_t>(i)];
        s.s_n = sp[i]->s_n;
        s.s_sr = sp[i]->s_sr;
        // An unconnected inlet reads zeros, as in our host, not the value Pd keeps in its scalar.
        s.s_vec = i < nin && st->counts[static_cast<size_t>(i)] == 0 ? st->zeros.data() : sp[i]->s_vec;
        st->sig_ptrs[static_cast<size_t>(i)] = &s;
    }
    current_scope scope(x);
    ::dsp_add(perform_enter, 0);
    g_dsp_sr = sp[0]->s_sr;
    as_fn<void (*)(void *, L::t_signal **, short *)>(g_cls.dsp)(st->rec, st->sig_ptrs.data(),
                                                               st->counts.data());
    g_dsp_sr = 0.0f;
    ::dsp_add(perform_leave, 0);
}

} // namespace

// ---- the host header over Pd -------------------------------------------------------------------------

namespace EXT_HOST_NAMESPACE {

void setup(t_messlist **class_handle, method creator, method destroyer, long size, method menu,
           short type, ...) {
    (void)menu;
    va_list ap;
    va_start(ap, type);
    va_end(ap);
    if (!g_loading || g_class) {
        error("setup: called outside the loading of a library; ignored");
        if (class_handle) *class_handle = nullptr;
        return;
    }
    if (type != A_GIMME && type != A_NOTHING) {
        error("%s: unsupported argument types for the creation routine", GH_PD_CLASS);
        if (class_handle) *class_handle = nullptr;
        return;
    }
    g_cls.name = symbol_of(::gensym(GH_PD_CLASS), false);
    g_cls.creator = creator;
    g_cls.destroyer = destroyer;
    g_cls.size = size < long(sizeof(t_pxobject)) ? long(sizeof(t_pxobject)) : size;
    g_cls.creator_type = type;
    g_class = class_new(::gensym(GH_PD_CLASS), reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)()>(box_new)),
                        pd_method(box_free), sizeof(pd_box), CLASS_DEFAULT,
                        ::A_GIMME, 0);
    if (class_handle) *class_handle = &g_cls;
}

void addmess(method f, const char *selector, short type, ...) {
    va_list ap;
    va_start(ap, type);
    va_end(ap);
    if (!g_loading || !f || !selector) return;
    if (std::strcmp(selector, "dsp") == 0) {
        g_cls.dsp = f;
        return;
    }
    if (type == A_CANT) return; // "assist": Pd has no help-text call
    if (type != A_NOTHING && type != A_LONG && type != A_FLOAT && type != A_SYM && type != A_GIMME) {
        error("%s: unsupported argument types for '%s'", GH_PD_CLASS, selector);
        return;
    }
    ::t_symbol *sel = ::gensym(selector);
    std::erase_if(g_cls.handlers, [sel](const t_messlist::handler &h) { return h.selector == sel; });
    g_cls.handlers.push_back({sel, f, type});
}

void addbang(method f) {
    if (g_loading) g_cls.bang = f;
}
void addfloat(method f) {
    if (g_loading) g_cls.flt = f;
}
void z_add_signalmethod(void) {}

void *newobject(t_messlist *class_handle) {
    if (!class_handle) return nullptr;
    const size_t size = std::max<size_t>(static_cast<size_t>(class_handle->size), sizeof(t_pxobject));
    void *rec = std::calloc(1, size);
    if (!rec) return nullptr;
    auto *ob = static_cast<t_object *>(rec);
    ob->o_class = class_handle;
    pd_box *x = g_creating;
    if (x && x->st && !x->st->record) {
        x->st->record = rec;
        ob->o_host = x;
        static_cast<t_pxobject *>(rec)->z_host = x;
    }
    // NB: a record made outside a creation routine belongs to no box and is never freed, as a
    // stray record in our host lives until the host goes.
    return rec;
}

void z_dsp_setup(t_pxobject *x, long signal_inlets) {
    pd_box *b = box_of(x);
    if (!b || !b->st) return;
    b->st->signal_inlets = static_cast<int>(std::clamp<long>(signal_inlets, 0, 256));
}

// Pd takes a deleted box out of the DSP chain itself before its free method runs.
void z_dsp_free(t_pxobject *) {}

void *outlet_new(void *x, const char *type) {
    pd_box *b = box_of(x);
    if (!b || !b->st || b != g_creating) return nullptr; // outlets exist only from creation
    auto o = std::make_unique<out_handle>();
    o->owner = b;
    o->signal = type && std::strcmp(type, "signal") == 0;
    out_handle *raw = o.get();
    b->st->outlets.push_back(std::move(o));
    return raw;
}

void *outlet_list(void *outlet, t_symbol *selector, short argc, t_atom *argv) {
    (void)selector;
    auto *o = static_cast<out_handle *>(outlet);
    if (!o || !o->owner || !o->owner->st) return nullptr;
    if (argc < 0 || (argc > 0 && !argv)) argc = 0;
    box_state *st = o->owner->st;
    if (g_in_perform) {
        // From a perform routine: queued, sent in message context right after the block.
        if (st->queued >= box_state::queue_size) return nullptr; // a full queue drops the list
        queued_list &q = st->queue[st->queued++];
        q.outlet = o;
        q.argc = std::min<int>(argc, queued_list::max_atoms);
        for (int i = 0; i < q.argc; ++i) to_pd_atom(argv[i], q.atoms[i]);
        clock_delay(st->flush_clock, 0);
        return nullptr;
    }
    if (!o->pd) return nullptr;
    std::vector<::t_atom> atoms(static_cast<size_t>(argc) + 1);
    for (int i = 0; i < argc; ++i) to_pd_atom(argv[i], atoms[static_cast<size_t>(i)]);
    ::outlet_list(o->pd, &s_list, argc, atoms.data());
    return nullptr;
}

t_symbol *gensym(const char *name) { return symbol_of(::gensym(name ? name : ""), false); }

t_symbol *object_classname(void *x) {
    if (!x) return nullptr;
    t_messlist *c = static_cast<t_object *>(x)->o_class;
    return c ? c->name : nullptr;
}

t_object *symbol_thing(t_symbol *s) {
    if (!s) return nullptr;
    adapter_symbol *a = as_adapter(s);
    if (!a->sh) {
        if (g_in_perform) {
            // Followed from the next tick on; a perform routine neither allocates nor reads arrays.
            if (!a->requested) {
                a->requested = true;
                a->next_request = g_requests;
                g_requests = a;
            }
            return nullptr;
        }
        follow(a);
    } else if (!g_in_perform) {
        pdshadow::sync(*a->sh, a->pd); // a message handler sees the array as it is now
    }
    return a->sh->valid ? &a->sh->obj : nullptr;
}

int32_t z_isdisabled(t_pxobject *) { return 0; } // Pd has no per-object disabled flag

void post(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = grainhost::vformat(fmt, ap);
    va_end(ap);
    ::post("%s", text.c_str());
}

void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = grainhost::vformat(fmt, ap);
    va_end(ap);
    ::pd_error(g_current, "%s", text.c_str());
}

char *sysmem_newptr(long size) { return size > 0 ? static_cast<char *>(std::malloc(size_t(size))) : nullptr; }
void sysmem_freeptr(void *block) { std::free(block); }
char *t_getbytes(long size) { return size > 0 ? static_cast<char *>(std::malloc(size_t(size))) : nullptr; }
void t_freebytes(void *block, long) { std::free(block); }

float sys_getsr(void) { return g_dsp_sr > 0.0f ? g_dsp_sr : ::sys_getsr(); }

void dsp_add(t_perfroutine f, int n, ...) {
    if (!f || n < 0 || n > 256) return;
    ::t_int words[256];
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; ++i) words[i] = va_arg(ap, ::t_int);
    va_end(ap);
    ::dsp_addv(f, n, words);
}

void dsp_addv(t_perfroutine f, int n, void **words) {
    if (!f || n < 0 || n > 256 || (n > 0 && !words)) return;
    ::t_int w[256];
    for (int i = 0; i < n; ++i) w[i] = reinterpret_cast<::t_int>(words[i]);
    ::dsp_addv(f, n, w);
}

int32_t buffer_valid(t_object *b) {
    const pdshadow::shadow *s = pdshadow::as_shadow(b, &g_buffer_class);
    return s ? s->valid : 0;
}
float *buffer_samples(t_object *b) {
    const pdshadow::shadow *s = pdshadow::as_shadow(b, &g_buffer_class);
    return s ? s->samples : nullptr;
}
int32_t buffer_frames(t_object *b) {
    const pdshadow::shadow *s = pdshadow::as_shadow(b, &g_buffer_class);
    return s ? s->frames : 0;
}
int32_t buffer_inuse(t_object *) { return 0; } // arrays change only between our vectors

} // namespace EXT_HOST_NAMESPACE

// ---- the entry Pd calls ------------------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) void GH_PD_SETUP(void) {
    if (g_class) return;
    g_buffer_class.name = symbol_of(::gensym("buffer~"), false);
    g_loading = true;
    EXT_HOST_ENTRY();
    g_loading = false;
    if (!g_class) return;
    CLASS_MAINSIGNALIN(g_class, pd_box, f);
    class_addmethod(g_class, pd_method(box_dsp), ::gensym("dsp"), ::A_CANT, 0);
    // After CLASS_MAINSIGNALIN, so a float at the left inlet reaches the external (signals still
    // connect there).
    if (g_cls.bang) class_addbang(g_class, pd_method(box_bang));
    if (g_cls.flt) class_addfloat(g_class, pd_method(box_float));
    for (const auto &h : g_cls.handlers) {
        class_addmethod(g_class, pd_method(box_message), h.selector, ::A_GIMME, 0);
    }
}
