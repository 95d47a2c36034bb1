// The main of every GoogleTest binary of the project (nd_unit_test, cmake/Project.cmake).
//
// GoogleTest's own main exits 0 when cases were skipped (GTEST_SKIP: a js peer not
// installed, a state an earlier case left), so CTest would show a binary registered as
// one entry as passed. This one exits with kSkipped, the tests' SKIP_RETURN_CODE, when
// every case that ran passed and at least one skipped, so that CTest shows the entry as
// skipped. (An entry of one case also has CTest's "[  SKIPPED ]" expression.)
#include <gtest/gtest.h>

namespace {
constexpr int kSkipped = 77;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkipped;
  return rc;
}
