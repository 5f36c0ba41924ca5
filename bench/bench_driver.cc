// sv-bench: runs the end-to-end benchmark.  A private broker on a free
// loopback port, then rounds in which, for every case (services, devID
// shape, payload size), consumer A (the host on the library) and consumer B
// (the bare subscriber) take turns, each with a fresh publisher: announce,
// full-speed flood, fixed-rate run.  Every A/B figure is the median of the
// per-round ratios; round 0 is a warm-up that also sets the fixed rate.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_payload.h"

namespace {

using svbench::DevIdShape;

// ---- options ---------------------------------------------------------------

struct Options {
  // Cuts the flood to two fifths of its messages and the fixed-rate run from 4 seconds to 1; the
  // number of rounds stays.
  bool quick = false;
  bool smoke = false;   // two small cases, one round: do the tools still work?
  // Measured rounds only: the warm-up comes on top, so 5 means six passes over the cases. --smoke
  // sets it to 1 whatever --rounds says.
  int rounds = 5;
  std::string bindir;   // sv-bench-pub, sv-bench-host, sv-bench-bare
  std::string library;  // libserviceapi.so
  std::string data;     // results table for the plots ("" none)
  std::string broker = "/usr/sbin/mosquitto";
  int only = -1;        // run just this case (by index), for a closer look
};

// ---- child processes -------------------------------------------------------

struct Child {
  // -1 before Spawn has succeeded and again after End, which tests it to know whether there is
  // anything to stop.
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its answers: stdout of the publisher, fd 3 of a consumer
  // Bytes read from out but not yet returned as a line. One read can bring several lines or half
  // of one, so the rest waits here for the next ReadLine.
  std::string buffer;
  std::string name;
};

// argv[0] is run with stdin and an answer pipe; answerFd is where the child
// writes its answers (1 or 3); the rest of its output goes to logPath.
bool Spawn(Child* child, const std::vector<std::string>& args, int answerFd,
           const std::string& cwd, const std::string& logPath) {
  // Close-on-exec keeps the driver's pipe ends out of children started later. Otherwise the
  // publisher would inherit the write end of the consumer's stdin, and closing it in End would
  // give the consumer no end of file. dup2 makes copies without the flag, so those survive the
  // exec.
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The pointers lead into the strings of args, which must stay unchanged until execv. The array
  // is built before the fork, so the child has nothing left to allocate.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Stdin is placed first because toChild[0] may itself be descriptor 3, which the next dup2
    // overwrites when the child is a consumer.
    dup2(toChild[0], 0);
    dup2(fromChild[1], answerFd);
    // A consumer answers on descriptor 3, so its stdout is free for the log, or for stderr when
    // the log could not be opened. The publisher's stdout carries the answers and must stay as it
    // is.
    if (answerFd != 1) dup2(log >= 0 ? log : 2, 1);
    if (log >= 0) dup2(log, 2);
    // The directory changes before the exec, so a relative program path would be looked up from
    // cwd; main makes bindir absolute for this.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    // _exit and not exit: the child holds a copy of the driver's stdio buffers, which exit would
    // write out a second time.
    _exit(127);
  }
  // The driver must drop its copies of the child's ends. While it held fromChild[1], a read of the
  // answers would never see the end of file when the child dies.
  close(toChild[0]);
  close(fromChild[1]);
  if (log >= 0) close(log);
  child->pid = pid;
  child->in = toChild[1];
  child->out = fromChild[0];
  // "/x/sv-bench-pub" gives "sv-bench-pub". Without a slash rfind returns npos, npos + 1 wraps to
  // 0 and the whole text is kept.
  child->name = args[0].substr(args[0].rfind('/') + 1);
  return true;
}

// False when the line did not go out whole. Since main ignores SIGPIPE, a child that has already
// died shows up here as a failed write and does not end the driver.
bool Send(Child* child, const std::string& line) {
  std::string text = line + "\n";
  return write(child->in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The child's next line, or "" after timeoutMs or when it closed its end.
std::string ReadLine(Child* child, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock is looked at, so a line that has already arrived is
    // returned even when the time is up.
    size_t eol = child->buffer.find('\n');
    if (eol != std::string::npos) {
      std::string line = child->buffer.substr(0, eol);
      child->buffer.erase(0, eol + 1);
      return line;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return "";
    pollfd p{child->out, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the top, where the deadline decides
    // whether to wait again.
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[512];
    ssize_t n = read(child->out, chunk, sizeof chunk);
    if (n <= 0) return "";
    child->buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Reads lines until one begins with want; "" on time-out.
std::string Expect(Child* child, const std::string& want, int timeoutMs) {
  // One deadline for all lines: each ReadLine gets only the time that is left, so a child that
  // keeps printing other lines cannot stretch the wait. Lines that do not match are dropped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return "";
    std::string line = ReadLine(child, left);
    if (line.empty()) return "";
    // Only the beginning is compared: "sent " accepts "sent 200000", and the caller takes the
    // number from the returned line.
    if (line.compare(0, want.size(), want) == 0) return line;
  }
}

// Waits up to 5 s for pid to end, then SIGKILL; reaped either way.
void Reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 5000; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows may block; without it the dead
  // child would stay as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// Closes its stdin, then reaps it.
void End(Child* child, bool quit) {
  // Makes the call harmless for a child that was never started or has already ended, so RunSession
  // can end both children whichever step it broke off at.
  if (child->pid <= 0) return;
  if (quit) Send(child, "quit");
  // Closing stdin gives the child an end of file even if the quit line did not get through. The
  // answer pipe stays open until the child is reaped, so it can still write while it winds down.
  close(child->in);
  Reap(child->pid);
  child->pid = -1;
  close(child->out);
}

// ---- the broker -------------------------------------------------------------

struct Broker {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The port is
// free again once the socket is closed, so another process can take it before the broker does;
// StartBroker's further attempts are for that. Returns 0 when no port was found.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A completed TCP handshake is the test: it shows that something listens on the port, without any
// MQTT exchange.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0;
}

// A stock broker drops QoS 0 messages beyond 1,000 queued for a client,
// which would hide a slow consumer: no queue limit here.  Without
// set_tcp_nodelay the broker's Nagle delays decide the latencies.
bool StartBroker(Broker* broker, const Options& options) {
  // Each attempt takes a new port and writes the configuration anew, since the port is part of it.
  for (int attempt = 0; attempt < 5; attempt++) {
    broker->port = FreePort();
    std::string conf = broker->dir + "/mosquitto.conf";
    WriteFile(conf, "listener " + std::to_string(broker->port) +
                        " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 0\nmax_queued_bytes 0\nset_tcp_nodelay true\n"
                        "log_dest file " + broker->dir + "/mosquitto.log\n");
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(options.broker.c_str(), options.broker.c_str(), "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    broker->pid = pid;
    // 5,000 steps of 2 ms give the broker about 10 seconds to listen before this attempt is given
    // up.
    for (int i = 0; i < 5000; i++) {
      if (CanConnect(broker->port)) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // port taken: try another
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    broker->pid = -1;
  }
  return false;
}

void StopBroker(Broker* broker) {
  if (broker->pid <= 0) return;
  // SIGTERM lets the broker shut down by itself; Reap turns to SIGKILL if it is still there after
  // about 5 seconds.
  kill(broker->pid, SIGTERM);
  Reap(broker->pid);
  broker->pid = -1;
}

// utime + stime of a process, in seconds.
double ProcessCpu(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char text[1024] = {0};
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The command name stands in parentheses and may itself hold blanks or a parenthesis, so fields
  // are counted from the last ')'. p + 2 skips it and the blank after it and lands on the state.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state is 3, utime 14, stime 15.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
  // seconds. A run shorter than a few ticks is therefore measured coarsely.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The machine's load: figures taken on a busy machine say so.
std::string LoadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char text[64] = {0};
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string load = text;
  size_t cut = 0;
  // Finds the end of the first three figures. In "0.52 0.58 0.59 1/300 4242" the third blank is at
  // index 14 and cut stops at 15, so cut - 1 characters are "0.52 0.58 0.59". An unreadable file
  // leaves cut at 0 and the text empty.
  for (int spaces = 0; cut < load.size() && spaces < 3; cut++)
    if (load[cut] == ' ') spaces++;
  return load.substr(0, cut > 0 ? cut - 1 : 0) + " on " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

// The steady clock has an arbitrary zero point, so only differences mean anything; setting the
// system time during a run does not disturb them.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- one session --------------------------------------------------------------

struct Case {
  int services;
  DevIdShape shape;
  int size;
};

struct Run {
  bool ok = false;
  // Counts are kept as doubles like the other figures, so the same arithmetic and the same kind of
  // member pointer work for all of them.
  double sent = 0, received = 0;
  double rate = 0;      // messages per second, first to last arrival
  double cpuPerMsg = 0; // seconds of consumer CPU per message
  // Broker CPU seconds per second of wall time: 0.75 is three quarters of one core, and a broker
  // with several busy threads could exceed 1.
  double brokerShare = 0;
  double p50 = 0, p99 = 0, max = 0;  // seconds
};

// full is the flood and fixed the run at the common rate. In the warm-up there is no rate yet, so
// fixed keeps its zeros.
struct Session {
  Run full, fixed;
};

// Larger payloads get fewer messages to keep the runs of bearable length: 200 B gives 200,000, 2
// KiB 40,000 and 16 KiB 8,000. --quick makes the first 80,000, and --smoke, which wins over it,
// 2,000.
long FloodCount(int size, const Options& options) {
  long count = size <= 512 ? 200000 : size <= 4096 ? 40000 : 8000;
  if (options.smoke) return count / 100;
  return options.quick ? count * 2 / 5 : count;
}

// All six numbers must be there, else the run is left untouched. The nanoseconds become seconds:
// 200,000 messages over a span of 4,000,000,000 ns are 50,000 a second, and 1,600,000,000 ns of
// CPU are 8 us each.
bool ParseResult(const std::string& line, double sent, Run* run) {
  unsigned long long received = 0, cpu = 0, span = 0, p50 = 0, p99 = 0, max = 0;
  if (std::sscanf(line.c_str(),
                  "result received=%llu cpu_ns=%llu span_ns=%llu p50_ns=%llu p99_ns=%llu max_ns=%llu",
                  &received, &cpu, &span, &p50, &p99, &max) != 6)
    return false;
  run->sent = sent;
  run->received = static_cast<double>(received);
  // A single arrival has no span between first and last, so the rate is set to 0 instead of
  // dividing by zero.
  run->rate = span > 0 ? static_cast<double>(received) * 1e9 / static_cast<double>(span) : 0;
  run->cpuPerMsg = received > 0 ? static_cast<double>(cpu) * 1e-9 / static_cast<double>(received) : 0;
  run->p50 = static_cast<double>(p50) * 1e-9;
  run->p99 = static_cast<double>(p99) * 1e-9;
  run->max = static_cast<double>(max) * 1e-9;
  run->ok = received > 0;
  return true;
}

// One measured publisher run against a started consumer.
bool Measure(Child* consumer, Child* pub, const Broker& broker, const std::string& command,
             Run* run) {
  // Broker CPU and wall time are taken at the same two points, so their quotient is a share. The
  // consumer must have answered "started" before the publisher is told to send, or the first
  // messages would fall outside its count.
  double cpu0 = ProcessCpu(broker.pid), wall0 = WallSeconds();
  if (!Send(consumer, "start") || Expect(consumer, "started", 10000).empty()) return false;
  if (!Send(pub, command)) return false;
  // The publisher's own count is used, not the number asked for: a fixed-rate run is given a
  // duration, and losses are reckoned against what was really sent. The 5 characters skipped below
  // are "sent ".
  std::string sent = Expect(pub, "sent ", 600000);
  if (sent.empty()) return false;
  double count = std::atof(sent.c_str() + 5);
  if (!Send(consumer, "sent " + sent.substr(5))) return false;
  std::string result = Expect(consumer, "result ", 600000);
  // Read only after the consumer's result, so the broker's work of draining its queue to a slow
  // consumer is included.
  double cpu1 = ProcessCpu(broker.pid), wall1 = WallSeconds();
  if (!ParseResult(result, count, run)) return false;
  run->brokerShare = wall1 > wall0 ? (cpu1 - cpu0) / (wall1 - wall0) : 0;
  return true;
}

bool RunSession(const Options& options, const Broker& broker, bool host, const Case& c,
                double fixedRate, Session* session) {
  std::string port = std::to_string(broker.port);
  std::string log = broker.dir + (host ? "/host.log" : "/bare.log");
  Child consumer, pub;
  bool ok = false;
  // A loop that runs once: break leaves for the common ending below from any failed step, and ok
  // is set only when all steps have passed.
  do {
    // The host gets no port. It is started in the broker's directory, where main has written the
    // configuration file that the library reads from its working directory; the bare consumer
    // takes the port as an argument.
    if (host) {
      if (!Spawn(&consumer, {options.bindir + "/sv-bench-host", options.library}, 3, broker.dir, log))
        break;
    } else if (!Spawn(&consumer, {options.bindir + "/sv-bench-bare", "--port", port}, 3, "", log)) {
      break;
    }
    // The consumer must be connected before the publisher announces, since these messages are not
    // kept for a subscriber that comes later.
    if (Expect(&consumer, "connected", 20000).empty()) break;
    if (!Spawn(&pub, {options.bindir + "/sv-bench-pub", "--port", port}, 1, "",
               broker.dir + "/pub.log"))
      break;
    if (Expect(&pub, "connected", 20000).empty()) break;
    Send(&pub, "announce " + std::to_string(c.services) + " " + svbench::ShapeName(c.shape) +
                   " 200 " + (host ? "1" : "0"));
    if (Expect(&pub, "announced", 60000).empty()) break;
    // Announce again only when readiness stalls: a fresh announcement puts a
    // ready service back to waiting for its capability.
    bool ready = false;
    // The count of the previous answer. Announcing again takes two equal counts in a row: answers
    // of 400, 700 and 700 trigger it after the third. An answer that cannot be read counts as -1,
    // so one at the very start triggers it at once.
    long known = -1;
    for (int attempt = 0; attempt < 40 && !ready; attempt++) {
      Send(&consumer, "ready " + std::to_string(c.services) + " 2000");
      // ReadLine and not Expect: "ready" and "notready N" are both proper answers, and Expect
      // would throw one of them away.
      std::string answer = ReadLine(&consumer, 10000);
      ready = answer == "ready";
      long now = answer.compare(0, 9, "notready ") == 0 ? std::atol(answer.c_str() + 9) : -1;
      if (!ready && now == known) {
        Send(&pub, "reannounce");
        Expect(&pub, "announced", 60000);
      }
      known = now;
    }
    if (!ready) break;
    if (!Measure(&consumer, &pub, broker,
                 "flood " + std::to_string(c.size) + " " +
                     std::to_string(FloodCount(c.size, options)),
                 &session->full))
      break;
    // Skipped in the warm-up, which passes 0 because its flood is what sets the rate. A later
    // command reads for example "rate 200 5000 4.00": payload size, messages a second, seconds.
    if (fixedRate > 0) {
      char command[96];
      std::snprintf(command, sizeof command, "rate %d %.0f %.2f", c.size, fixedRate,
                    options.smoke ? 0.1 : options.quick ? 1.0 : 4.0);
      if (!Measure(&consumer, &pub, broker, command, &session->fixed)) break;
    }
    ok = true;
  } while (false);
  // The publisher goes first, so nothing is being sent any more while the consumer shuts down.
  End(&pub, true);
  End(&consumer, true);
  if (!ok) std::fprintf(stderr, "sv-bench: a %s session failed (log: %s)\n", host ? "host" : "bare", log.c_str());
  return ok;
}

// ---- figures -----------------------------------------------------------------

double Median(std::vector<double> v) {
  // With --only the other cases have no sessions. NAN carries that through to the tables as "nan"
  // instead of a figure that looks measured.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // Of 5 sorted values v[2] is taken; of 4, the mean of v[1] and v[2].
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Rounds {
  // a[i] and b[i] belong to the same round: main appends to both together, and the paired figures
  // below rely on it.
  std::vector<Session> a, b;  // per measured round
  double fixedRate = 0;
};

using Field = double Run::*;

// which picks the flood or the fixed-rate run and f the figure in it, so &Session::full with
// &Run::rate gives the median flood rate.
double MedianOf(const std::vector<Session>& s, Run Session::*which, Field f) {
  std::vector<double> v;
  for (const Session& x : s) v.push_back(x.*which.*f);
  return Median(v);
}

// Median over rounds of A/B, each pair taken in the same round.
double RatioAB(const Rounds& r, Run Session::*which, Field f) {
  // Pairing cancels what slowed both consumers in one round. With A at 50, 60, 100 and B at 50,
  // 40, 100 the ratios are 1, 1.5, 1 and their median is 1, while the ratio of the medians would
  // be 60/50 = 1.2. Rounds in which B's figure is 0 are left out.
  std::vector<double> v;
  for (size_t i = 0; i < r.a.size() && i < r.b.size(); i++)
    if ((r.b[i].*which).*f > 0) v.push_back((r.a[i].*which).*f / (r.b[i].*which).*f);
  return Median(v);
}

// A difference and not a ratio, for latencies with a bound in microseconds; above 0 means A was
// slower. Zero values need no special care here.
double DiffAB(const Rounds& r, Run Session::*which, Field f) {
  std::vector<double> v;
  for (size_t i = 0; i < r.a.size() && i < r.b.size(); i++)
    v.push_back((r.a[i].*which).*f - (r.b[i].*which).*f);
  return Median(v);
}

// Median over rounds of x/y for one consumer, two cases of the same round.
double RatioCases(const std::vector<Session>& x, const std::vector<Session>& y, Field f,
                  Run Session::*which = &Session::full) {
  // Equal indices are the same round, because every case that runs adds one session per measured
  // round.
  std::vector<double> v;
  for (size_t i = 0; i < x.size() && i < y.size(); i++)
    if ((y[i].*which).*f > 0) v.push_back((x[i].*which).*f / (y[i].*which).*f);
  return Median(v);
}

// A sum over the measured rounds, not a median, so that a loss in a single round still shows.
double Lost(const std::vector<Session>& s, Run Session::*which) {
  double lost = 0;
  for (const Session& x : s) lost += (x.*which).sent - (x.*which).received;
  return lost;
}

std::string SizeName(int size) {
  return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

std::string CaseName(const Case& c) {
  return std::to_string(c.services) + " svc " + svbench::ShapeName(c.shape) + " " + SizeName(c.size);
}

// Comparisons with NAN are false, so a target whose case did not run reads MISSED, not met.
const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string self = argv[0];
  // The other tools are looked for beside this one: "build/sv-bench" gives "build", and a name
  // without a slash gives the current directory.
  options.bindir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves on to the option's value. A missing value at the end gives "", which atoi reads as 0,
    // so a bare --rounds still means one round.
    auto next = [&](void) -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--quick") options.quick = true;
    else if (a == "--smoke") options.smoke = true;
    else if (a == "--rounds") options.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--library") options.library = next();
    else if (a == "--data") options.data = next();
    else if (a == "--broker") options.broker = next();
    else if (a == "--only") options.only = std::atoi(next().c_str());
    else {
      std::fprintf(stderr,
                   "usage: sv-bench --library PATH [--quick|--smoke] [--rounds N] [--data FILE] [--broker PATH] [--only CASE]\n");
      return 2;
    }
  }
  // Must be absolute because Spawn changes directory before it runs the host. If the path cannot
  // be resolved, the given one is kept.
  char* absolute = realpath(options.bindir.c_str(), nullptr);
  if (absolute != nullptr) {
    options.bindir = absolute;
    std::free(absolute);
  }
  if (options.library.empty()) {
    std::fprintf(stderr, "sv-bench: --library is required\n");
    return 2;
  }
  // Without this a write to a child that has died would end the driver at once, leaving the broker
  // running and the failure unreported.
  signal(SIGPIPE, SIG_IGN);
  if (options.smoke) options.rounds = 1;

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char dirTemplate[] = "/tmp/sv-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  Broker broker;
  broker.dir = dirTemplate;
  WriteFile(broker.dir + "/DravinetConfig.ini", "[MQTT_Broker]\nIP=127.0.0.1\nPort=0\n");
  if (!StartBroker(&broker, options)) {
    std::fprintf(stderr, "sv-bench: the broker did not start\n");
    return 1;
  }
  // The port is settled only once StartBroker has succeeded, possibly after several attempts, and
  // it must be in the file before the first host starts.
  WriteFile(broker.dir + "/DravinetConfig.ini",
            "[MQTT_Broker]\nIP=127.0.0.1\nPort=" + std::to_string(broker.port) + "\n");

  // Service counts at 200 B for both shapes, then payload sizes at 10
  // services; cases compared with each other run close together.
  std::vector<Case> cases;
  // The order fixes the indices: 0 to 2 are the real devIDs with 10, 1,000 and 10,000 services, 3
  // to 5 the worst ones, 6 and 7 the larger payloads. --only, the smoke selection and the
  // constants before the targets all count on it.
  for (DevIdShape shape : {DevIdShape::kReal, DevIdShape::kWorst})
    for (int n : {10, 1000, 10000}) cases.push_back({n, shape, 200});
  for (int size : {2048, 16384}) cases.push_back({10, DevIdShape::kReal, size});

  std::printf("sv-bench: broker on 127.0.0.1:%d, %d measured rounds after a warm-up%s; "
              "load average %s\n", broker.port, options.rounds, options.quick ? " (quick)" : "",
              LoadAverage().c_str());
  // The rounds take long, and a redirected stdout would hold this heading back until the buffer
  // fills or the program ends.
  std::fflush(stdout);
  std::vector<Rounds> results(cases.size());
  bool failed = false;
  // <= because round 0 is the warm-up: 5 rounds run as 0 to 5.
  for (int round = 0; round <= options.rounds && !failed; round++) {
    // Each round starts at another case, so no case always follows the
    // heaviest one or opens the round.
    for (size_t step = 0; step < cases.size() && !failed; step++) {
      // With 8 cases, round 2 runs 2, 3, 4, 5, 6, 7, 0, 1.
      size_t k = (step + static_cast<size_t>(round)) % cases.size();
      if (options.only >= 0 && static_cast<int>(k) != options.only) continue;
      if (options.smoke && k != 0 && k != 4) continue;  // 10 real, 1,000 worst
      Rounds& r = results[k];
      Session a, b;
      // A then B within the round, so each pair shares its moment.
      failed = !RunSession(options, broker, true, cases[k], round == 0 ? 0 : r.fixedRate, &a) ||
               !RunSession(options, broker, false, cases[k], round == 0 ? 0 : r.fixedRate, &b);
      if (failed) break;
      // The warm-up sessions are not stored, only their rate. Floods of 60,000 and 48,000 a second
      // would give 12,000 and are capped at 5,000; 12,000 and 6,000 give 1,500.
      if (round == 0) {
        // A rate both carry: a quarter of the slower one's full speed, and
        // so low that a stall of the busy machine delays few messages.
        r.fixedRate = std::min(5000.0, std::floor(0.25 * std::min(a.full.rate, b.full.rate)));
      } else {
        r.a.push_back(a);
        r.b.push_back(b);
      }
    }
    std::fprintf(stderr, "sv-bench: round %d of %d done\n", round, options.rounds);
  }
  // Comes before the test for failure, so the broker is stopped on that path too.
  StopBroker(&broker);
  if (failed) return 1;  // the logs stay for a look
  std::printf("sv-bench: load average at the end %s\n", LoadAverage().c_str());
  // rmdir removes only an empty directory, so a new file written there by a session must be added
  // to this list.
  for (const char* name : {"mosquitto.conf", "mosquitto.log", "host.log", "bare.log", "pub.log",
                           "DravinetConfig.ini"})
    unlink((broker.dir + "/" + name).c_str());
  rmdir(broker.dir.c_str());

  std::printf("\nFull speed (median of %d rounds; A = host on the library, B = bare cJSON subscriber)\n",
              options.rounds);
  std::printf("%-24s %10s %10s %6s %9s %9s %6s %7s %7s %7s %7s\n", "case", "A msg/s", "B msg/s",
              "A/B", "A us/msg", "B us/msg", "A/B", "lost A", "lost B", "brk% A", "brk% B");
  for (size_t k = 0; k < cases.size(); k++) {
    // Stored figures are in seconds and shares; the factors 1e6 and 100 below turn them into
    // microseconds and percent only for printing.
    const Rounds& r = results[k];
    std::printf("%-24s %10.0f %10.0f %6.2f %9.2f %9.2f %6.2f %7.0f %7.0f %7.0f %7.0f\n",
                CaseName(cases[k]).c_str(), MedianOf(r.a, &Session::full, &Run::rate),
                MedianOf(r.b, &Session::full, &Run::rate), RatioAB(r, &Session::full, &Run::rate),
                1e6 * MedianOf(r.a, &Session::full, &Run::cpuPerMsg),
                1e6 * MedianOf(r.b, &Session::full, &Run::cpuPerMsg),
                RatioAB(r, &Session::full, &Run::cpuPerMsg), Lost(r.a, &Session::full),
                Lost(r.b, &Session::full), 100 * MedianOf(r.a, &Session::full, &Run::brokerShare),
                100 * MedianOf(r.b, &Session::full, &Run::brokerShare));
  }

  std::printf("\nFixed rate (latency in us, median of %d rounds)\n", options.rounds);
  std::printf("%-24s %8s %8s %8s %8s %8s %8s %8s %10s %7s %7s %9s %9s\n", "case", "msg/s", "A p50",
              "A p99", "A max", "B p50", "B p99", "B max", "p99 A-B", "lost A", "lost B", "A us/msg",
              "B us/msg");
  for (size_t k = 0; k < cases.size(); k++) {
    const Rounds& r = results[k];
    std::printf("%-24s %8.0f %8.1f %8.1f %8.0f %8.1f %8.1f %8.0f %10.1f %7.0f %7.0f %9.2f %9.2f\n",
                CaseName(cases[k]).c_str(), r.fixedRate, 1e6 * MedianOf(r.a, &Session::fixed, &Run::p50),
                1e6 * MedianOf(r.a, &Session::fixed, &Run::p99), 1e6 * MedianOf(r.a, &Session::fixed, &Run::max),
                1e6 * MedianOf(r.b, &Session::fixed, &Run::p50), 1e6 * MedianOf(r.b, &Session::fixed, &Run::p99),
                1e6 * MedianOf(r.b, &Session::fixed, &Run::max), 1e6 * DiffAB(r, &Session::fixed, &Run::p99),
                Lost(r.a, &Session::fixed), Lost(r.b, &Session::fixed),
                1e6 * MedianOf(r.a, &Session::fixed, &Run::cpuPerMsg),
                1e6 * MedianOf(r.b, &Session::fixed, &Run::cpuPerMsg));
  }

  if (options.smoke) return 0;  // too few messages for figures

  // Cases by index, as built above.
  const size_t k200 = 0, kReal1k = 1, kReal10k = 2, kWorst10 = 3, kWorst1k = 4, kWorst10k = 5,
               k2k = 6, k16k = 7;
  // 1.00 means that a message costs A the same CPU with many services as with 10; 8.4 us against
  // 8.0 us gives 1.05, the edge of the target below.
  double real10k = RatioCases(results[kReal10k].a, results[k200].a, &Run::cpuPerMsg);
  double real1k = RatioCases(results[kReal1k].a, results[k200].a, &Run::cpuPerMsg);
  double worst10k = RatioCases(results[kWorst10k].a, results[kWorst10].a, &Run::cpuPerMsg);
  double worst1k = RatioCases(results[kWorst1k].a, results[kWorst10].a, &Run::cpuPerMsg);
  std::printf("\nCPU per message of A against 10 services (200 B): real 1,000 %.2f, 10,000 %.2f; "
              "worst 1,000 %.2f, 10,000 %.2f\n", real1k, real10k, worst1k, worst10k);
  // At full speed the broker is the limit at 200 B, and a consumer's CPU
  // per message depends on how many messages each wake-up finds; at the
  // fixed rate every case gets the same stream.
  double fixedReal10k = RatioCases(results[kReal10k].a, results[k200].a, &Run::cpuPerMsg, &Session::fixed);
  double fixedWorst10k = RatioCases(results[kWorst10k].a, results[kWorst10].a, &Run::cpuPerMsg, &Session::fixed);
  std::printf("At the fixed rate: real 1,000 %.2f, 10,000 %.2f; worst 1,000 %.2f, 10,000 %.2f\n",
              RatioCases(results[kReal1k].a, results[k200].a, &Run::cpuPerMsg, &Session::fixed),
              fixedReal10k,
              RatioCases(results[kWorst1k].a, results[kWorst10].a, &Run::cpuPerMsg, &Session::fixed),
              fixedWorst10k);
  // B does the same work whatever the services: its ratios show the drift
  // of the machine between cases.
  std::printf("The same for B (the machine's drift): real 1,000 %.2f, 10,000 %.2f; "
              "worst 1,000 %.2f, 10,000 %.2f\n",
              RatioCases(results[kReal1k].b, results[k200].b, &Run::cpuPerMsg),
              RatioCases(results[kReal10k].b, results[k200].b, &Run::cpuPerMsg),
              RatioCases(results[kWorst1k].b, results[kWorst10].b, &Run::cpuPerMsg),
              RatioCases(results[kWorst10k].b, results[kWorst10].b, &Run::cpuPerMsg));

  // A/B figures compare the consumers within one case: below 1 A spends less CPU than B, while for
  // the rates above 1 is better for A.
  double cpu2k = RatioAB(results[k2k], &Session::full, &Run::cpuPerMsg);
  double cpu16k = RatioAB(results[k16k], &Session::full, &Run::cpuPerMsg);
  double rate16k = RatioAB(results[k16k], &Session::full, &Run::rate);
  double rate200 = RatioAB(results[k200], &Session::full, &Run::rate);
  double cpu200 = RatioAB(results[k200], &Session::full, &Run::cpuPerMsg);
  // The start value lies below any real difference, so even a negative worst case replaces it.
  // lostExtra starts at 0 and cannot go below it: if A lost 3 and B 5, the -2 leaves it at 0.
  double worstP99 = -1e9, lostExtra = 0;
  for (const Rounds& r : results) {
    // std::max keeps its first argument when the second is NAN, so cases that did not run do not
    // spoil the worst value.
    worstP99 = std::max(worstP99, 1e6 * DiffAB(r, &Session::fixed, &Run::p99));
    lostExtra = std::max(lostExtra, Lost(r.a, &Session::full) + Lost(r.a, &Session::fixed) -
                                        Lost(r.b, &Session::full) - Lost(r.b, &Session::fixed));
  }
  std::printf("\nTargets\n");
  // The bound stands twice in each of these lines, in the text and in the comparison; change both
  // together.
  std::printf("  CPU/msg 10,000 vs 10 services, real devIDs   %5.2f  <= 1.05  %s\n", real10k, Verdict(real10k <= 1.05));
  std::printf("  CPU/msg 10,000 vs 10 services, worst devIDs  %5.2f  <= 1.05  %s\n", worst10k, Verdict(worst10k <= 1.05));
  std::printf("  the same at the fixed rate, real devIDs      %5.2f  <= 1.05  %s\n", fixedReal10k, Verdict(fixedReal10k <= 1.05));
  std::printf("  the same at the fixed rate, worst devIDs     %5.2f  <= 1.05  %s\n", fixedWorst10k, Verdict(fixedWorst10k <= 1.05));
  std::printf("  CPU/msg A/B at 2 KiB                         %5.2f  <= 0.60  %s\n", cpu2k, Verdict(cpu2k <= 0.60));
  std::printf("  CPU/msg A/B at 16 KiB                        %5.2f  <= 0.35  %s\n", cpu16k, Verdict(cpu16k <= 0.35));
  std::printf("  rate A/B at 16 KiB                           %5.2f  >= 2.00  %s\n", rate16k, Verdict(rate16k >= 2.0));
  std::printf("  rate A/B at 200 B                            %5.2f  >= 0.95  %s\n", rate200, Verdict(rate200 >= 0.95));
  std::printf("  CPU/msg A/B at 200 B                         %5.2f  <= 1.05  %s\n", cpu200, Verdict(cpu200 <= 1.05));
  std::printf("  lost by A beyond B (worst case)              %5.0f  <= 0     %s\n", lostExtra, Verdict(lostExtra <= 0));
  std::printf("  p99 A-B at the fixed rate, us (worst case)   %5.1f  <= 50    %s\n", worstP99, Verdict(worstP99 <= 50));

  if (!options.data.empty()) {
    FILE* f = std::fopen(options.data.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f, "# services shape size A_rate B_rate rate_AB A_cpu_us B_cpu_us cpu_AB "
                      "fixed_rate A_p99_us B_p99_us A_fixed_cpu_us B_fixed_cpu_us\n");
      for (size_t k = 0; k < cases.size(); k++) {
        // Rows follow the order of cases, and the values must keep the order of the column names
        // in the heading line above.
        const Rounds& r = results[k];
        std::fprintf(f, "%d %s %d %.0f %.0f %.4f %.4f %.4f %.4f %.0f %.2f %.2f %.4f %.4f\n", cases[k].services,
                     svbench::ShapeName(cases[k].shape), cases[k].size,
                     MedianOf(r.a, &Session::full, &Run::rate), MedianOf(r.b, &Session::full, &Run::rate),
                     RatioAB(r, &Session::full, &Run::rate),
                     1e6 * MedianOf(r.a, &Session::full, &Run::cpuPerMsg),
                     1e6 * MedianOf(r.b, &Session::full, &Run::cpuPerMsg),
                     RatioAB(r, &Session::full, &Run::cpuPerMsg), r.fixedRate,
                     1e6 * MedianOf(r.a, &Session::fixed, &Run::p99),
                     1e6 * MedianOf(r.b, &Session::fixed, &Run::p99),
                     1e6 * MedianOf(r.a, &Session::fixed, &Run::cpuPerMsg),
                     1e6 * MedianOf(r.b, &Session::fixed, &Run::cpuPerMsg));
      }
      std::fclose(f);
    }
  }
  // Missed targets do not change the exit status: 0 says that the benchmark ran through, 1 that a
  // set-up step or a session failed, 2 that the arguments were wrong.
  return 0;
}
