// bench_pd_shadow: the cost of following a Pd array, per tick, in the Pd library's shadow copy
// (pd/src/shadow.h): a 1024-frame envelope copied whole every tick, one rolling window of a
// 1M-frame array, and the whole copy made when an array is created or resized. Pd's own lookup of
// the array by name (pd_findbyclass) is measured by bench/pd_arrays.sh inside a running Pd.
// Not part of the tests; docs/pd.md has the figures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#define EXT_HOST_NO_USING
#include "ext_host.h"
extern "C" {
#include "m_pd.h"
}
#include "shadow.h"

namespace {

std::vector<t_word> words(int n) {
    std::vector<t_word> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)].w_float = float(0.5 - 0.5 * std::cos(0.001 * i));
    return w;
}

// One tick of an array that stands: copy_window (the whole array up to sync_window frames).
void BM_TickWindow(benchmark::State &state) {
    const int n = int(state.range(0));
    const std::vector<t_word> src = words(n);
    std::vector<float> dst(static_cast<size_t>(n));
    int cursor = 0;
    for (auto _ : state) {
        cursor = pdshadow::copy_window(src.data(), dst.data(), n, cursor);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames/tick"] = n < pdshadow::sync_window ? n : pdshadow::sync_window;
}
BENCHMARK(BM_TickWindow)->Arg(1024)->Arg(1 << 20);

// A created or resized array: the whole copy, once.
void BM_WholeCopy(benchmark::State &state) {
    const int n = int(state.range(0));
    const std::vector<t_word> src = words(n);
    std::vector<float> dst(static_cast<size_t>(n));
    for (auto _ : state) {
        pdshadow::copy_words(src.data(), dst.data(), 0, n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WholeCopy)->Arg(1024)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
