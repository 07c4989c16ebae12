// The test program's entry: before any test runs, the user database stops answering with the
// real home directory.
#include <gmock/gmock.h>

#include "support/test_home.h"

int main(int argc, char** argv) {
  NorvaneFiles::testing::setUserWithoutHome(true);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
