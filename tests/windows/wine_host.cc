/*
 * Runs a program under wine with pipes on its stdin and stdout and turns its output into lines and
 * events that a test can wait for. Start forks the child and a reader thread; ReadLoop cuts the
 * output into lines, stores them under mu and wakes the waiters. Call writes a command and takes
 * the next "@ret" line through the shared cursor next_ret, while WaitLine searches from the first
 * line and consumes nothing. Stop closes stdin, reaps the child and joins the reader.
 */
#include "wine_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace svtest {

// The reader uses this object, so it is joined before the members go away; out_fd is closed last
// because ReadLoop reads from it.
WineHost::~WineHost() {
  if (pid > 0) Stop(5000);
  if (reader.joinable()) reader.join();
  if (out_fd >= 0) close(out_fd);
}

bool WineHost::Start(const std::string& exe, const std::string& dir,
                     const std::vector<std::string>& env) {
  cwd = dir;
  // The child's environment, built before fork: wine hands it to Windows.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    bool replaced = false;
    // Compares up to and including the '=': "PATH=/x" replaces an inherited "PATH=..." but leaves
    // "PATHEXT=..." alone.
    for (const std::string& add : env) replaced |= v.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
    if (!replaced) vars.push_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of vars, so vars must not change from here until the
  // fork.
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's ends out of the program: had it inherited the write end of
  // its own stdin, closing in_fd would never give it an end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  std::string err_path = dir + "/host.err";
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0) return false;
  std::string wine = "wine";
  const char* argv[] = {wine.c_str(), exe.c_str(), nullptr};
  pid_t parent = getpid();
  pid = fork();
  if (pid == 0) {
    // Dies with the test; only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent) _exit(127);
    // dup2 copies do not carry close-on-exec, so descriptors 0 to 2 survive the exec.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_fd, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execvpe(argv[0], const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, ReadLoop would never see the end of the output.
  close(out_pipe[1]);
  close(err_fd);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return false;
  }
  in_fd = in_pipe[1];
  out_fd = out_pipe[0];
  reader = std::thread([this] { ReadLoop(); });
  return true;
}

void WineHost::ReadLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one; the unfinished rest stays in pending for
    // the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("@evt ", 0) == 0) {
        std::istringstream in(line.substr(5));
        HostEvent e;
        int status = -1, terminated = 0;
        std::string thread, name, data;
        in >> e.event >> status >> thread >> terminated >> e.data_length >> name >> data;
        e.name = UnescapeHostText(name);
        e.data = UnescapeHostText(data);
        // Tested on the raw field, before unescaping.
        e.data_null = data == "(null)";
        e.data_terminated = terminated == 1;
        e.thread = thread == "main" ? std::this_thread::get_id() : std::thread::id();
        {
          // The status goes in before the event, so a test woken by the event finds it stored. The
          // two locks are never held together.
          std::lock_guard<std::mutex> lock(mu);
          status_in_callback.push_back(status);
        }
        {
          std::lock_guard<std::mutex> lock(rec.mu);
          rec.events.push_back(e);
        }
        rec.cv.notify_all();
      }
      // Event lines are kept here too, after the event is recorded: once Call sees an answer, the
      // events printed before it are in rec.
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
      cv.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  exited = true;
  cv.notify_all();
}

std::string WineHost::Call(const std::string& command, bool* ok, int timeout_ms) {
  if (ok != nullptr) *ok = false;
  std::string word = command.substr(0, command.find(' '));
  std::string text = command + "\n";
  if (in_fd < 0 || write(in_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string prefix = "@ret " + word;
  std::unique_lock<std::mutex> lock(mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // For "query x", the line "@ret query 0 a" gives "0 a", and a bare "@ret query" gives "" with
    // ok true.
    for (; next_ret < lines.size(); ++next_ret) {
      const std::string& l = lines[next_ret];
      if (l.rfind("@ret ", 0) != 0) continue;
      ++next_ret;
      if (l == prefix || l.rfind(prefix + " ", 0) == 0) {
        if (ok != nullptr) *ok = true;
        return l.size() > prefix.size() ? l.substr(prefix.size() + 1) : std::string();
      }
      return "";  // an answer to something else: the protocol is broken
    }
    // Tested after the scan, so an answer printed just before the exit still counts.
    if (exited) return "";
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout && next_ret >= lines.size()) return "";
  }
}

bool WineHost::WaitLine(const std::string& prefix, int timeout_ms, std::string* line) {
  std::unique_lock<std::mutex> lock(mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Starts at the first line on every call, so a line that came earlier matches, and a second wait
  // for the same prefix finds the same line.
  size_t seen = 0;
  for (;;) {
    for (; seen < lines.size(); ++seen) {
      if (lines[seen].rfind(prefix, 0) == 0) {
        if (line != nullptr) *line = lines[seen];
        return true;
      }
    }
    if (exited) return false;
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout && seen >= lines.size()) return false;
  }
}

std::vector<std::string> WineHost::Lines() {
  std::lock_guard<std::mutex> lock(mu);
  return lines;
}

int WineHost::Stop(int timeout_ms) {
  if (in_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  if (pid <= 0) return -1;
  int code = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    // waitpid has no time limit of its own, hence the poll every 10 ms.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      // A child ended by signal 11 gives 139.
      code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      code = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Makes a second Stop return -1 instead of waiting for a reaped process.
  pid = -1;
  if (reader.joinable()) reader.join();
  return code;
}

}  // namespace svtest
