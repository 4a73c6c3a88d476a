#include <type_traits>

#include <gtest/gtest.h>

#include "bins/sorter.h"

// A copy would share the bins and free them twice.
static_assert(!std::is_copy_constructible_v<sorter>, "sorter owns its bins");
static_assert(!std::is_copy_assignable_v<sorter>, "sorter owns its bins");

// Bins made and dropped at several sizes, filled so that their lists hold
// memory of their own: the leak check of the sanitizer build reports any
// of it that the destructor leaves behind.
TEST(SorterOwnership, DestroyedBinsLeaveNothingBehind) {
    _particle a, b;
    a.pos[0] = 0.1f;
    a.pos[1] = 0.9f;
    b.pos[0] = 0.9f;
    b.pos[1] = 0.1f;
    const std::vector<_particle*> population = {&a, &b, &a};
    for (const int n : {1, 2, 40, 80}) {
        sorter bins(n);
        bins.sort(population, 0);
        std::size_t binned = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) binned += bins.cells[i][j].size();
        EXPECT_EQ(binned, population.size()) << n;
    }
}
