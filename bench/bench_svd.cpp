// Cost of one 2 x 2 singular value decomposition of the kind the shape fits
// make: sheet::singularDecomposition2x2 against GSL's gsl_linalg_SV_decomp,
// which it reproduces bit for bit, over the same table of weighted
// covariances of a few float positions (symmetric, positive semi-definite,
// from round to nearly a line).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include "sheet/svd2.h"

namespace {

const std::vector<double>& covariances() {
    static const std::vector<double> table = [] {
        std::vector<double> out;
        std::mt19937 random(1);
        std::uniform_real_distribution<float> offset(-1.0f, 1.0f), squeeze(0.0f, 1.0f);
        const float r = 0.05f;
        for (int k = 0; k < 4096; ++k) {
            const float thin = squeeze(random);
            float C[4] = {0, 0, 0, 0}, W = 0;
            for (int q = 0; q < 12; ++q) {
                const float o0 = r * offset(random), o1 = thin * r * offset(random);
                const float w = std::max(0.0f, 1.0f - (o0 * o0 + o1 * o1) / (r * r));
                C[0] += w * o0 * o0;
                C[1] += w * o0 * o1;
                C[2] += w * o1 * o0;
                C[3] += w * o1 * o1;
                W += w;
            }
            for (float c : C) out.push_back(W != 0.0f ? c / W : c);
        }
        return out;
    }();
    return table;
}

void BM_Svd2x2(benchmark::State& state) {
    const std::vector<double>& table = covariances();
    std::size_t k = 0;
    for (auto _ : state) {
        double u[4], v[4], s[2];
        benchmark::DoNotOptimize(sheet::singularDecomposition2x2(&table[k], u, v, s));
        benchmark::DoNotOptimize(s);
        k = (k + 4) % table.size();
    }
}
BENCHMARK(BM_Svd2x2);

void BM_Svd2x2Gsl(benchmark::State& state) {
    gsl_set_error_handler_off();
    const std::vector<double>& table = covariances();
    std::size_t k = 0;
    for (auto _ : state) {
        double u[4], v[4], s[2], work[2];
        std::memcpy(u, &table[k], sizeof u);
        gsl_matrix_view U = gsl_matrix_view_array(u, 2, 2);
        gsl_matrix_view V = gsl_matrix_view_array(v, 2, 2);
        gsl_vector_view S = gsl_vector_view_array(s, 2);
        gsl_vector_view W = gsl_vector_view_array(work, 2);
        benchmark::DoNotOptimize(gsl_linalg_SV_decomp(&U.matrix, &V.matrix, &S.vector, &W.vector));
        benchmark::DoNotOptimize(s);
        k = (k + 4) % table.size();
    }
}
BENCHMARK(BM_Svd2x2Gsl);

}  // namespace
