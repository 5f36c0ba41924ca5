// The commands of the table, each given a run whose session is open;
// each returns svctl's exit code.
#ifndef SVCTL_COMMANDS_H
#define SVCTL_COMMANDS_H

#include <string>
#include <utility>
#include <vector>

struct Run;

int CmdWatch(Run *run);
int CmdList(Run *run);
int CmdCap(Run *run);
int CmdRequest(Run *run);  // start, stop and action
int CmdServe(Run *run);

// cap's output: the capability formatted, or with --raw as it is.
int PrintCapability(Run *run, std::string capability);
// list's table of (name, ready).
int PrintList(Run *run, const std::vector<std::pair<std::string, bool>> &services);

// What start, stop and action send: REQUEST, or the default with a
// sessionID of svctl's own.
std::string RequestText(const Run &run);
// After the request is sent: prints what comes back from NAME and gives the
// exit code (docs/svctl.md, start, stop, action).
int FollowRequest(Run *run, const std::string &request);

// The same through a running svctl serve (--server): no library session,
// the run's queue fed from serve's event stream.
int ServerWatch(Run *run);
int ServerList(Run *run);
int ServerCap(Run *run);
int ServerRequest(Run *run);

#endif  // SVCTL_COMMANDS_H
