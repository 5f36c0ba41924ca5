// A Windows host of serviceapi.dll for the tests under wine.  It links the
// import library and uses the public header only, as a host does.  The
// Linux-side driver owns the broker and the agents and drives this program:
// one command per line on stdin, results and callbacks as lines on stdout.
//
//   init [null]                  @ret init <r>
//   uninit                       @ret uninit <r>
//   status                       @ret status <s>
//   version <size>               @ret version <r> <text>
//   query <size>                 @ret query <r> <text>
//   cap <name> <size>            @ret cap <r> <text>
//   send start|stop|action <name> <length> <request>
//                                @ret send <r>
//   hook uninit <event>          the next callback for <event> calls
//                                SV_Uninitialize:  @hook uninit <r>
//   race <ms>                    threads call the exports while the main
//                                thread stops:     @ret race <r> <calls>
//   procs                        GetProcAddress by name and by ordinal 1..9
//                                agree with the import library: @ret procs <n>
//   quit
// Every callback:  @evt <event> <status during the call> net|main
//                  <data terminated 0|1> <dataLength> <name> <data>
// Texts are escaped: bytes below 0x21, '\', '-' and above 0x7e as \xHH;
// "-" is the empty text.  The library's own diagnostic lines share stdout
// (one C runtime), unprefixed.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_text.h"
#include "serviceapi.h"

namespace {

std::mutex out_mu;
DWORD main_thread = 0;
std::atomic<int> hook_uninit_event{-1};

// One fwrite per line: the C runtime locks stdout for each call, so the
// library's lines, printed on the same stdout, never split one of ours.
void Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

using svtest::EscapeHostText;
using svtest::UnescapeHostText;

int SV_CALL OnEvent(int event, const char* serviceName, const char* data, int dataLength,
                    void* userData) {
  (void)userData;
  int status = SV_GetServiceStatus();
  bool terminated = data != nullptr && dataLength >= 0 && data[dataLength] == '\0';
  std::string name = serviceName != nullptr ? EscapeHostText(serviceName, std::strlen(serviceName)) : "(null)";
  std::string payload = data != nullptr && dataLength >= 0 ? EscapeHostText(data, static_cast<size_t>(dataLength)) : "(null)";
  Line("@evt " + std::to_string(event) + " " + std::to_string(status) + " " +
       (GetCurrentThreadId() == main_thread ? "main" : "net") + " " + (terminated ? "1" : "0") + " " +
       std::to_string(dataLength) + " " + name + " " + payload);
  if (event == hook_uninit_event.load()) {
    hook_uninit_event = -1;
    Line("@hook uninit " + std::to_string(SV_Uninitialize()));
  }
  return 0;
}

// The text a call left in a buffer prefilled with 'x', bounded by size.
std::string BufferText(const std::vector<char>& buf) {
  size_t n = 0;
  while (n < buf.size() && buf[n] != '\0') ++n;
  return EscapeHostText(buf.data(), n);
}

std::string Race(int ms) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      char buf[4096];
      while (!stop.load()) {
        switch (t) {
          case 0: SV_Query_Service(buf, sizeof buf); break;
          case 1: SV_GetCapability("race", buf, sizeof buf); break;
          default: SV_Action("race", "{\"quilCommData\":{\"commCmd\":1}}", 30); break;
        }
        SV_GetServiceStatus();
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  int r = SV_Uninitialize();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms / 4));
  stop = true;
  for (auto& th : threads) th.join();
  return std::to_string(r) + " " + std::to_string(calls.load());
}

int Procs() {
  HMODULE dll = GetModuleHandleA("serviceapi.dll");
  if (dll == nullptr) return -1;
  // Read from the import table at run time: in a constant initializer the
  // compiler takes the import library's jump stub instead.
  const char* names[9] = {"SV_Action", "SV_AutoReportStart", "SV_AutoReportStop",
                          "SV_GetCapability", "SV_GetServiceStatus", "SV_GetVersion",
                          "SV_Initialize", "SV_Query_Service", "SV_Uninitialize"};
  void* linked[9];
  linked[0] = reinterpret_cast<void*>(&SV_Action);
  linked[1] = reinterpret_cast<void*>(&SV_AutoReportStart);
  linked[2] = reinterpret_cast<void*>(&SV_AutoReportStop);
  linked[3] = reinterpret_cast<void*>(&SV_GetCapability);
  linked[4] = reinterpret_cast<void*>(&SV_GetServiceStatus);
  linked[5] = reinterpret_cast<void*>(&SV_GetVersion);
  linked[6] = reinterpret_cast<void*>(&SV_Initialize);
  linked[7] = reinterpret_cast<void*>(&SV_Query_Service);
  linked[8] = reinterpret_cast<void*>(&SV_Uninitialize);
  int agree = 0;
  for (int i = 0; i < 9; ++i) {
    void* by_name = reinterpret_cast<void*>(GetProcAddress(dll, names[i]));
    void* by_ordinal = reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(i + 1)));
    if (by_name != nullptr && by_name == by_ordinal && by_name == linked[i]) ++agree;
  }
  return agree;
}

}  // namespace

int main() {
  main_thread = GetCurrentThreadId();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "init") {
      std::string arg;
      in >> arg;
      Line("@ret init " + std::to_string(SV_Initialize(arg == "null" ? nullptr : OnEvent, &main_thread)));
    } else if (cmd == "uninit") {
      Line("@ret uninit " + std::to_string(SV_Uninitialize()));
    } else if (cmd == "status") {
      Line("@ret status " + std::to_string(SV_GetServiceStatus()));
    } else if (cmd == "version" || cmd == "query") {
      int size = 0;
      in >> size;
      std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1, 'x');
      int r = cmd == "version" ? SV_GetVersion(buf.data(), size) : SV_Query_Service(buf.data(), size);
      Line("@ret " + cmd + " " + std::to_string(r) + " " + BufferText(buf));
    } else if (cmd == "cap") {
      std::string name;
      unsigned int size = 0;
      in >> name >> size;
      std::vector<char> buf(size > 0 ? size : 1, 'x');
      int r = SV_GetCapability(UnescapeHostText(name).c_str(), buf.data(), size);
      Line("@ret cap " + std::to_string(r) + " " + (r == 0 ? BufferText(buf) : std::string("-")));
    } else if (cmd == "send") {
      std::string kind, name, request;
      int length = 0;
      in >> kind >> name >> length >> request;
      std::string n = UnescapeHostText(name), q = UnescapeHostText(request);
      int r = -2;
      if (kind == "start") r = SV_AutoReportStart(n.c_str(), q.c_str(), length);
      if (kind == "stop") r = SV_AutoReportStop(n.c_str(), q.c_str(), length);
      if (kind == "action") r = SV_Action(n.c_str(), q.c_str(), length);
      Line("@ret send " + std::to_string(r));
    } else if (cmd == "hook") {
      std::string what;
      int event = -1;
      in >> what >> event;
      hook_uninit_event = event;
      Line("@ret hook 0");
    } else if (cmd == "race") {
      int ms = 200;
      in >> ms;
      Line("@ret race " + Race(ms));
    } else if (cmd == "procs") {
      Line("@ret procs " + std::to_string(Procs()));
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      Line("@ret error unknown command " + cmd);
    }
  }
  return 0;
}
