"""Runs one lab test module as CTest runs it: python3 unittest_main.py MODULE.

Exit status: 0 when every test of the module ran and passed; 1 on a failure, an error,
or no test at all; SKIPPED, the lab tests' SKIP_RETURN_CODE, when the tests that ran
passed and some were skipped (no root, a server or a helper binary missing), so that
CTest shows the test as skipped instead of passed."""

import os
import sys
import unittest

SKIPPED = 77


def main(module):
    # The module is looked up where CTest runs it (its own folder), as `python3 -m unittest` does.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=2).run(suite)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    return SKIPPED if result.skipped else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: unittest_main.py MODULE")
    sys.exit(main(sys.argv[1]))
