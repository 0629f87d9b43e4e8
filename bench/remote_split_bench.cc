// RemoteEnv against the real environment service with the server in a
// separate process, each case read against a bare grpc++ stream whose
// server is also a separate process and whose messages have the real
// encoded sizes, in one run:
//   - step, 1 lane, float32[8] observation and action;
//   - step, 16 lanes of 84x84x3 uint8 observations, Discrete(4) action;
//   - reset of one lane whose uint8 observation is 64 MiB (and a warm
//     memcpy of 64 MiB beside it);
//   - optionally the Python grpcio baseline (bench/python_grpc_step.py),
//     the same 1-lane environment served and stepped with pickled arrays.
//
// Besides latency it counts, per step and per process, what a step costs
// the machine: thread wakeups (voluntary context switches, getrusage, every
// thread the process ever had), system calls (a perf tracepoint counter on
// raw_syscalls:sys_enter inherited by every thread; -1 when the kernel
// refuses it), heap allocations (operator new) and thrown exceptions
// (__cxa_throw). Each RemoteEnv call is made with Runtime::block_on_caller
// (the benchmark's thread runs it, as the bare client waits on its own
// thread); the step cases are made again with block_on (the call runs on
// the runtime's executor threads) against the same server.
//
//   bench_remote_split [--steps N] [--image-steps N] [--workers N] [--only small|image|reset]
//                      [--python bench/python_grpc_step.py] [--relay-off]
//
// `--relay-off` adds the 1-lane step and the 64 MiB reset again, with both
// servers' connections not passing through the relay that refuses
// oversized messages at their prefix: what the relay costs, in the same run.
//
// The child is this executable again (`--serve-env ID` / `--serve-bare
// REQUEST REPLY`), spawned before the client has touched gRPC. It prints
// its port (and for the environment the probed message sizes), then counts
// between the "begin" and "end" lines the client writes to it.
#include <cxxabi.h>
#include <dlfcn.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "echo_baseline.h"
#include "remote_scenarios.h"
#include "base/caller_task.h"
#include "env/remote/remote_env.h"
#include "wire/grpc_server_options.h"

extern char** environ;

namespace {

// ---- Counting ------------------------------------------------------------------------

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_throws{0};
int g_syscall_fd = -1;
// Servers of this process (a child) relay their connections.
bool g_relay = true;

// A counter of every system call of this process and of the threads it
// starts afterwards; opened first thing in main.
int open_syscall_counter() {
  std::uint64_t id = 0;
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream in(path);
    if (in >> id) break;
  }
  if (id == 0) return -1;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof(attr);
  attr.config = id;
  attr.inherit = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

struct Counts {
  double wall_s = 0;
  double cpu_s = 0;
  double wakeups = 0;      // voluntary context switches
  double preemptions = 0;  // involuntary ones
  double syscalls = -1;
  double allocations = 0;
  double throws = 0;
};

Counts snapshot() {
  Counts c;
  c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  c.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  c.wakeups = static_cast<double>(usage.ru_nvcsw);
  c.preemptions = static_cast<double>(usage.ru_nivcsw);
  if (g_syscall_fd >= 0) {
    std::uint64_t value = 0;
    if (read(g_syscall_fd, &value, sizeof(value)) == sizeof(value)) c.syscalls = static_cast<double>(value);
  }
  c.allocations = static_cast<double>(g_allocations.load());
  c.throws = static_cast<double>(g_throws.load());
  return c;
}

// Per-operation figures between two snapshots.
Counts per_op(const Counts& a, const Counts& b, double ops) {
  Counts d;
  d.wall_s = (b.wall_s - a.wall_s) / ops;
  d.cpu_s = (b.cpu_s - a.cpu_s) / ops;
  d.wakeups = (b.wakeups - a.wakeups) / ops;
  d.preemptions = (b.preemptions - a.preemptions) / ops;
  d.syscalls = (a.syscalls < 0 || b.syscalls < 0) ? -1 : (b.syscalls - a.syscalls) / ops;
  d.allocations = (b.allocations - a.allocations) / ops;
  d.throws = (b.throws - a.throws) / ops;
  return d;
}

std::string counts_line(const Counts& c) {
  std::ostringstream out;
  out << c.cpu_s << ' ' << c.wakeups << ' ' << c.preemptions << ' ' << c.syscalls << ' ' << c.allocations << ' '
      << c.throws;
  return out.str();
}

Counts parse_counts(const std::string& line) {
  Counts c;
  std::istringstream in(line);
  in >> c.cpu_s >> c.wakeups >> c.preemptions >> c.syscalls >> c.allocations >> c.throws;
  return c;
}

// ---- The server child ----------------------------------------------------------------

// Counts between "begin" and "end" on stdin, per `ops` given on the end line,
// answering with one counts line; returns at end of input.
void count_on_request() {
  std::string line;
  Counts begin = snapshot();
  while (std::getline(std::cin, line)) {
    if (line == "begin") {
      begin = snapshot();
    } else if (line.rfind("end ", 0) == 0) {
      const Counts end = snapshot();
      const double ops = std::stod(line.substr(4));
      std::cout << counts_line(per_op(begin, end, ops)) << std::endl;
    }
  }
}

std::optional<tavrel::bench::Scenario> scenario_named(const std::string& id) {
  for (auto scenario : {tavrel::bench::small_float_scenario(), tavrel::bench::image_scenario(),
                        tavrel::bench::large_reset_scenario()}) {
    if (scenario.id == id) return scenario;
  }
  return std::nullopt;
}

int serve_env(const std::string& id, std::size_t workers) {
  auto scenario = scenario_named(id);
  if (!scenario) return 2;
  const auto* sizes = tavrel::bench::wire_sizes(*scenario);
  if (sizes == nullptr) return 3;
  auto runtime = tavrel::bench::bench_runtime(workers);
  auto served = tavrel::bench::serve(*runtime, *scenario, g_relay);
  if (!served) return 4;
  std::cout << served->port() << ' ' << sizes->step_request << ' ' << sizes->step_reply << ' '
            << sizes->reset_reply.size() << std::endl;
  count_on_request();
  served->stop();
  runtime->shutdown();
  return 0;
}

class SizedReplyService final : public grpc::CallbackGenericService {
 public:
  explicit SizedReplyService(std::size_t reply_bytes) : reply_(std::string(reply_bytes, '\x5a')) {}

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new tavrel::bench::AnsweringReactor(reply_);
  }
  grpc::Slice reply_;
};

int serve_bare(std::size_t reply_bytes) {
  SizedReplyService service(reply_bytes);
  tavrel::wire::GrpcServerOptions options;
  options.relay_connections = g_relay;
  auto started = tavrel::wire::start_grpc_server(
      {.address = "127.0.0.1:0", .options = options, .generic = &service, .services = {}, .configure = {}});
  if (!started) return 4;
  std::cout << started->port << std::endl;
  count_on_request();
  started->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

// ---- The client side -----------------------------------------------------------------

// A spawned child speaking the line protocol above.
class Child {
 public:
  static std::optional<Child> spawn(std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) return std::nullopt;
    Child child;
    child.pid_ = pid;
    child.in_ = fdopen(to_child[1], "w");
    child.out_ = fdopen(from_child[0], "r");
    return child;
  }

  std::string line() {
    std::string text;
    int ch = 0;
    while ((ch = std::fgetc(out_)) != EOF && ch != '\n') text.push_back(static_cast<char>(ch));
    return text;
  }
  void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), in_);
    std::fflush(in_);
  }
  void finish() {
    if (in_ != nullptr) std::fclose(in_);
    in_ = nullptr;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

struct CaseResult {
  std::string name;
  tavrel::bench::EchoFigures figures;
  Counts client;
  Counts server;
};

double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

std::string g_self;
std::size_t g_workers = 2;

struct EnvSizes {
  int port = 0;
  std::size_t step_request = 0;
  std::size_t step_reply = 0;
  std::size_t reset_reply = 0;
};

std::optional<EnvSizes> read_env_header(Child& child) {
  EnvSizes sizes;
  std::istringstream in(child.line());
  if (!(in >> sizes.port >> sizes.step_request >> sizes.step_reply >> sizes.reset_reply)) return std::nullopt;
  return sizes;
}

// Runs `op` `iterations` times after `warm_ups`, timing each and counting
// both processes over the timed ones.
template <class Op>
std::optional<CaseResult> measured(const std::string& name, Child& child, int warm_ups, int iterations, Op op) {
  for (int i = 0; i < warm_ups; ++i) {
    if (!op()) return std::nullopt;
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(iterations));
  child.say("begin");
  const Counts before = snapshot();
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!op()) return std::nullopt;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto total = std::chrono::steady_clock::now() - begin;
  const Counts after = snapshot();
  child.say("end " + std::to_string(iterations));
  CaseResult result;
  result.name = name;
  result.client = per_op(before, after, iterations);
  result.server = parse_counts(child.line());
  result.figures = tavrel::bench::echo_figures_of(micros, total);
  return result;
}

// How the benchmark's thread waits for each RemoteEnv call: `block_on`
// leaves the call to the runtime's executor threads and sleeps until it
// ends; `block_on_caller` runs it on the benchmark's thread itself.
enum class Waiting { kCaller, kExecutor };

std::optional<CaseResult> remote_case(const std::string& name, const tavrel::bench::Scenario& scenario, Child& child,
                                      int port, int iterations, bool reset, Waiting waiting) {
  namespace te = tavrel::env;
  auto runtime = tavrel::bench::bench_runtime(g_workers);
  const auto run = [&](auto task) {
    return waiting == Waiting::kCaller ? tavrel::base::block_on_caller(*runtime, std::move(task)) : runtime->block_on(std::move(task));
  };
  std::optional<CaseResult> result;
  {
    auto connected = run(te::RemoteEnv::connect(tavrel::wire::UrlEndpoint{"127.0.0.1:" + std::to_string(port)}));
    if (!connected || !*connected) return std::nullopt;
    te::RemoteEnv remote = std::move(**connected);
    auto first = run(remote.reset(std::nullopt, {}, {}, 0));
    if (!first || !*first) return std::nullopt;
    const std::vector<tavrel::spaces::ValueTree> actions(scenario.lanes, scenario.action);
    if (reset) {
      result = measured(name, child, 1, iterations, [&] {
        auto again = run(remote.reset(std::nullopt, {}, {}, 0));
        return again && *again;
      });
    } else {
      result = measured(name, child, 200, iterations, [&] {
        auto reply = run(remote.step(actions, 0));
        return reply && *reply;
      });
    }
    auto closed = run(remote.close());
    (void)closed;
  }
  tavrel::wire::wait_for_client_calls(std::chrono::seconds(5));
  runtime->shutdown();
  return result;
}

std::optional<CaseResult> bare_case(const std::string& name, std::size_t request_bytes, std::size_t reply_bytes,
                                    int warm_ups, int iterations, bool relay) {
  std::vector<std::string> args{g_self, "--serve-bare", std::to_string(reply_bytes)};
  if (!relay) args.emplace_back("--no-relay");
  auto child = Child::spawn(args);
  if (!child) return std::nullopt;
  const int port = std::atoi(child->line().c_str());
  std::optional<CaseResult> result;
  if (port > 0) {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                             tavrel::wire::client_channel_arguments());
    tavrel::bench::BareEchoClient client(channel);
    grpc::Slice slice(std::string(request_bytes, '\x5a'));
    grpc::ByteBuffer message(&slice, 1);
    result = measured(name, *child, warm_ups, iterations, [&] { return client.round_trip(message); });
    client.close();
  }
  child->finish();
  return result;
}

// One scenario: the RemoteEnv case (step or reset) against its bare stream.
void run_pair(std::vector<CaseResult>& out, const std::string& label, const tavrel::bench::Scenario& scenario,
              int iterations, bool reset, bool relay = true) {
  std::vector<std::string> args{g_self, "--serve-env", scenario.id, "--workers", std::to_string(g_workers)};
  if (!relay) args.emplace_back("--no-relay");
  auto child = Child::spawn(args);
  if (!child) return;
  auto sizes = read_env_header(*child);
  if (!sizes) {
    std::cerr << "server for " << scenario.id << " did not start\n";
    child->finish();
    return;
  }
  const std::string case_name = std::string(reset ? "RemoteEnv::reset " : "RemoteEnv::step ") + label;
  auto remote = remote_case(case_name, scenario, *child, sizes->port, iterations, reset, Waiting::kCaller);
  if (remote) out.push_back(*remote);
  if (!reset) {
    // The same calls through block_on, against the same server: what the
    // caller running its call itself saves, in one run.
    auto on_executor = remote_case(case_name + ", block_on", scenario, *child, sizes->port, iterations, reset,
                                   Waiting::kExecutor);
    if (on_executor) out.push_back(*on_executor);
  }
  child->finish();
  const std::size_t request = reset ? 64 : sizes->step_request;
  const std::size_t reply = reset ? sizes->reset_reply : sizes->step_reply;
  auto bare = bare_case("bare stream " + label + " (" + std::to_string(request) + " / " + std::to_string(reply) + " B)",
                        request, reply, reset ? 1 : 200, iterations, relay);
  if (bare) out.push_back(*bare);
}

// p50 of a warm 64 MiB memcpy between two touched buffers, in µs.
CaseResult warm_memcpy() {
  std::vector<std::byte> from(tavrel::bench::kLargeBytes, std::byte{1});
  std::vector<std::byte> to(tavrel::bench::kLargeBytes, std::byte{2});
  std::vector<double> micros;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    from[static_cast<std::size_t>(i)] = to[static_cast<std::size_t>(i) + 1];
  }
  CaseResult result;
  result.name = "warm memcpy of 64 MiB";
  result.figures = tavrel::bench::echo_figures_of(micros, std::chrono::steady_clock::now() - begin);
  return result;
}

// The Python baseline: its script prints "steps_per_s p50_us p99_us".
std::optional<CaseResult> python_case(const std::string& script, int steps) {
  auto child = Child::spawn({"/usr/bin/python3", script, "--steps", std::to_string(steps)});
  if (!child) return std::nullopt;
  std::istringstream in(child->line());
  CaseResult result;
  result.name = "Python grpcio step, 1 lane float32[8] (pickled arrays)";
  if (!(in >> result.figures.per_second >> result.figures.p50_us >> result.figures.p99_us)) {
    child->finish();
    return std::nullopt;
  }
  result.figures.round_trips = steps;
  result.client.syscalls = -2;  // not counted
  child->finish();
  return result;
}

void print(const std::vector<CaseResult>& results) {
  std::printf("| case | per second | p50 µs | p99 µs | client cpu µs | client wakeups | client syscalls | client allocs "
              "| client throws | server cpu µs | server wakeups | server syscalls | server allocs | server throws |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : results) {
    if (r.client.syscalls == -2) {
      std::printf("| %s | %.0f | %.1f | %.1f | | | | | | | | | | |\n", r.name.c_str(), r.figures.per_second,
                  r.figures.p50_us, r.figures.p99_us);
      continue;
    }
    std::printf("| %s | %.0f | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f | %.2f | %.2f | %.2f |\n",
                r.name.c_str(), r.figures.per_second, r.figures.p50_us, r.figures.p99_us, r.client.cpu_s * 1e6,
                r.client.wakeups, r.client.syscalls, r.client.allocations, r.client.throws, r.server.cpu_s * 1e6,
                r.server.wakeups, r.server.syscalls, r.server.allocations, r.server.throws);
  }
}

}  // namespace

// ---- Hooks counting allocations and throws -----------------------------------------------

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  g_throws.fetch_add(1, std::memory_order_relaxed);
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  std::abort();
}
}  // namespace __cxxabiv1

int main(int argc, char** argv) {
  g_syscall_fd = open_syscall_counter();
  g_self = "/proc/self/exe";
  {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n > 0) g_self.assign(path, static_cast<std::size_t>(n));
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int steps = 5000;
  int image_steps = 1000;
  std::string python;
  std::string only;  // one case (and its bare stream) alone, for profiling
  bool relay_off = false;
  for (const auto& arg : args) {
    if (arg == "--no-relay") g_relay = false;
    if (arg == "--relay-off") relay_off = true;
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--workers") g_workers = static_cast<std::size_t>(std::stoul(args[i + 1]));
    if (args[i] == "--steps") steps = std::stoi(args[i + 1]);
    if (args[i] == "--image-steps") image_steps = std::stoi(args[i + 1]);
    if (args[i] == "--python") python = args[i + 1];
    if (args[i] == "--only") only = args[i + 1];
  }
  if (!args.empty() && args[0] == "--serve-env" && args.size() >= 2) return serve_env(args[1], g_workers);
  if (!args.empty() && args[0] == "--serve-bare" && args.size() >= 2) return serve_bare(std::stoul(args[1]));

  const double load_before = load_average();
  const char* level = std::getenv("TAVREL_LOG");
  std::vector<CaseResult> results;
  const auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
  if (wanted("small")) run_pair(results, "1 lane float32[8]", tavrel::bench::small_float_scenario(), steps, false);
  if (!python.empty() && wanted("small")) {
    if (auto py = python_case(python, steps)) results.push_back(*py);
  }
  if (wanted("image")) {
    run_pair(results, "16 lanes 84x84x3 uint8", tavrel::bench::image_scenario(), image_steps, false);
  }
  if (wanted("reset")) {
    run_pair(results, "1 lane 64 MiB uint8", tavrel::bench::large_reset_scenario(), 5, true);
  }
  if (relay_off && wanted("small")) {
    run_pair(results, "1 lane float32[8], relay off", tavrel::bench::small_float_scenario(), steps, false, false);
  }
  if (relay_off && wanted("reset")) {
    run_pair(results, "1 lane 64 MiB uint8, relay off", tavrel::bench::large_reset_scenario(), 5, true, false);
  }
  if (wanted("reset")) results.push_back(warm_memcpy());
  std::printf("TAVREL_LOG=%s, %zu executor threads per runtime, load average %.2f at the start, %.2f at the end, "
              "syscall counter %s\n\n",
              level ? level : "(unset: info)", g_workers, load_before, load_average(),
              g_syscall_fd >= 0 ? "on" : "unavailable");
  print(results);
  return 0;
}
