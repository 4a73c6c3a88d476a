// The unit tests' entry point: the program's own waiting behaviour for the
// parallel loops (the suite runs many test processes at once), then
// GoogleTest.
#include <gtest/gtest.h>

#include "parallel/wait_policy.h"

int main(int argc, char** argv) {
    brisel::preferPassiveWait(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
