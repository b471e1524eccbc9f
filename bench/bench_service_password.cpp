// The cost of one password hash at each setting of quillmarsh-store's
// --hash-cost (Argon2id): it dominates sign-up and sign-in.
#include "service/PasswordHasher.h"

#include <benchmark/benchmark.h>

using namespace quillmarsh;

static void PasswordHash(benchmark::State& state)
{
    const PasswordHasher hasher(PasswordHashCost(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(hasher.hash(QStringLiteral("correct horse battery")));
}
BENCHMARK(PasswordHash)->Arg(int(PasswordHashCost::interactive))->Arg(int(PasswordHashCost::moderate))
    ->Arg(int(PasswordHashCost::minimum))->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
