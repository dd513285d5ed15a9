/*
 * Checks ThreadTaskRuntime, which runs tasks given to spawn on a set of workers and tasks given to
 * spawn_blocking on a separate, capped pool. It also checks the Responder that carries a command's
 * single answer. Tasks report through Responders made by the Answers helper, and Gate holds tasks
 * waiting the way a dialog would. Together they show that later work still runs, that neither kind
 * of thread starves the other, that the cap holds and that destroying the runtime finishes all
 * handed-over work. backend::answering_failures is checked to turn an escaping exception into one
 * error answer without answering twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "veltrano/shell/task_runtime.hpp"

namespace veltrano::shell {
namespace {

using backend::Answer;
using backend::Responder;

// Collects answers; waits are bounded only to turn a deadlock into a failure.
class Answers {
 public:
  // Every copy of the returned Responder appends to the same list under the mutex and wakes any
  // waiter, so answers from several threads are all kept.
  Responder responder() {
    return Responder([this](Answer answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    });
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; false after 60 seconds means fewer answers
    // arrived.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can read it while other tasks may still be
  // answering.
  std::vector<Answer> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Opens once; every waiter blocks until then, as a task waiting on a dialog would.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  // Stays true once set, so a waiter arriving after open() passes straight through.
  bool open_ = false;
};

TEST(ThreadTaskRuntime, WaitingBlockingTasksDoNotStarveLaterOnes) {
  Gate gate;
  Answers answers;
  // With 64 gated blocking tasks queued first, the opening task can only run if the blocking pool
  // runs at least 65 tasks at once under its default limits.
  ThreadTaskRuntime runtime(ThreadTaskRuntime::Limits{.workers = 2});
  constexpr std::size_t waiting = 64;
  for (std::size_t i = 0; i < waiting; ++i) {
    runtime.spawn_blocking([&gate, respond = answers.responder()] {
      gate.wait();
      respond(Answer::json_text("null"));
    });
  }
  // Only a task queued behind all the waiting ones can open the gate.
  runtime.spawn_blocking([&gate] { gate.open(); });
  ASSERT_TRUE(answers.wait_for(waiting));
}

TEST(ThreadTaskRuntime, WorkersRunWhileTheBlockingPoolWaits) {
  Gate gate;
  Answers answers;
  // All four blocking slots are held by gated tasks, so the gate can only open through the worker
  // queue.
  ThreadTaskRuntime runtime(ThreadTaskRuntime::Limits{.workers = 1, .max_blocking = 4});
  for (int i = 0; i < 4; ++i) {
    runtime.spawn_blocking([&gate, respond = answers.responder()] {
      gate.wait();
      respond(Answer::json_text("null"));
    });
  }
  runtime.spawn([&gate] { gate.open(); });
  ASSERT_TRUE(answers.wait_for(4));
}

TEST(ThreadTaskRuntime, BlockingPoolKeepsToItsCap) {
  constexpr int cap = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  Answers answers;
  ThreadTaskRuntime runtime(ThreadTaskRuntime::Limits{.workers = 1, .max_blocking = cap});
  // Twelve tasks through a cap of 3 take at least four rounds, each lasting up to 200 ms.
  for (int i = 0; i < 12; ++i) {
    runtime.spawn_blocking([&, respond = answers.responder()] {
      // Each task stays for a while, far longer than a thread takes to start
      // even on a loaded machine, so that a pool over its cap would run more
      // tasks at once; the moment it does, they all go on.
      std::unique_lock lock(mutex);
      most = std::max(most, ++running);
      changed.notify_all();
      // running > cap becomes true only if a fourth task starts while three hold their slots; it
      // then ends every wait early and has already been recorded in most.
      changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return running > cap; });
      --running;
      lock.unlock();
      respond(Answer::json_text("null"));
    });
  }
  ASSERT_TRUE(answers.wait_for(12));
  std::lock_guard lock(mutex);
  EXPECT_LE(most, cap);
}

TEST(ThreadTaskRuntime, AnEscapingExceptionAnswersTheFailedTaskText) {
  Answers answers;
  ThreadTaskRuntime runtime;
  // One task throws a standard exception on the blocking pool, and one throws an int on a worker.
  runtime.spawn_blocking(backend::answering_failures(answers.responder(), [] { throw std::runtime_error("磁盘已满"); }));
  runtime.spawn(backend::answering_failures(answers.responder(), [] { throw 7; }));
  ASSERT_TRUE(answers.wait_for(2));
  std::vector<std::string> texts;
  for (const Answer& answer : answers.all()) {
    EXPECT_EQ(answer.kind, Answer::Kind::error);
    texts.push_back(answer.text);
  }
  // The two threads may answer in either order, so the texts are sorted before comparing. A thrown
  // value that is not a std::exception is reported as "unknown exception".
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{backend::failed_task_text("unknown exception"),
                                             backend::failed_task_text("磁盘已满")}));

  // The threads survive: the next tasks still run.
  runtime.spawn([respond = answers.responder()] { respond(Answer::json_text("1")); });
  runtime.spawn_blocking([respond = answers.responder()] { respond(Answer::json_text("2")); });
  ASSERT_TRUE(answers.wait_for(4));
}

TEST(ThreadTaskRuntime, AnsweredTaskIsNotAnsweredAgainByItsFailure) {
  Answers answers;
  {
    // The runtime is destroyed at the end of this block, after its task has run, so the answers
    // can be read without waiting.
    ThreadTaskRuntime runtime;
    const Responder respond = answers.responder();
    runtime.spawn(backend::answering_failures(respond, [respond] {
      respond(Answer::json_text("null"));
      throw std::runtime_error("late");
    }));
  }
  const std::vector<Answer> all = answers.all();
  // The task answers and then throws; because the Responder was already answered, the failure adds
  // nothing and only the JSON answer is kept.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front().kind, Answer::Kind::json) << all.front().text;
}

TEST(Responder, FirstAnswerWinsAndAnUnansweredRequestStillEnds) {
  Answers answers;
  {
    Responder respond = answers.responder();
    // A copy shares the answered state with the original: whichever answers first wins and later
    // answers are dropped.
    Responder copy = respond;
    copy(Answer::json_text("1"));
    respond(Answer::error("second"));
    EXPECT_TRUE(respond.answered());
  }
  { Responder forgotten = answers.responder(); }
  ASSERT_TRUE(answers.wait_for(2));
  const std::vector<Answer> all = answers.all();
  EXPECT_EQ(all[0].text, "1");
  EXPECT_EQ(all[1].kind, Answer::Kind::error);
  EXPECT_EQ(all[1].text, backend::failed_task_text("the command ended without an answer"));
}

TEST(ThreadTaskRuntime, ShutdownRunsEveryTaskHandedOver) {
  Answers answers;
  {
    ThreadTaskRuntime runtime(ThreadTaskRuntime::Limits{.workers = 1, .max_blocking = 2});
    for (int i = 0; i < 20; ++i) {
      // A worker task that hands over a blocking task that hands over a worker task.
      runtime.spawn([&runtime, respond = answers.responder()] {
        runtime.spawn_blocking([&runtime, respond] {
          runtime.spawn([respond] { respond(Answer::json_text("ran")); });
        });
      });
    }
  }
  const std::vector<Answer> all = answers.all();
  ASSERT_EQ(all.size(), 20u);
  for (const Answer& answer : all) EXPECT_EQ(answer.text, "ran");
}

}  // namespace
}  // namespace veltrano::shell
