#include "python/core/gil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tavrel::python {
namespace gil_test {

using namespace std::chrono_literals;

// One interpreter for the process, never finalized; the test thread leaves
// it with the lock released. The first acquisition puts the interpreter's
// finalization hook in place, from which on native threads keep their state.
// Its objects come from malloc, so the leak checker sees them reachable from
// the interpreter (its own arenas are mappings it does not scan).
void start_interpreter() {
  static const bool started = [] {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    Py_PreInitialize(&preconfig);
    Py_InitializeEx(0);
    { GilAcquire first; }
    PyEval_SaveThread();
    return true;
  }();
  (void)started;
}

// Needs the lock.
int thread_state_count() {
  int count = 0;
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state != nullptr;
       state = PyThreadState_Next(state)) {
    ++count;
  }
  return count;
}

// Needs the lock: the number stored in this thread state's dictionary by the
// previous call, then the next one stored.
long bump_thread_mark() {
  PyObject* dict = PyThreadState_GetDict();
  PyObject* mark = PyDict_GetItemString(dict, "tavrel_test_mark");
  const long seen = mark == nullptr ? 0 : PyLong_AsLong(mark);
  PyObject* next = PyLong_FromLong(seen + 1);
  PyDict_SetItemString(dict, "tavrel_test_mark", next);
  Py_DECREF(next);
  return seen;
}

TEST(GilAcquireTest, ANativeThreadKeepsOneThreadStateUntilItEnds) {
  start_interpreter();
  int before = 0;
  {
    GilAcquire lock;
    before = thread_state_count();
  }
  long marks[3] = {};
  int during = 0;
  std::thread worker([&] {
    for (long& mark : marks) {
      GilAcquire lock;
      mark = bump_thread_mark();
      during = thread_state_count();
    }
  });
  worker.join();
  EXPECT_EQ(marks[0], 0);
  EXPECT_EQ(marks[1], 1);
  EXPECT_EQ(marks[2], 2);
  EXPECT_EQ(during, before + 1);
  // The next acquisition deletes the state of the thread that ended.
  GilAcquire lock;
  EXPECT_EQ(thread_state_count(), before);
}

TEST(GilAcquireTest, AThreadEndingWhileAnotherHoldsTheLockDoesNotWaitForIt) {
  start_interpreter();
  std::atomic<bool> entered{false};
  std::atomic<bool> end{false};
  std::promise<void> ended_promise;
  std::future<void> ended = ended_promise.get_future();
  std::thread worker([&] {
    { GilAcquire lock; }
    entered = true;
    while (!end) std::this_thread::sleep_for(1ms);
    // Ready only once the thread's thread-local objects are gone.
    ended_promise.set_value_at_thread_exit();
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  bool ended_under_the_lock = false;
  {
    GilAcquire held;
    end = true;
    ended_under_the_lock = ended.wait_for(10s) == std::future_status::ready;
  }
  worker.join();
  EXPECT_TRUE(ended_under_the_lock);
}

// A thread that outlives the interpreter leaves its freed state alone, and
// a later interpreter in the same process is not handed it. Run in a fresh
// process of its own: it finalizes its interpreter.
TEST(GilAcquireDeathTest, AThreadEndingAfterFinalizationTouchesNothingOfPython) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Py_InitializeEx(0);
        { GilAcquire first; }
        PyThreadState* main_state = PyEval_SaveThread();
        std::atomic<bool> kept{false};
        std::atomic<bool> end{false};
        std::thread outliving([&] {
          {
            GilAcquire lock;
            bump_thread_mark();
          }
          kept = true;
          while (!end) std::this_thread::sleep_for(1ms);
        });
        while (!kept) std::this_thread::sleep_for(1ms);
        PyEval_RestoreThread(main_state);
        Py_FinalizeEx();
        end = true;
        outliving.join();

        Py_InitializeEx(0);
        { GilAcquire first; }
        main_state = PyEval_SaveThread();
        std::thread([] {
          for (int i = 0; i < 2; ++i) {
            GilAcquire lock;
            bump_thread_mark();
          }
        }).join();
        PyEval_RestoreThread(main_state);
        { GilAcquire again; }
        // No exit handlers: the interpreter's deliberate leaks are not ours.
        _exit(thread_state_count() == 1 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// The interpreter of a forked child deletes the states of the threads the
// child does not have, those of threads that had ended in the parent and
// wait for the next acquisition too.
TEST(GilAcquireDeathTest, AForkedChildLeavesTheStatesOfItsParentsEndedThreadsAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Py_InitializeEx(0);
        { GilAcquire first; }
        PyThreadState* main_state = PyEval_SaveThread();
        std::thread([] {
          GilAcquire lock;
          bump_thread_mark();
        }).join();
        PyEval_RestoreThread(main_state);
        PyOS_BeforeFork();
        const pid_t child = fork();
        if (child == 0) {
          PyOS_AfterFork_Child();
          { GilAcquire again; }
          _exit(thread_state_count() == 1 ? 0 : 3);
        }
        PyOS_AfterFork_Parent();
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) _exit(5);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace gil_test
}  // namespace tavrel::python
