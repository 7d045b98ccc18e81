// The main function of every GoogleTest program of the project.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
    // A test that writes to a closed pipe gets EPIPE, not a dead process.
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
