// SPDX-License-Identifier: BSD-3-Clause
// ixml's parser against the number of sibling elements, for whichever
// pupnp the build found: a gateway's reply or NOTIFY body of N siblings
// costs the host this much CPU before the plug-in sees it.
// Run: build/BUILD/bench/nt_ixml_bench (its O(N^k) fit is the last lines).
#include <benchmark/benchmark.h>
#include <ixml.h>

#include <string>

static void BM_ParseSiblings(benchmark::State &state)
{
    std::string doc = "<r>";
    for (int64_t i = 0; i < state.range(0); i++)
        doc += "<a/>";
    doc += "</r>";
    for (auto _ : state) {
        IXML_Document *d = ixmlParseBuffer(doc.c_str());
        if (!d)
            state.SkipWithError("ixml refused the document");
        // The free is what 1.8.4 does recursively: on the main thread's
        // 8 MiB stack it holds for these sizes.
        ixmlDocument_free(d);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseSiblings)->RangeMultiplier(2)->Range(1 << 10, 1 << 15)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
