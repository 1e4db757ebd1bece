// Stand-in system tools for the sandbox.
#pragma once

#include <string>

#include "tests/support/sandbox.h"

namespace sorvel::test {

// A "crontab" that keeps the table in <root>/crontab.txt; "crontab -l" fails
// like the real one when there is no table. With failing set, every call
// fails with a message.
void addCrontab(const Sandbox& sb, bool failing = false);
std::string crontabPath(const Sandbox& sb);

}  // namespace sorvel::test
