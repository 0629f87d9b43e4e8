// Test support: a server run in a child process of the test executable, so
// that a test can limit its descriptors or measure its memory apart from
// the test's own. The child is one disabled test of the same executable,
// started with a filter naming it; the environment variable tells it the
// descriptors to report its port on and to wait on.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrel::wire::testing {

class ChildServer {
 public:
  // Runs the test `child_test` ("Suite.DISABLED_Name") of this executable
  // with `variable` set to "{report},{control}".
  ChildServer(std::string child_test, std::string variable);
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  // Closing the control pipe ends the child; one that does not end in 10 s
  // is killed.
  ~ChildServer();

  // The port the child serves on, or 0 when it reported none: it ended
  // first, or it gave no port within two minutes (a bound against a hang
  // only; an ASan child on a loaded machine can take half a minute).
  int port();
  pid_t pid() const { return pid_; }

  // Why `port()` gave 0: how the child ended, or that it still runs, and
  // the end of what it wrote (its standard output and error go to a file).
  std::string failure() const { return failure_; }

 private:
  std::string output_tail() const;

  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
  int output_ = -1;
  std::string failure_;
};

// In the child: the two descriptors named by `variable`, or false when it is
// not set (the test then runs outside its parent and should skip).
bool child_descriptors(const char* variable, int& report, int& control);

// In the child: writes `port` to `report`, then waits until the parent
// closes `control`.
void serve_until_parent_ends(int port, int report, int control);

}  // namespace tavrel::wire::testing
